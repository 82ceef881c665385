/*
 * Checks how a list of topic partitions is written as one line of text, using objects built with
 * the Kafka client's own factory.
 */
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "kafka/KafkaText.h"

namespace {

TEST(PartitionList, WritesEachPartitionInTheClientsOrder) {
  // Created without an offset, so it prints as #; an offset of 0 prints as a number.
  std::unique_ptr<RdKafka::TopicPartition> first(
      RdKafka::TopicPartition::create("S22_TOPIC_PROCESSED", 1));
  std::unique_ptr<RdKafka::TopicPartition> second(
      RdKafka::TopicPartition::create("S22_TOPIC_PROCESSED", 0, 42));
  std::unique_ptr<RdKafka::TopicPartition> third(
      RdKafka::TopicPartition::create("other", 7, 0));

  EXPECT_EQ(partitionList({}), "[  ]");
  EXPECT_EQ(partitionList({first.get()}), "[ S22_TOPIC_PROCESSED[1:#] ]");
  EXPECT_EQ(partitionList({first.get(), second.get(), third.get()}),
            "[ S22_TOPIC_PROCESSED[1:#], S22_TOPIC_PROCESSED[0:42], "
            "other[7:0] ]");
}

} // namespace
