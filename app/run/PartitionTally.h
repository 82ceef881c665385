// What one decoding thread counted per partition since it last handed its
// figures to RunFigures: written by that thread alone, without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "run/RunSnapshot.h"

class PartitionTally {
public:
  // The figures of `partition` (0 or more), made on first use.
  PartitionFigures &at(int32_t partition) {
    const size_t index = static_cast<size_t>(partition);
    if (index >= slots_.size()) {
      slots_.resize(index + 1);
      touched_.resize(index + 1, false);
    }
    if (!touched_[index]) {
      touched_[index] = true;
      order_.push_back(partition);
    }
    return slots_[index];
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
      slots_[static_cast<size_t>(partition)] = PartitionFigures{};
      touched_[static_cast<size_t>(partition)] = false;
    }
    order_.clear();
  }

private:
  std::vector<PartitionFigures> slots_;
  std::vector<bool> touched_;
  std::vector<int32_t> order_;
};
