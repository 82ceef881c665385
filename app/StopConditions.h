// When a run stops by itself: after a number of packets, after a time, at
// the end of every partition it holds, or at an error that cannot clear by
// itself, whichever comes first. Ctrl-C stops any run; without -e, -c or
// --duration nothing else does.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "ClientEvents.h"
#include "ConsumerConfigurator.h"
#include "PartitionPositions.h"

class StopConditions {
public:
  using Clock = std::chrono::steady_clock;

  StopConditions(const RunOptions &options, Clock::time_point start);

  // Whether one more packet may be counted under -c.
  bool roomForPacket() const {
    return !options_.count || counted_ < *options_.count;
  }
  void packetCounted() { ++counted_; }

  // Why the run stops, once it should: "end of topic", "N packets",
  // "S s", or the client's text of a lasting error (with `failed` set).
  struct Reason {
    std::string kind; // "end-of-topic", "count", "duration" or "error"
    std::string text;
    bool failed = false;
  };
  std::optional<Reason> reached(const PartitionPositions &positions,
                                const ErrorTally &errors) const;

  // How long the next wait for messages may last: `longest`, or less as
  // the duration runs out.
  int waitMs(int longest) const;

private:
  RunOptions options_;
  std::optional<Clock::time_point> deadline_;
  int64_t counted_ = 0;
};
