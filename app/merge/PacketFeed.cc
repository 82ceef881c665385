#include "merge/PacketFeed.h"

#include <algorithm>
#include <functional>
#include <queue>
#include <tuple>
#include <utility>

namespace feed {

// The value of a range's packet number `i`.
uint64_t valueAt(const SeenRange &range, int64_t i, uint64_t modulus) {
  return (range.firstSsc + static_cast<uint64_t>(i) * range.step) % modulus;
}

// The timestamp of a range's packet number `i`, between its first and
// last packets' as the packets' numbers are.
int64_t timeAt(const SeenRange &range, int64_t i) {
  if (range.firstTimeMs < 0 || range.lastTimeMs < 0 || range.packets < 2) {
    return range.firstTimeMs;
  }
  return range.firstTimeMs +
         (range.lastTimeMs - range.firstTimeMs) * i / (range.packets - 1);
}

// How many of `range`'s first packets lie at or before the offset of the
// packet, of value `value`, that a range before it ended with: the same
// packets, read by two runs. -1 where the two do not agree.
static int64_t packetsReadBefore(const SeenRange &range, uint64_t value,
                                 uint64_t modulus) {
  if (range.step == 0) {
    return range.firstSsc == value ? 1 : -1;
  }
  const uint64_t ahead = (value + modulus - range.firstSsc) % modulus;
  if (ahead % range.step != 0 ||
      static_cast<int64_t>(ahead / range.step) >= range.packets) {
    return -1;
  }
  return static_cast<int64_t>(ahead / range.step) + 1;
}

std::vector<Segment> packetsOnce(std::vector<SeenRange> ranges,
                                 uint64_t modulus, bool &exact,
                                 Covered &covered) {
  // By first offset, the longer of two that start together first.
  std::sort(
      ranges.begin(), ranges.end(), [](const SeenRange &a, const SeenRange &b) {
        return a.firstOffset != b.firstOffset ? a.firstOffset < b.firstOffset
                                              : a.lastOffset > b.lastOffset;
      });
  std::vector<Segment> segments;
  int64_t &coveredTo = covered.to;
  uint64_t &lastValue = covered.lastValue;
  for (const SeenRange &range : ranges) {
    if (range.lastOffset <= coveredTo) {
      continue; // read by another run too, wholly
    }
    int64_t from = 0;
    if (range.firstOffset <= coveredTo) {
      from = packetsReadBefore(range, lastValue, modulus);
      if (from < 0) {
        exact = false; // the reports disagree on these packets
        from = 0;
      }
    }
    if (from < range.packets) {
      segments.push_back({range, from});
    } else {
      exact = false; // it ends past the others' last, yet holds none past it
    }
    coveredTo = range.lastOffset;
    lastValue = valueAt(range, range.packets - 1, modulus);
  }
  return segments;
}

// Hands a follower its packets every so many, as a decoding thread does
// once a batch, so that the check lines runs up as it goes.
static constexpr int64_t kPacketsPerHandOver = 4096;

// Feeds `follower` every cursor's packets, the earliest timestamp first
// across them, as a consumer reading all the partitions at once sees them:
// the check lines runs of different partitions up by their times.
void feedByTime(std::vector<Cursor> &cursors, uint64_t modulus,
                SequenceFollower &follower) {
  // Packets of one time go partition by partition, each partition's in the
  // order of their offsets (a range's first offset and its packets' count
  // bound the others'): a partition's first packet fed is its first one,
  // whichever source it is of, so that it does not seem to start mid-stream
  // where another source's packet of the same millisecond came first.
  using Next = std::tuple<int64_t, int32_t, int64_t, size_t>;
  std::priority_queue<Next, std::vector<Next>, std::greater<>> next;
  auto queue = [&next, &cursors](size_t c) {
    const Cursor &cursor = cursors[c];
    next.emplace(cursor.time(), cursor.where.partition,
                 cursor.range().firstOffset + cursor.packet, c);
  };
  for (size_t c = 0; c < cursors.size(); ++c) {
    Cursor &cursor = cursors[c];
    if (!cursor.done()) {
      cursor.packet = cursor.segments.front().from;
      queue(c);
    }
  }
  int64_t fed = 0;
  while (!next.empty()) {
    Cursor &cursor = cursors[std::get<3>(next.top())];
    next.pop();
    const SourceInPartition &where = cursor.where;
    // A range's first packet's offset is known: it tells whether the
    // partition had messages before the first packet read of it.
    const int64_t offset =
        cursor.packet == 0 ? cursor.range().firstOffset : int64_t{-1};
    follower.note({where.telescopeId, where.subType,
                   static_cast<int32_t>(static_cast<uint32_t>(
                       valueAt(cursor.range(), cursor.packet, modulus))),
                   where.partition, cursor.time(), offset});
    cursor.advance();
    if (!cursor.done()) {
      queue(static_cast<size_t>(&cursor - &cursors[0]));
    }
    if (++fed % kPacketsPerHandOver == 0) {
      follower.publish(0);
    }
  }
}

} // namespace feed
