// The sequence check's data model, shared by the follower (on each feeding
// thread, without a lock) and by the line-up (under the check's lock): a
// source's runs in one partition, and the stretches they are lined up on.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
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
// A stretch keeps where it had reached once a second, for this long: a run
// that comes later than that behind the others is lined up by the oldest.
inline constexpr int64_t kHistoryStepMs = 1000;
inline constexpr int64_t kHistoryMs = 180000;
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
  sum.pending += one.pending;
  sum.late += one.late;
  sum.unseen += one.unseen;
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
  int64_t packets = 0, reordered = 0, late = 0;
  int openRuns = 0, merges = 0;
  // The first position, and the highest one the stretch's runs had
  // reached by the time last asked (see frontier()), `asked`.
  uint64_t start = 0, reached = 0;
  bool hasReached = false;
  int64_t asked = std::numeric_limits<int64_t>::min();
  // Where the stretch had reached at earlier times, one a second, the
  // first of each: a lower bound of where it stood at any time since.
  std::deque<Sample> history;
  // Where the runs folded in ended (their last time, their highest
  // position), until the watermark passes them; the highest of those it
  // passed. Samples are taken as the time moves on, so a run's last packets
  // of one timestamp reach its samples only here.
  std::vector<Sample> endings;
  uint64_t endedReach = 0;
  bool hasEndedReach = false;
  // Gaps below `unseenFrom` may lie before a partition's start; those
  // from there to `finalTo` are final (missing), those above it pending.
  uint64_t unseenFrom = 0;
  uint64_t finalTo = 0;
  bool hasFinal = false;
  // The runs whose samples have not all been read yet, each with the next
  // to read.
  struct Reading {
    std::shared_ptr<Run> run;
    size_t next = 0;
  };
  std::vector<Reading> reading;
};

// A stretch's figures from the values it holds: its gaps up to `finalTo`
// are missing, those above it pending, those below `unseenFrom` unseen.
inline SequenceFigures stretchFigures(const Stretch &stretch, uint64_t finalTo,
                                      bool hasFinal) {
  SequenceFigures figures;
  if (stretch.seen.empty()) {
    return figures;
  }
  const uint64_t lowest = stretch.seen.minimum();
  const uint64_t highest = stretch.seen.maximum();
  const auto distinct = static_cast<int64_t>(stretch.seen.cardinality());
  const auto gapsBelow = [&](uint64_t limit) { // gaps in [lowest, limit)
    if (limit <= lowest) {
      return int64_t{0};
    }
    limit = std::min(limit, highest + 1);
    return static_cast<int64_t>(limit - lowest) -
           static_cast<int64_t>(stretch.seen.countBelow(limit));
  };
  const int64_t gaps = static_cast<int64_t>(highest - lowest + 1) - distinct;
  const int64_t unseen = gapsBelow(stretch.unseenFrom);
  const int64_t upToFinal =
      hasFinal ? std::max(gapsBelow(std::min(finalTo, highest) + 1), unseen)
               : unseen;
  figures.packets = stretch.packets;
  figures.unseen = unseen;
  figures.missing = upToFinal - unseen;
  figures.pending = gaps - upToFinal;
  figures.duplicated = stretch.packets - distinct;
  figures.reordered = stretch.reordered;
  figures.late = stretch.late;
  return figures;
}

// A stretch's figures with every gap final.
inline SequenceFigures stretchFigures(const Stretch &stretch) {
  return stretchFigures(stretch, std::numeric_limits<uint64_t>::max(), true);
}

} // namespace sequence
