// When a run stops by itself: after a number of packets, after a time, at
// the end of every partition it holds, at an error that cannot clear by
// itself, or when no partition was ever assigned to it within the connect
// timeout (or by the end of its duration), whichever comes first. Ctrl-C
// stops any run; without -e, -c or --duration nothing else does.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "config/ConsumerConfigurator.h"
#include "kafka/ClientEvents.h"
#include "kafka/PartitionPositions.h"

class StopConditions {
public:
  using Clock = std::chrono::steady_clock;

  // `topic` and `group` name what a run without partitions waited for.
  StopConditions(const RunOptions &options, Clock::time_point start,
                 std::string topic, std::string group);

  // Whether one more packet may be counted under -c.
  bool roomForPacket() const {
    return !options_.count || counted_ < *options_.count;
  }
  void packetCounted() { ++counted_; }

  // Why the run stops, once it should: "end of topic", "N packets",
  // "S s", or (with `failed` set) the client's text of a lasting error, or
  // that no partition was assigned in time.
  struct Reason {
    // "end-of-topic", "count", "duration", "error", "no-partition" or
    // "no-broker"
    std::string kind;
    std::string text;
    bool failed = false;
  };
  std::optional<Reason> reached(const PartitionPositions &positions,
                                const ErrorTally &errors) const;

  // A run that had no partition assigned: whether the cluster answers at
  // all, asked of it within `timeout`; if not, the reason becomes "no
  // broker reachable" with the client's words.
  static void askCluster(rd_kafka_t *rk, Reason &reason,
                         std::chrono::milliseconds timeout);

  // How long the next wait for messages may last: `longest`, or less as
  // the duration runs out.
  int waitMs(int longest) const;

private:
  RunOptions options_;
  std::string topic_, group_;
  std::optional<Clock::time_point> deadline_;
  Clock::time_point connectDeadline_;
  int64_t counted_ = 0;
};
