// The values a source's packets carried in one partition, kept as ranges
// (SeenRange) for a merge of several runs' reports: each range says which
// packets, at which offsets, carried which values, so that a merge can tell
// a packet read twice (the same offsets) from a value the chain sent twice
// (other offsets), and feed the check again with every packet once.
#pragma once

#include <cstdint>
#include <optional>

#include "check/SequenceFigures.h"

// The open range of one source in one partition, on the thread that
// follows the partition.
class RangeTracker {
public:
  // A range ends where the counter's step changes, where the partition
  // paused for longer than this, and before its values could wrap round
  // half the modulus (so that a value's place in it is never in doubt).
  static constexpr int64_t kPauseMs = 1000;
  static constexpr uint64_t kMaxStep = 1024;

  explicit RangeTracker(int32_t partition) { open_.partition = partition; }

  // One packet of the source in the partition, in offset order; returns the
  // range it ended, if it did not carry the open one on.
  std::optional<SeenRange> add(uint64_t value, int64_t offset, int64_t timeMs,
                               uint64_t modulus);
  // The open range, ended; none if nothing is open.
  std::optional<SeenRange> end();
  // The open range as it stands; none if nothing is open.
  std::optional<SeenRange> open() const {
    return open_.packets > 0 ? std::optional<SeenRange>(open_) : std::nullopt;
  }

private:
  bool carriesOn(uint64_t value, int64_t offset, int64_t timeMs,
                 uint64_t modulus, uint64_t &step) const;

  SeenRange open_;
  uint64_t lastValue_ = 0;
};
