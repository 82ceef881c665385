/*
 * Keeps an entry for each partition from its first assignment on; revoking only clears `held`, so
 * the run's totals survive. count() moves `next` forward, toCommit() lists it for a commit, and
 * noteCommitted() takes the answered list back. Since toCommit() skips partitions not held, it
 * must run before revoke(). Nothing here locks, so calls that change the state must not overlap
 * with others.
 */
#include "kafka/PartitionPositions.h"

std::set<int32_t>
PartitionPositions::assign(const rd_kafka_topic_partition_list_t &partitions) {
  std::set<int32_t> firstTime;
  for (int i = 0; i < partitions.cnt; ++i) {
    const rd_kafka_topic_partition_t &one = partitions.elems[i];
    topic_ = one.topic;
    if (partitions_.count(one.partition) == 0) {
      firstTime.insert(one.partition);
    }
    // Creates the entry or reuses the old one. Clearing `next` lets a partition that comes back
    // restart at a lower offset, which count() would otherwise reject.
    Partition &held = partitions_[one.partition];
    held.held = true;
    held.atEnd = false;
    held.next = RD_KAFKA_OFFSET_INVALID;
  }
  return firstTime;
}

void PartitionPositions::noteEnd(int32_t partition) {
  auto found = partitions_.find(partition);
  if (found != partitions_.end() && found->second.held) {
    found->second.atEnd = true;
  }
}

bool PartitionPositions::allAtEnd() const {
  bool any = false;
  for (const auto &[partition, one] : partitions_) {
    if (one.held) {
      if (!one.atEnd) {
        return false;
      }
      any = true;
    }
  }
  // False when nothing is held, so an empty assignment does not pass for a finished one.
  return any;
}

void PartitionPositions::revoke(
    const rd_kafka_topic_partition_list_t &partitions) {
  for (int i = 0; i < partitions.cnt; ++i) {
    auto found = partitions_.find(partitions.elems[i].partition);
    if (found != partitions_.end()) {
      found->second.held = false;
    }
  }
}

bool PartitionPositions::count(const rd_kafka_message_t &message) {
  auto found = partitions_.find(message.partition);
  if (found == partitions_.end() || !found->second.held) {
    return false;
  }
  Partition &one = found->second;
  // After offset 42 is counted `next` is 43: 42 again is refused, while 45 is accepted, since
  // offsets may have gaps.
  if (one.next != RD_KAFKA_OFFSET_INVALID && message.offset < one.next) {
    return false;
  }
  one.next = message.offset + 1;
  one.atEnd = false;
  if (one.packets == 0) {
    one.firstOffset = message.offset;
  }
  one.lastOffset = message.offset;
  ++one.packets;
  return true;
}

PartitionListPtr PartitionPositions::toCommit(
    const rd_kafka_topic_partition_list_t *partitions) const {
  PartitionListPtr list(
      rd_kafka_topic_partition_list_new(static_cast<int>(partitions_.size())));
  auto add = [&](int32_t partition) {
    auto found = partitions_.find(partition);
    if (found != partitions_.end() && found->second.held &&
        found->second.next != RD_KAFKA_OFFSET_INVALID) {
      rd_kafka_topic_partition_list_add(list.get(), topic_.c_str(), partition)
          ->offset = found->second.next;
    }
  };
  if (partitions == nullptr) {
    for (const auto &[partition, one] : partitions_) {
      add(partition);
    }
  } else {
    for (int i = 0; i < partitions->cnt; ++i) {
      add(partitions->elems[i].partition);
    }
  }
  return list;
}

void PartitionPositions::noteCommitted(
    const rd_kafka_topic_partition_list_t &offsets) {
  for (int i = 0; i < offsets.cnt; ++i) {
    const rd_kafka_topic_partition_t &one = offsets.elems[i];
    if (one.err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      // Does not look at `held`, so a result noted after the partition was revoked is still
      // recorded.
      partitions_[one.partition].committed = one.offset;
    }
  }
}
