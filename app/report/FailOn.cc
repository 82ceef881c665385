#include "report/FailOn.h"

#include <utility>

std::vector<FailedOn> failuresSeen(const FailOn &failOn,
                                   const ReportSnapshot &figures) {
  // A member of a group keeping its account is judged by the group's
  // figures: its own cannot tell a lost value from one another member read.
  const SequenceFigures sequence = figures.group
                                       ? figures.group->sequence.totals
                                   : figures.sequence ? figures.sequence->totals
                                                      : SequenceFigures{};
  const std::pair<bool, FailedOn> each[] = {
      {failOn.undecodable, {"undecodable", figures.undecodable}},
      {failOn.missing, {"missing", sequence.missing}},
      {failOn.duplicated, {"duplicated", sequence.duplicated}},
      {failOn.restarts, {"restarts", sequence.restarts}},
      {failOn.reordered, {"reordered", sequence.reordered}},
      {failOn.errors, {"errors", figures.errors}},
  };
  std::vector<FailedOn> seen;
  for (const auto &[asked, failure] : each) {
    if (asked && failure.count > 0) {
      seen.push_back(failure);
    }
  }
  return seen;
}

std::string failuresText(const std::vector<FailedOn> &failures) {
  std::string text = "Failed on: ";
  for (size_t i = 0; i < failures.size(); ++i) {
    // The separator goes before each entry but the first.
    text += (i > 0 ? ", " : "") + std::to_string(failures[i].count) + " " +
            failures[i].what;
  }
  return text;
}
