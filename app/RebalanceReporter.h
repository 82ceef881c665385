#pragma once

#include <functional>
#include <vector>

#include <librdkafka/rdkafkacpp.h>

#include "PartitionPositions.h"

// Reports every rebalance on standard output ("Got assigned: [ … ]", "Got
// revoked: [ … ]"), then follows it: the assigned partitions are taken; the
// revoked ones are given up once every message taken from them has been
// handled and the positions counted there committed. librdkafka calls it
// inside a consume call, on the thread that consumes.
class RebalanceReporter : public RdKafka::RebalanceCb {
public:
  explicit RebalanceReporter(PartitionPositions &positions)
      : positions_(positions) {}

  // Called before a revocation is printed: returns once every message
  // already taken has been handled, so that their lines come first.
  std::function<void()> beforeRevocation;

  void
  rebalance_cb(RdKafka::KafkaConsumer *consumer, RdKafka::ErrorCode err,
               std::vector<RdKafka::TopicPartition *> &partitions) override;

private:
  PartitionPositions &positions_;
};
