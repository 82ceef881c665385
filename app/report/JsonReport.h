// The run's report as one JSON object (schema/run-report.schema.json), for
// scripts: what was asked, what came, how the run stopped, and where each
// partition stands.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "config/ConsumerConfigurator.h"
#include "report/FailOn.h"
#include "report/RunOutcome.h"
#include "report/RunView.h"

// Everything the report tells, gathered once the final commit is done.
struct RunFacts {
  const ConsumerConfigurator &configurator;
  std::chrono::system_clock::time_point start, end;
  // The three report lines' values, as printed.
  std::string elapsedSeconds, packets, packetsPerSecond;
  // The run's figures at the end, the partitions' end offsets included.
  const ReportSnapshot &figures;
  // How the run ended: its stop, its commit, what --fail-on found, its
  // exit status.
  const RunOutcome &outcome;
};

// The report, written to `out` a piece at a time: the sequence check's
// ranges of values seen, up to 200,000 of them, go out as they are read,
// never built whole in memory. False as soon as `out` fails.
bool writeReportJson(const RunFacts &facts,
                     const std::function<bool(std::string_view)> &out);

// The same, whole.
std::string reportJson(const RunFacts &facts);
