// The run's report as one JSON object (schema/run-report.schema.json), for
// scripts: what was asked, what came, how the run stopped, and where each
// partition stands.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <librdkafka/rdkafka.h>

#include "BatchLoop.h"
#include "ClientEvents.h"
#include "ConsumerConfigurator.h"
#include "FlowMeter.h"
#include "PartitionPositions.h"
#include "RunFlag.h"
#include "SequenceCheck.h"

// One figure that --fail-on names and the run saw, with how many.
struct FailedOn {
  std::string what;
  int64_t count;
};

// Everything the report tells, gathered once the final commit is done.
struct RunFacts {
  const ConsumerConfigurator &configurator;
  std::chrono::system_clock::time_point start, end;
  // The three report lines' values, as printed.
  std::string elapsedSeconds, packets, packetsPerSecond;
  const PacketAccount &account;
  const FlowMeter &flow;
  const ErrorTally &errors;
  // How the run stopped: "ctrl-c", "end-of-topic", "count", "duration",
  // "error" or "output", and the words of its line.
  std::string stoppedBy, stopText;
  const PartitionPositions &positions;
  // The sequence check's figures, with --check-sequence; else none.
  const SequenceCheck *sequence;
  // Each partition's end offset at the stop (-1 where unknown).
  std::map<int32_t, int64_t> endOffsets;
  bool committed;
  // What --fail-on names that the run saw.
  std::vector<FailedOn> failures;
  int exitStatus;
};

// The end offset of every partition in `positions`, asked of the cluster
// within `timeout` in all (or until `interruption`), else as the client
// last saw it (-1: unknown).
std::map<int32_t, int64_t> endOffsets(rd_kafka_t *rk,
                                      const PartitionPositions &positions,
                                      std::chrono::milliseconds timeout,
                                      const Interruption &interruption);

std::string reportJson(const RunFacts &facts);

// Writes `json` to `path` whole or not at all: into a temporary file in the
// same folder, then renamed over the path, so that a reader never sees half
// a report and a run killed before the end leaves an older one as it was.
// "-" writes it to `standardOutput`. False, with a line on standard error,
// when it could not be written.
bool writeReport(const std::string &path, const std::string &json,
                 int standardOutput);

// Why the report could not be written to `path` at the end, checked at
// start-up: a directory, a folder that does not exist, or one where no file
// can be made beside it (the temporary one the write uses); empty when it
// can ("-" always can).
std::string reportPathProblem(const std::string &path);
