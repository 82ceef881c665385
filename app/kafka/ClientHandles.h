// Owners for the librdkafka C objects the program holds, each released with
// its own destroy call. The consumer handle waits at its destruction until
// every one of them that refers to it is gone, so they must not outlive it.
#pragma once

#include <memory>

#include <librdkafka/rdkafka.h>

struct QueueRelease {
  void operator()(rd_kafka_queue_t *queue) const {
    rd_kafka_queue_destroy(queue);
  }
};
using QueuePtr = std::unique_ptr<rd_kafka_queue_t, QueueRelease>;

struct EventRelease {
  void operator()(rd_kafka_event_t *event) const {
    rd_kafka_event_destroy(event);
  }
};
using EventPtr = std::unique_ptr<rd_kafka_event_t, EventRelease>;

struct PartitionListRelease {
  void operator()(rd_kafka_topic_partition_list_t *list) const {
    rd_kafka_topic_partition_list_destroy(list);
  }
};
using PartitionListPtr =
    std::unique_ptr<rd_kafka_topic_partition_list_t, PartitionListRelease>;

struct TopicRelease {
  void operator()(rd_kafka_topic_t *topic) const {
    rd_kafka_topic_destroy(topic);
  }
};
using TopicPtr = std::unique_ptr<rd_kafka_topic_t, TopicRelease>;

struct MetadataRelease {
  void operator()(const rd_kafka_metadata_t *metadata) const {
    rd_kafka_metadata_destroy(metadata);
  }
};
using MetadataPtr = std::unique_ptr<const rd_kafka_metadata_t, MetadataRelease>;
