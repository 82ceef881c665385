// Which partitions of the topic this member holds, and what it has counted
// from each. The positions committed are these, the offset after the last
// message counted, never the client's own: librdkafka 2.0.2's batch call
// moves its position past messages that it then drops when a rebalance
// starts, and those must be read again by whoever holds the partition next.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <librdkafka/rdkafka.h>

#include "kafka/ClientHandles.h"

class PartitionPositions {
public:
  struct Partition {
    bool held = false;
    // The offset after the last message counted since the partition was
    // last assigned; RD_KAFKA_OFFSET_INVALID before the first.
    int64_t next = RD_KAFKA_OFFSET_INVALID;
    // Over the whole run: the first and last offset counted, and how many.
    int64_t firstOffset = -1;
    int64_t lastOffset = -1;
    int64_t packets = 0;
    // The last position this run committed; RD_KAFKA_OFFSET_INVALID if none.
    int64_t committed = RD_KAFKA_OFFSET_INVALID;
    // The client reported the partition's end, and nothing came after it,
    // since it was last assigned.
    bool atEnd = false;
  };

  // The partitions are held from now on, with nothing counted yet. Returns
  // those assigned for the first time in this run.
  std::set<int32_t> assign(const rd_kafka_topic_partition_list_t &partitions);

  // The partitions are given up.
  void revoke(const rd_kafka_topic_partition_list_t &partitions);

  // Whether a data message is counted, and if so, notes it: its partition
  // is held and it lies past the last message counted there. A message
  // returned for a partition given up, or again, is neither counted nor
  // committed.
  bool count(const rd_kafka_message_t &message);

  // The client reported the end of a partition held.
  void noteEnd(int32_t partition);

  // Whether partitions are held and every one is at its end.
  bool allAtEnd() const;

  // The positions to commit for those of `partitions` that were read from
  // since they were assigned; all held partitions when null.
  PartitionListPtr
  toCommit(const rd_kafka_topic_partition_list_t *partitions = nullptr) const;

  // Notes the positions of `offsets` whose commit succeeded (err unset).
  void noteCommitted(const rd_kafka_topic_partition_list_t &offsets);

  const std::string &topic() const { return topic_; }
  const std::map<int32_t, Partition> &partitions() const { return partitions_; }

private:
  std::string topic_;
  std::map<int32_t, Partition> partitions_;
};
