/*
 * Turns a run's options into a deadline and a packet limit and tests them in a fixed order, so
 * that when several hold at once the first one tested gives the reason.
 */
#include "StopConditions.h"

#include <algorithm>
#include <sstream>

StopConditions::StopConditions(const RunOptions &options,
                               Clock::time_point start)
    : options_(options) {
  if (options.durationSeconds) {
    deadline_ =
        start + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(*options.durationSeconds));
  }
}

std::optional<StopConditions::Reason>
StopConditions::reached(const PartitionPositions &positions,
                        const ErrorTally &errors) const {
  // Tested before all else: where the options set no stop, not even a lasting error ends the run.
  if (!options_.stopsByItself()) {
    return std::nullopt;
  }
  if (const auto lasting = errors.lasting()) {
    return Reason{"error", *lasting, true};
  }
  if (options_.count && counted_ >= *options_.count) {
    return Reason{"count", std::to_string(*options_.count) + " packets"};
  }
  if (options_.exitAtEnd && positions.allAtEnd()) {
    return Reason{"end-of-topic", "end of topic"};
  }
  if (deadline_ && Clock::now() >= *deadline_) {
    std::ostringstream text;
    text << *options_.durationSeconds << " s";
    return Reason{"duration", text.str()};
  }
  return std::nullopt;
}

int StopConditions::waitMs(int longest) const {
  if (!deadline_) {
    return longest;
  }
  // A deadline already past gives a negative number, raised to 0: with `longest` at 100, 250 ms
  // left gives 100, 40 gives 40 and -5 gives 0.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        *deadline_ - Clock::now())
                        .count();
  return static_cast<int>(std::clamp<long long>(left, 0, longest));
}
