#pragma once

#include <vector>

#include <librdkafka/rdkafkacpp.h>

// Reports every rebalance on standard output ("Got assigned: [ … ]", "Got
// revoked: [ … ]"), then follows it: the assigned partitions are taken, the
// revoked ones' positions committed before they are given up. librdkafka
// calls it inside a consume call, on the thread that consumes.
class RebalanceReporter : public RdKafka::RebalanceCb {
public:
  void
  rebalance_cb(RdKafka::KafkaConsumer *consumer, RdKafka::ErrorCode err,
               std::vector<RdKafka::TopicPartition *> &partitions) override;
};
