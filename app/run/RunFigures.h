// The run's figures, in one place: written by the loop's threads, read by
// every report through a consistent snapshot. No reader reaches into the
// loop.
//
// The decoding threads count per partition without a lock, each in a
// PartitionTally of its own, and hand their tallies over once a batch (at
// most kBatchSize messages); the polling thread adds the flow once a batch
// too. A snapshot therefore stands at the last batch each thread finished;
// once the loop has ended it is complete.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

#include <librdkafka/rdkafka.h>

#include "kafka/ErrorTally.h"
#include "run/PacketCheck.h"
#include "run/PartitionTally.h"
#include "run/RunSnapshot.h"

class RunFigures {
public:
  // The run's error notifications are read from `errors`.
  explicit RunFigures(const ErrorTally &errors) : errors_(errors) {}
  RunFigures(const RunFigures &) = delete;
  RunFigures &operator=(const RunFigures &) = delete;

  // A decoding thread's tally, added in and cleared.
  void add(PartitionTally &tally);
  // `packets` packets of `bytes` payload bytes in all, taken from the
  // client now.
  void taken(int64_t packets, uint64_t bytes);
  // The partitions were assigned to the run.
  void noteAssigned(const rd_kafka_topic_partition_list_t &partitions);
  // The positions of `offsets` whose commit succeeded (err unset).
  void noteCommitted(const rd_kafka_topic_partition_list_t &offsets);
  // Each partition's end offset, asked at the stop (-1: unknown).
  void noteEndOffsets(const std::map<int32_t, int64_t> &ends);
  // The check whose figures the snapshots carry; it must outlive them.
  void follow(const PacketCheck *check);

  RunSnapshot snapshot() const;

private:
  const ErrorTally &errors_;
  mutable std::mutex mutex_;
  std::map<int32_t, PartitionFigures> partitions_;
  FlowFigures flow_;
  const PacketCheck *check_ = nullptr;
};
