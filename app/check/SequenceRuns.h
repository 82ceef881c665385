// The sequence check's data model, shared by the follower (on each feeding
// thread, without a lock) and by the line-up (under the check's lock): a
// source's runs in one partition, and the stretches they are lined up on.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "check/SequenceCheck.h"
#include "check/SequenceFigures.h"
#include "check/ValueSet.h"

namespace sequence {

// A run's positions are its counter values unwrapped from its first one
// and raised by kOrigin, so that values below the first stay positive.
inline constexpr uint64_t kOrigin = uint64_t{1} << 33;
// A run ends after this many positions, so that an open run's set stays
// small: the next one carries on where it ended.
inline constexpr uint64_t kMaxRunSpan = uint64_t{1} << 20;
// A run notes where it stood at a time once it has moved on this many
// positions since its last note (and the time has moved on).
inline constexpr uint64_t kSampleStep = 256;
// A stretch's set is recompressed after this many runs have been folded in.
inline constexpr int kMergesPerCompression = 64;

inline constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

inline uint64_t sourceKey(SequenceKey key, int32_t telescopeId,
                          int32_t subType) {
  const uint64_t telescope = static_cast<uint32_t>(telescopeId);
  return key == SequenceKey::Telescope
             ? telescope
             : (telescope << 32) | static_cast<uint32_t>(subType);
}

inline void add(SequenceFigures &sum, const SequenceFigures &one) {
  sum.packets += one.packets;
  sum.missing += one.missing;
  sum.duplicated += one.duplicated;
  sum.reordered += one.reordered;
  sum.restarts += one.restarts;
}

struct Stretch;

// Where a run stood at a time: its highest position.
struct Sample {
  int64_t time;
  uint64_t position;
};

// A source's packets in one partition that follow each other closely in
// the counter.
struct Run {
  int32_t partition = 0;
  uint64_t ordinal = 0; // the run's number in its partition
  int64_t firstTime = 0, lastTime = 0;
  uint64_t first = 0, highest = 0; // positions
  uint64_t highestValue = 0;       // the counter's value at `highest`
  int64_t packets = 0, reordered = 0;
  ValueSet seen;
  // The samples the check has, and those of the follower not yet handed
  // over; the last of all, which the follower keeps.
  std::vector<Sample> samples, fresh;
  Sample lastSample{0, 0};
  // Open until the check hears that the follower ended it: until then the
  // fields above `samples` are the follower's alone.
  bool open = true;
  bool dirty = false; // has fresh samples
  // Once lined up: its stretch (and the stretch's number, which outlives
  // it), and what takes its positions to the stretch's.
  Stretch *stretch = nullptr;
  int64_t stretchNumber = -1;
  uint64_t shift = 0;
  // The partition's run before this one, until this one is lined up.
  std::shared_ptr<Run> previous;

  Run() = default;
  Run(const Run &) = delete;
  Run &operator=(const Run &) = delete;
  // Runs waiting to be lined up hold each other in a chain through
  // `previous`, as long as the partition's runs waiting: it is released
  // link by link, not by a recursion as deep as the chain.
  ~Run() {
    std::shared_ptr<Run> link = std::move(previous);
    while (link != nullptr && link.use_count() == 1) {
      link = std::move(link->previous);
    }
  }

  uint64_t highestInStretch() const { return highest + shift; }
};

// A span of the counter between two restarts: the runs lined up on it.
struct Stretch {
  int64_t number = 0; // of the source's stretches, from 0
  ValueSet seen;
  int64_t packets = 0, reordered = 0;
  int openRuns = 0, merges = 0;
  // The first position, and the highest one the stretch's runs had
  // reached by the time last asked (see frontier()).
  uint64_t start = 0, reached = 0;
  bool hasReached = false;
  // The runs whose samples have not all been read yet, each with the next
  // to read.
  struct Reading {
    std::shared_ptr<Run> run;
    size_t next = 0;
  };
  std::vector<Reading> reading;
};

// A stretch's figures from the values it holds.
inline SequenceFigures stretchFigures(const Stretch &stretch) {
  SequenceFigures figures;
  if (!stretch.seen.empty()) {
    const uint64_t lowest = stretch.seen.minimum();
    const uint64_t highest = stretch.seen.maximum();
    const auto distinct = static_cast<int64_t>(stretch.seen.cardinality());
    figures.packets = stretch.packets;
    figures.missing = static_cast<int64_t>(highest - lowest + 1) - distinct;
    figures.duplicated = stretch.packets - distinct;
    figures.reordered = stretch.reordered;
  }
  return figures;
}

} // namespace sequence
