#pragma once

#include <functional>
#include <vector>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafkacpp.h>

#include "config/ConsumerConfigurator.h"
#include "kafka/PartitionPositions.h"

// Reports every rebalance on standard output ("Got assigned: [ … ]", "Got
// revoked: [ … ]"), then follows it: the assigned partitions are taken, at
// the run's start position where it is not the stored one, each at an
// exact offset where one can be looked up (StartOffsets.h); the revoked
// ones are given up once every message taken from them has been handled
// and the positions counted there committed. librdkafka calls it inside a
// consume call, on the thread that consumes.
class RebalanceReporter : public RdKafka::RebalanceCb {
public:
  // Partitions assigned for the first time in the run start at `start`.
  RebalanceReporter(PartitionPositions &positions, StartPosition start)
      : positions_(positions), start_(start) {}

  // Called before a revocation is printed: returns once every message
  // already taken has been handled, so that their lines come first.
  std::function<void()> beforeRevocation;
  // Told of the partitions just assigned, and of each commit made at a
  // revocation, with every partition's outcome in its err field; of those
  // just given up, and whether the group had taken them already (lost).
  std::function<void(const rd_kafka_topic_partition_list_t &)> afterAssignment,
      afterCommit;
  std::function<void(const rd_kafka_topic_partition_list_t &, bool lost)>
      afterRevocation;

  void
  rebalance_cb(RdKafka::KafkaConsumer *consumer, RdKafka::ErrorCode err,
               std::vector<RdKafka::TopicPartition *> &partitions) override;

private:
  void startAt(rd_kafka_t *rk, rd_kafka_topic_partition_list_t &assigned,
               const std::set<int32_t> &firstTime) const;

  PartitionPositions &positions_;
  StartPosition start_;
};
