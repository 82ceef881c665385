// Where each partition of the topic ends, and where the group stands in it,
// asked of the cluster at the stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include <librdkafka/rdkafka.h>

#include "kafka/PartitionPositions.h"
#include "process/RunFlag.h"

// Every partition of the topic, those the run never held too: its end
// offset, and the position the group has committed there (by any member).
struct GroupPositions {
  // -1 while unknown.
  std::map<int32_t, int64_t> ends;
  // -1 where nothing is committed, or the answer did not come.
  std::map<int32_t, int64_t> committed;
};

// Asks the cluster, within `timeout` in all (or until `interruption`), for
// the topic's partitions, their ends and the group's committed positions.
// Where the cluster does not answer, the partitions are those of
// `positions`, and their ends as the client last saw them. A run that was
// never assigned a partition asks nothing.
GroupPositions groupPositions(rd_kafka_t *rk,
                              const PartitionPositions &positions,
                              std::chrono::milliseconds timeout,
                              const Interruption &interruption);

// The end offset of each partition held now as the client last saw it, in
// its last fetch (no request is made: one would wait behind the fetch the
// leader holds); -1 while unknown.
std::map<int32_t, int64_t> knownEndOffsets(rd_kafka_t *rk,
                                           const PartitionPositions &positions);

// How many partitions the topic has, as the cluster answers within
// `timeout`; -1 when it does not.
int32_t topicPartitionCount(rd_kafka_t *rk, const std::string &topic,
                            std::chrono::milliseconds timeout);
const std::chrono::milliseconds kTopicPartitionsTimeout{2000};

// The end offset of `partition` as the client last saw it, in its last
// fetch (no request is made); -1 while unknown. Callable from any thread.
int64_t knownEndOffset(rd_kafka_t *rk, const std::string &topic,
                       int32_t partition);
