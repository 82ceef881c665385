/*
 * Settles what ended a run and what exit status it earns. When several causes coincide, a stop
 * condition is named before a signal, and a signal before failed output; a failed run outranks
 * anything --fail-on found.
 */
#include "report/RunOutcome.h"

namespace {

std::string stoppedBy(const RunEnd &end) {
  if (end.stopped) {
    return end.stopped->kind;
  }
  return end.signal ? end.signal->name : "output";
}

std::string stopText(const RunEnd &end) {
  if (end.stopped) {
    return end.stopped->text;
  }
  return end.signal ? end.signal->text
                    : "cannot write to standard output: " + end.outputFailure;
}

} // namespace

RunOutcome runOutcome(const RunEnd &end, const ReportSnapshot &figures,
                      const FailOn &failOn) {
  RunOutcome outcome;
  outcome.stoppedBy = stoppedBy(end);
  outcome.stopText = stopText(end);
  outcome.committed = end.finalCommit && figures.everyPartitionCommitted();
  outcome.failures = failuresSeen(failOn, figures);
  // Failed output counts even when something else is named as the stop, so a "count" stop can
  // still exit with 1.
  const bool failed = !outcome.committed || !end.outputFailure.empty() ||
                      (end.stopped && end.stopped->failed);
  if (failed) {
    outcome.exitStatus = 1;
  } else {
    outcome.exitStatus = outcome.failures.empty() ? 0 : 2;
  }
  return outcome;
}
