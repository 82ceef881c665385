// What a run knows at one moment, as every report reads it: per partition,
// the flow, the errors and the sequence check's figures. Plain data, taken
// from RunFigures.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "run/SequenceFigures.h"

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
  // The partition's end offset, once asked of the cluster at the stop; -1
  // while unknown.
  int64_t endOffset = -1;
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
  FlowFigures flow;
  // Error notifications, in all and by the client's text.
  int64_t errors = 0;
  std::map<std::string, int64_t> errorsByText;
  // The sequence check's figures, when the run checks sequences.
  std::optional<SequenceSummary> sequence;
};
