#pragma once

#include <string>
#include <vector>

#include <librdkafka/rdkafkacpp.h>

// "[ t[0:#], t[1:42] ]": each partition as topic[partition:offset], "#" for
// an offset that is not set; an empty list is "[  ]".
std::string partitionList(const std::vector<RdKafka::TopicPartition *> &list);

// "topic[partition:offset]" of one message.
std::string messagePosition(const RdKafka::Message &message);
