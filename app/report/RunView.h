// What every report reads: the run's figures and, when the run checks
// sequences, the check's, taken together at one moment. The console lines,
// the JSON report, the status line and the metrics all read a
// ReportSnapshot from one RunView.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "account/GroupAccount.h"
#include "check/SequenceCheck.h"
#include "check/SequenceFigures.h"
#include "run/RunFigures.h"
#include "run/RunSnapshot.h"

struct ReportSnapshot : RunSnapshot {
  // The sequence check's figures, when the run checks sequences.
  std::optional<SequenceSummary> sequence;
  // The whole group's, when the run keeps the group's account and has
  // merged it; else, where the account could not be kept, why not.
  std::optional<GroupFigures> group;
  std::string groupProblem;
};

class RunView {
public:
  // Reads `figures` and, if not null, `check`; both must outlive the view.
  RunView(const RunFigures &figures, const SequenceCheck *check)
      : figures_(figures), check_(check) {}

  // From now on the group's figures too, from `group` (null: none), which
  // must be unwatched (null) before it goes; or, where the account could
  // not be kept, `problem`. Callable while other threads take snapshots.
  void watchGroup(const GroupAccount *group, std::string problem = "") {
    std::lock_guard<std::mutex> lock(groupLock_);
    group_ = group;
    groupProblem_ = std::move(problem);
  }

  // The figures now; with the check's ranges of values seen where asked
  // for (the JSON report's, once the run has ended). Callable from any
  // thread: each part keeps its figures under its own locks.
  ReportSnapshot snapshot(bool withSeenRanges = false) const {
    ReportSnapshot now;
    static_cast<RunSnapshot &>(now) = figures_.snapshot();
    if (check_ != nullptr) {
      now.sequence = check_->summary(withSeenRanges);
    }
    std::lock_guard<std::mutex> lock(groupLock_);
    if (group_ != nullptr) {
      now.group = group_->figures();
      now.groupProblem = group_->problem();
    } else {
      now.groupProblem = groupProblem_;
    }
    return now;
  }

private:
  const RunFigures &figures_;
  const SequenceCheck *check_;
  mutable std::mutex groupLock_;
  const GroupAccount *group_ = nullptr;
  std::string groupProblem_;
};

// Watches a group's account for as long as it lives.
class GroupWatch {
public:
  GroupWatch(RunView &view, const GroupAccount *group, std::string problem)
      : view_(view) {
    view_.watchGroup(group, std::move(problem));
  }
  ~GroupWatch() { view_.watchGroup(nullptr); }
  GroupWatch(const GroupWatch &) = delete;
  GroupWatch &operator=(const GroupWatch &) = delete;

private:
  RunView &view_;
};
