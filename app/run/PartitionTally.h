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

  // A packet of `bytes` payload bytes at `offset` of `partition`, counted
  // as the polling thread takes it.
  void countTaken(int32_t partition, int64_t offset, uint64_t bytes) {
    PartitionFigures &one = at(partition);
    ++one.packets;
    one.bytes += bytes;
    if (one.firstOffset < 0) {
      one.firstOffset = offset;
    }
    one.lastOffset = offset;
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
