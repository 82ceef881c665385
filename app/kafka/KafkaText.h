#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafkacpp.h>

// "topic[partition:offset]", "#" for an offset that is not set.
std::string position(const std::string &topic, int32_t partition,
                     int64_t offset);

// "[ t[0:#], t[1:42] ]": each partition as topic[partition:offset], "#" for
// an offset that is not set; an empty list is "[  ]".
std::string partitionList(const std::vector<RdKafka::TopicPartition *> &list);

// "topic[partition:offset]" of one message.
std::string messagePosition(const rd_kafka_message_t &message);
