#include "RebalanceReporter.h"

#include "ClientHandles.h"
#include "CommitAndShutdown.h"
#include "ConsoleLines.h"
#include "KafkaText.h"

namespace {

PartitionListPtr
toPartitionList(const std::vector<RdKafka::TopicPartition *> &partitions) {
  PartitionListPtr list(
      rd_kafka_topic_partition_list_new(static_cast<int>(partitions.size())));
  for (const RdKafka::TopicPartition *one : partitions) {
    rd_kafka_topic_partition_list_add(list.get(), one->topic().c_str(),
                                      one->partition())
        ->offset = one->offset();
  }
  return list;
}

} // namespace

void RebalanceReporter::rebalance_cb(
    RdKafka::KafkaConsumer *consumer, RdKafka::ErrorCode err,
    std::vector<RdKafka::TopicPartition *> &partitions) {
  rd_kafka_t *rk = consumer->c_ptr();
  const PartitionListPtr list = toPartitionList(partitions);
  if (err == RdKafka::ERR__ASSIGN_PARTITIONS) {
    printLines("Got assigned: " + partitionList(partitions));
    positions_.assign(*list);
  } else if (err == RdKafka::ERR__REVOKE_PARTITIONS) {
    if (beforeRevocation) {
      beforeRevocation();
    }
    printLines("Got revoked: " + partitionList(partitions));
    // Whoever gets these partitions next, this member included, starts
    // after the last message counted here. A failed commit is reported and
    // the rebalance goes on: the group would not wait for it. Partitions
    // already lost to another member are not committed.
    if (!rd_kafka_assignment_lost(rk)) {
      PartitionListPtr offsets = positions_.toCommit(list.get());
      commitUntil(rk, *offsets, Clock::now() + kCommitTimeout);
      positions_.noteCommitted(*offsets);
    }
    positions_.revoke(*list);
  }
  followRebalance(rk, static_cast<rd_kafka_resp_err_t>(err), *list);
}
