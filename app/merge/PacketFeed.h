// Feeding a sequence check again with the packets that ranges of values
// seen (SeenRange) hold, each packet once however many ranges hold it: the
// merge of reports, and the group's figures from its accounts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "check/SequenceFigures.h"
#include "check/SequenceFollower.h"

namespace feed {

// The value of a range's packet number `i`.
uint64_t valueAt(const SeenRange &range, int64_t i, uint64_t modulus);
// The timestamp of a range's packet number `i`, between its first and
// last packets' as the packets' numbers are.
int64_t timeAt(const SeenRange &range, int64_t i);

// A source's ranges in one partition, from every report.
struct SourceInPartition {
  int32_t telescopeId, subType, partition;
  auto operator<=>(const SourceInPartition &) const = default;
};

// The packets of a range from its number `from` on: those no range before
// it gave.
struct Segment {
  SeenRange range;
  int64_t from = 0;
};

// Where the feeding stands in one source's packets of one partition.
struct Cursor {
  SourceInPartition where;
  std::vector<Segment> segments;
  size_t segment = 0;
  int64_t packet = 0;

  bool done() const { return segment == segments.size(); }
  const SeenRange &range() const { return segments[segment].range; }
  int64_t time() const { return timeAt(range(), packet); }
  void advance() {
    if (++packet == range().packets) {
      ++segment;
      packet = done() ? 0 : segments[segment].from;
    }
  }
};

// How far a source's packets in one partition have been taken: the offset
// of the last packet taken (-1: none) and its value.
struct Covered {
  int64_t to = -1;
  uint64_t lastValue = 0;
};

// A source's packets in one partition, each once, in offset order: those
// beyond `covered`, which moves on past them. False in `exact` where two
// ranges disagree on the packets at the same offsets.
std::vector<Segment> packetsOnce(std::vector<SeenRange> ranges,
                                 uint64_t modulus, bool &exact,
                                 Covered &covered);

// Feeds `follower` every cursor's packets, the earliest timestamp first
// across them, as a consumer reading all the partitions at once sees them:
// the check lines runs of different partitions up by their times.
void feedByTime(std::vector<Cursor> &cursors, uint64_t modulus,
                SequenceFollower &follower);

} // namespace feed
