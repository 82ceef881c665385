/*
 * Packs a source's packets in one partition into ranges of evenly stepped values: add() extends
 * the open range or hands it back and opens the next, and a last end() yields the remainder.
 */
#include "check/SeenRanges.h"

bool RangeTracker::carriesOn(uint64_t value, int64_t offset, int64_t timeMs,
                             uint64_t modulus, uint64_t &step) const {
  if (open_.packets == 0 || offset <= open_.lastOffset) {
    return false;
  }
  if (timeMs >= 0 && open_.lastTimeMs >= 0 &&
      timeMs - open_.lastTimeMs > kPauseMs) {
    return false;
  }
  // The distance upwards, across the wrap if need be: with a modulus of 65536, 2 after 65535 gives
  // 2 + 65536 - 65535 = 3.
  step =
      value >= lastValue_ ? value - lastValue_ : value + modulus - lastValue_;
  // A range's second packet sets its step; later ones must repeat it.
  if (step == 0 || step > kMaxStep ||
      (open_.packets > 1 && step != open_.step)) {
    return false;
  }
  // The range's span stays below half the modulus.
  return static_cast<uint64_t>(open_.packets) * step < modulus / 2;
}

std::optional<SeenRange> RangeTracker::add(uint64_t value, int64_t offset,
                                           int64_t timeMs, uint64_t modulus) {
  uint64_t step = 0;
  if (carriesOn(value, offset, timeMs, modulus, step)) {
    open_.step = static_cast<uint32_t>(step);
    ++open_.packets;
    open_.lastOffset = offset;
    open_.lastTimeMs = timeMs;
    lastValue_ = value;
    return std::nullopt;
  }
  std::optional<SeenRange> ended = end();
  open_.firstOffset = open_.lastOffset = offset;
  open_.firstSsc = static_cast<uint32_t>(value);
  open_.step = 0;
  open_.packets = 1;
  open_.firstTimeMs = open_.lastTimeMs = timeMs;
  lastValue_ = value;
  return ended;
}

std::optional<SeenRange> RangeTracker::end() {
  if (open_.packets == 0) {
    return std::nullopt;
  }
  SeenRange ended = open_;
  // Zero packets alone marks the range closed; its partition, set once in the constructor, must
  // stay for the next.
  open_.packets = 0;
  return ended;
}
