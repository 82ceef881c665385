// What a run knows at one moment, as every report reads it: per partition,
// the flow and the errors. Plain data, taken from RunFigures.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "run/AgeHistogram.h"

// The offsets of a partition the run counted while it held it once: from
// `first` to `last`, `packets` of them (fewer than the offsets between
// where some held no message: a transaction's marker, a compacted
// stretch). A partition held again starts a new range; past
// kMaxCountedRanges the last one takes in the later holdings.
struct CountedRange {
  int64_t first = -1, last = -1;
  int64_t packets = 0;
  // The latest offset committed for the partition while the range was
  // held; -1 if none.
  int64_t committedTo = -1;
  // How the range ended: the run still holds the partition, gave it up at
  // a rebalance, or lost it (the group took it while the member did not
  // answer, and another may have read it again).
  enum class End { Held, Revoked, Lost } end = End::Held;

  // The next member of the group starts after this range.
  bool committed() const { return committedTo > last; }
};

// How many ranges a partition keeps.
constexpr size_t kMaxCountedRanges = 1000;

// What the run counted of one partition.
struct PartitionFigures {
  // Packets counted, their payload bytes, and of them those that did not
  // decode and those that decoded with bytes left after the record (a
  // writer with a longer schema appends fields).
  int64_t packets = 0;
  uint64_t bytes = 0;
  int64_t undecodable = 0;
  int64_t trailing = 0;
  uint64_t trailingBytes = 0;
  // The first and the last offset counted over the whole run; -1 before
  // the first.
  int64_t firstOffset = -1;
  int64_t lastOffset = -1;
  // The last position this run committed; -1 if none.
  int64_t committed = -1;
  // The partition's end offset, and the position the group has committed
  // there (by this member or another), once asked of the cluster at the
  // stop; -1 while unknown, or none committed.
  int64_t endOffset = -1;
  int64_t groupCommitted = -1;
  // The offsets counted, range by range, in their order; written by the
  // polling thread's tally alone.
  std::vector<CountedRange> ranges;
  // Whether the run holds the partition now, and where it stands there:
  // the offset after the last packet counted since it was last assigned,
  // or where it started; -1 while unknown.
  bool held = false;
  int64_t position = -1;
  // The packets' ages (receipt less the message's timestamp), the packets
  // whose message had no timestamp, and the kind of the last timestamp
  // (librdkafka's: 0 none, 1 create time, 2 log-append time).
  AgeHistogram age;
  int64_t withoutTimestamp = 0;
  int timestampType = 0;

  // The messages behind `end` (the partition's end offset, -1 when
  // unknown) while the run holds the partition; -1 when it does not, or
  // where it stands is not known.
  int64_t lagBehind(int64_t end) const {
    if (!held || position < 0 || end < 0) {
      return -1;
    }
    return end > position ? end - position : 0;
  }

  // Back to nothing counted: as PartitionFigures{}, but writing only the
  // age's buckets in use. Every field above is reset here.
  void clear() {
    packets = 0;
    bytes = 0;
    undecodable = 0;
    trailing = 0;
    trailingBytes = 0;
    firstOffset = -1;
    lastOffset = -1;
    committed = -1;
    endOffset = -1;
    groupCommitted = -1;
    ranges.clear();
    held = false;
    position = -1;
    age.clear();
    withoutTimestamp = 0;
    timestampType = 0;
  }
};

// The packets as the loop took them from the client: how many, their
// payload bytes, and when the first and the last came.
struct FlowFigures {
  int64_t packets = 0;
  uint64_t bytes = 0;
  std::chrono::steady_clock::time_point first, last;
  std::chrono::system_clock::time_point firstWall;

  // The wall-clock time of the last packet; meaningful once packets > 0.
  std::chrono::system_clock::time_point lastWall() const {
    return firstWall +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(
               last - first);
  }
  // Seconds from the first packet to the last.
  double seconds() const {
    return std::chrono::duration<double>(last - first).count();
  }
};

struct RunSnapshot {
  // The sums over the partitions: packets handled by the decoding threads.
  int64_t packets = 0;
  int64_t undecodable = 0;
  int64_t trailing = 0;
  uint64_t trailingBytes = 0;
  // Every partition assigned to the run, or counted from, by number.
  std::map<int32_t, PartitionFigures> partitions;
  // The ages of every packet, and the packets without a timestamp.
  AgeHistogram age;
  int64_t withoutTimestamp = 0;
  FlowFigures flow;
  // Rebalances that assigned partitions to the run and that took them, and
  // commits that saved every position asked and those that did not.
  int64_t assignments = 0, revocations = 0;
  int64_t commitsSucceeded = 0, commitsFailed = 0;
  // Error notifications, in all and by the client's text.
  int64_t errors = 0;
  std::map<std::string, int64_t> errorsByText;

  // Whether each partition's position was committed where this run last
  // counted there: false once a partition was given up with packets
  // counted since its last commit (its commit failed, or the group took
  // it while this member's session had ended) and not counted again here,
  // so that another member of the group reads them again.
  bool everyPartitionCommitted() const {
    for (const auto &[partition, one] : partitions) {
      if (!one.ranges.empty() && !one.ranges.back().committed()) {
        return false;
      }
    }
    return true;
  }
};
