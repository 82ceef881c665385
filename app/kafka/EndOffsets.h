// Where each partition ends, asked of the cluster at the stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include <librdkafka/rdkafka.h>

#include "kafka/PartitionPositions.h"
#include "process/RunFlag.h"

// The end offset of every partition in `positions`, asked of the cluster
// within `timeout` in all (or until `interruption`), else as the client
// last saw it (-1: unknown).
std::map<int32_t, int64_t> endOffsets(rd_kafka_t *rk,
                                      const PartitionPositions &positions,
                                      std::chrono::milliseconds timeout,
                                      const Interruption &interruption);

// The end offset of `partition` as the client last saw it, in its last
// fetch (no request is made); -1 while unknown. Callable from any thread.
int64_t knownEndOffset(rd_kafka_t *rk, const std::string &topic,
                       int32_t partition);
