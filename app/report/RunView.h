// What every report reads: the run's figures and, when the run checks
// sequences, the check's, taken together at one moment. The console lines,
// the JSON report, the status line and the metrics all read a
// ReportSnapshot from one RunView.
#pragma once

#include <optional>

#include "check/SequenceCheck.h"
#include "check/SequenceFigures.h"
#include "run/RunFigures.h"
#include "run/RunSnapshot.h"

struct ReportSnapshot : RunSnapshot {
  // The sequence check's figures, when the run checks sequences.
  std::optional<SequenceSummary> sequence;
};

class RunView {
public:
  // Reads `figures` and, if not null, `check`; both must outlive the view.
  RunView(const RunFigures &figures, const SequenceCheck *check)
      : figures_(figures), check_(check) {}

  // The figures now; with the check's ranges of values seen where asked
  // for (the JSON report's, once the run has ended). Callable from any
  // thread: each part keeps its figures under its own locks.
  ReportSnapshot snapshot(bool withSeenRanges = false) const {
    ReportSnapshot now;
    static_cast<RunSnapshot &>(now) = figures_.snapshot();
    if (check_ != nullptr) {
      now.sequence = check_->summary(withSeenRanges);
    }
    return now;
  }

private:
  const RunFigures &figures_;
  const SequenceCheck *check_;
};
