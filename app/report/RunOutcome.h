// How a run ended, as every report tells it: what stopped it, whether every
// position it counted was committed, what --fail-on found, and so the exit
// status. Decided once, at the end, from what the run knows then.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/ConsumerConfigurator.h"
#include "report/FailOn.h"
#include "report/RunView.h"
#include "run/StopConditions.h"

// The stop signal that ended a run: its name in the report ("ctrl-c",
// "sigterm", "sighup") and its text ("Ctrl-C", …).
struct StopSignalName {
  const char *name, *text;
};

// What the run knows when it has ended.
struct RunEnd {
  // The stop condition reached, if one was.
  std::optional<StopConditions::Reason> stopped;
  // The stop signal pressed, if one was; neither: standard output failed.
  std::optional<StopSignalName> signal;
  // Whether the final commit saved every position it was given.
  bool finalCommit = false;
  // Why standard output failed; empty while it works.
  std::string outputFailure;
};

struct RunOutcome {
  // The report's stop: a condition's kind ("count", "duration",
  // "end-of-topic", "error", "no-partition", "no-broker"), a signal's name,
  // or "output"; and its text.
  std::string stoppedBy, stopText;
  // Every partition's last counted position committed, also of those given
  // up on the way (a member whose session ended lost them uncommitted).
  bool committed = false;
  // What --fail-on named and the run saw.
  std::vector<FailedOn> failures;
  // 0: the run went as it should and saw nothing --fail-on names; 1: the
  // run itself failed (a position left uncommitted, standard output
  // failed, a lasting error, no partition or no broker); 2: it went as it
  // should, and saw what --fail-on names.
  int exitStatus = 1;

  // A JSON report that could not be written: the run failed after all.
  void reportNotWritten() { exitStatus = 1; }
};

RunOutcome runOutcome(const RunEnd &end, const ReportSnapshot &figures,
                      const FailOn &failOn);
