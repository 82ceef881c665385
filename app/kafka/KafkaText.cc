/*
 * Builds the bracketed position text, with both list and message forms going through position().
 */
#include "kafka/KafkaText.h"

std::string position(const std::string &topic, int32_t partition,
                     int64_t offset) {
  // Only RD_KAFKA_OFFSET_INVALID becomes "#"; another negative offset prints as its number, so
  // RD_KAFKA_OFFSET_END in partition 3 gives "t[3:-1]".
  return topic + "[" + std::to_string(partition) + ":" +
         (offset == RD_KAFKA_OFFSET_INVALID ? "#" : std::to_string(offset)) +
         "]";
}

std::string partitionList(const std::vector<RdKafka::TopicPartition *> &list) {
  std::string text = "[ ";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) {
      text += ", ";
    }
    text += position(list[i]->topic(), list[i]->partition(), list[i]->offset());
  }
  return text + " ]";
}

std::string messagePosition(const rd_kafka_message_t &message) {
  return position(rd_kafka_topic_name(message.rkt), message.partition,
                  message.offset);
}
