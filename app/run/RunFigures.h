// The run's figures, in one place: written by the loop's threads, read by
// every report through a consistent snapshot. No reader reaches into the
// loop.
//
// The decoding threads count per partition without a lock, each in a
// PartitionTally of its own, and add their tallies once a batch (at most
// kBatchSize messages) into a part of the figures of their own, under that
// part's lock, which only a reader ever contends for; the polling thread
// adds the flow once a batch too. A partition is counted by one thread, so
// a snapshot holds each partition as it stood after a whole batch, and
// once the loop has ended it is complete. (One lock shared by every
// thread, taken once a batch, cost 5 to 15 % of the CPU of small packets.)
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <librdkafka/rdkafka.h>

#include "kafka/ErrorTally.h"
#include "run/PartitionTally.h"
#include "run/RunSnapshot.h"

class RunFigures {
public:
  // The run's error notifications are read from `errors`.
  explicit RunFigures(const ErrorTally &errors);
  ~RunFigures();
  RunFigures(const RunFigures &) = delete;
  RunFigures &operator=(const RunFigures &) = delete;

  // One writing thread's part of the figures, made before it writes.
  struct Part;
  Part &newPart();
  // A thread's tally, added into its part and cleared.
  void add(Part &part, PartitionTally &tally);
  // The polling thread's tally of the packets it took: added as above, and
  // each partition's position moved to the last of them.
  void addTaken(Part &part, PartitionTally &tally);
  // `packets` packets of `bytes` payload bytes in all, taken from the
  // client now.
  void taken(int64_t packets, uint64_t bytes);
  // The partitions were assigned to the run, each starting at its offset
  // in `partitions` (where one is set); were given up, or `lost` to the
  // group while the member did not answer.
  void noteAssigned(const rd_kafka_topic_partition_list_t &partitions);
  void noteRevoked(const rd_kafka_topic_partition_list_t &partitions,
                   bool lost = false);
  // The positions of `offsets` whose commit succeeded (err unset); a commit
  // of no position is none.
  void noteCommitted(const rd_kafka_topic_partition_list_t &offsets);
  // Each partition's end offset, and the group's committed position
  // there, asked at the stop (-1: unknown, or none committed); partitions
  // the run never held are added.
  void noteEndOffsets(const std::map<int32_t, int64_t> &ends);
  void noteGroupCommitted(const std::map<int32_t, int64_t> &committed);
  // The figures now.
  RunSnapshot snapshot() const;

private:
  const ErrorTally &errors_;
  // The parts, and what the main thread notes of the partitions.
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Part>> parts_;
  std::map<int32_t, PartitionFigures> partitions_;
  int64_t assignments_ = 0, revocations_ = 0;
  int64_t commitsSucceeded_ = 0, commitsFailed_ = 0;
  // The flow, written by the polling thread alone.
  mutable std::mutex flowMutex_;
  FlowFigures flow_;
};
