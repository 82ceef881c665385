/*
 * Renders partitions and messages as topic[partition:offset] text through one shared helper, so
 * that lists and single messages read alike.
 */
#include "KafkaText.h"

#include <cstdint>

namespace {

std::string position(const std::string &topic, int32_t partition,
                     int64_t offset) {
  // Only the unset offset becomes "#"; other logical offsets print as their number, such as -2 for
  // the beginning.
  return topic + "[" + std::to_string(partition) + ":" +
         (offset == RdKafka::Topic::OFFSET_INVALID ? "#"
                                                   : std::to_string(offset)) +
         "]";
}

} // namespace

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

std::string messagePosition(const RdKafka::Message &message) {
  return position(message.topic_name(), message.partition(), message.offset());
}
