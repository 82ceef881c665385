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
  if (err == RdKafka::ERR__ASSIGN_PARTITIONS) {
    printLines("Got assigned: " + partitionList(partitions));
  } else if (err == RdKafka::ERR__REVOKE_PARTITIONS) {
    printLines("Got revoked: " + partitionList(partitions));
  }
  followRebalance(consumer->c_ptr(), static_cast<rd_kafka_resp_err_t>(err),
                  *toPartitionList(partitions), Clock::now() + kCommitTimeout);
}
