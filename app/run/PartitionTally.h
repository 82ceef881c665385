// What one decoding thread counted per partition since it last handed its
// figures to RunFigures: written by that thread alone, without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "run/RunSnapshot.h"

class PartitionTally {
public:
  // The figures of `partition` (0 or more), made on first use. A batch
  // holds runs of one partition's messages: the last one asked is at hand.
  PartitionFigures &at(int32_t partition) {
    if (partition == lastPartition_) {
      return *last_;
    }
    const size_t index = static_cast<size_t>(partition);
    if (index >= slots_.size()) {
      slots_.resize(index + 1);
      touched_.resize(index + 1, false);
    }
    if (!touched_[index]) {
      touched_[index] = true;
      order_.push_back(partition);
    }
    lastPartition_ = partition;
    last_ = &slots_[index];
    return *last_;
  }

  // Packets in a row of one partition as the polling thread takes them:
  // their count, payload bytes and the offsets of the first and the last.
  struct TakenRun {
    int32_t partition = -1;
    int64_t firstOffset = -1;
    int64_t lastOffset = -1;
    int64_t packets = 0;
    uint64_t bytes = 0;
  };

  // A run of packets taken, counted into its partition at once.
  void countTaken(const TakenRun &run) {
    if (run.packets == 0) {
      return;
    }
    PartitionFigures &one = at(run.partition);
    one.packets += run.packets;
    one.bytes += run.bytes;
    if (one.firstOffset < 0) {
      one.firstOffset = run.firstOffset;
    }
    one.lastOffset = run.lastOffset;
  }
  // Calls f(partition, figures) for every partition counted since clear().
  template <typename F> void forEach(F f) const {
    for (const int32_t partition : order_) {
      f(partition, slots_[static_cast<size_t>(partition)]);
    }
  }

  bool empty() const { return order_.empty(); }

  // Back to nothing counted; the room stays.
  void clear() {
    for (const int32_t partition : order_) {
      slots_[static_cast<size_t>(partition)].clear();
      touched_[static_cast<size_t>(partition)] = false;
    }
    order_.clear();
    lastPartition_ = -1;
  }

private:
  std::vector<PartitionFigures> slots_;
  std::vector<bool> touched_;
  std::vector<int32_t> order_;
  int32_t lastPartition_ = -1;
  PartitionFigures *last_ = nullptr;
};
