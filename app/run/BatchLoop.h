// The consume loop: messages taken from the consumer in batches on the main
// thread, and handed in order to the decoding threads, each partition's to
// one of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include <librdkafka/rdkafka.h>

#include "kafka/ErrorTally.h"
#include "kafka/FetchWakeup.h"
#include "kafka/IntervalCommits.h"
#include "kafka/PartitionPositions.h"
#include "process/RunFlag.h"
#include "run/DecodingThread.h"
#include "run/InFlightBound.h"
#include "run/MessageBatch.h"
#include "run/PacketCheck.h"
#include "run/RunFigures.h"
#include "run/StopConditions.h"

// A wait for messages that brings nothing prints "NO MESSAGE".
const int kPollTimeoutMs = 1000;

// Consumes from the consumer's queue, one batch at a time: waits up to
// kPollTimeoutMs for a message, then takes what else is waiting, up to
// kBatchSize (and fewer large messages: half of kMaxBytesInFlight at the
// first message's size). Rebalances and the client's errors are served inside
// these calls, on this thread. A wait that brought nothing prints "NO MESSAGE"
// while the run goes on. Of a batch, the data messages that `positions`
// does not count, or that -c has no room for, are dropped; partition ends
// go to `positions`, errors to `errors`, the packets kept are counted into
// `figures` (per partition, and the flow); the rest goes to the decoding
// threads (DecodingThread.h), partition p's to thread p modulo their number,
// which decode each packet, count what it was into `figures` and feed
// `check`, when the run checks. The lines of one
// partition keep their order; those of partitions on different threads
// interleave, each line whole.
// `FetchWakeup` hears, after each batch, how full the consumer's queue was.
// `commits` (if any) sends the positions counted so far whenever it is due,
// once every message taken has been handled, and hears its answers.
class BatchLoop {
public:
  // "EOF" is printed for a partition's end with `printPartitionEnds`.
  BatchLoop(rd_kafka_t *rk, PartitionPositions &positions, StopConditions &stop,
            ErrorTally &errors, RunFigures &figures, PacketCheck *check,
            IntervalCommits *commits, size_t decodingThreads,
            bool printPartitionEnds);
  ~BatchLoop();
  BatchLoop(const BatchLoop &) = delete;
  BatchLoop &operator=(const BatchLoop &) = delete;

  // Consumes until `run` is cleared, standard output fails or a stop
  // condition is reached (then returned); returns once every message taken
  // has been handled and counted into the figures.
  std::optional<StopConditions::Reason> run(const RunFlag &run);

  // Returns once every message taken so far has been handled.
  void drain();
  // Drains, then has each decoding thread's follower of the check publish
  // whole: the check then holds every packet counted so far.
  void publishWhole();

private:
  // Drops what is not to be counted, and notes the rest.
  void sort(MessageBatch &batch);
  // Hands the batch to the decoding threads.
  void hand(MessageBatch &&batch);
  // Ends the decoding threads once they have handled everything.
  void finish();
  // The commit of `commits_`, when it is due.
  void commitAsItGoes();
  // Tells the check the partitions held, and the decoding threads the time
  // (a batch of no message each), every kCheckTickMs while the run checks.
  void tickCheck();

  rd_kafka_t *rk_;
  PartitionPositions &positions_;
  StopConditions &stop_;
  ErrorTally &errors_;
  RunFigures &figures_;
  IntervalCommits *commits_;
  // What the polling thread counts of each partition: the packets kept,
  // their bytes and offsets, handed to the figures once a batch.
  RunFigures::Part &countedPart_;
  PartitionTally counted_;
  FetchWakeup wakeup_;
  DecodingShared shared_;
  InFlightBound inFlight_;
  std::vector<std::unique_ptr<DecodingThread>> decoding_;
  std::vector<MessageBatch> parts_; // a batch spread over the threads
  PacketCheck *check_;
  std::vector<int32_t> held_; // as the check was last told
  // The question of the topic's partitions for the check, on a thread of
  // its own: the loop goes on meanwhile.
  std::future<void> topicAsked_;
  bool toAsk_ = false;
  std::chrono::steady_clock::time_point ticked_{};
};

// How often the check hears the time while the run checks.
const std::chrono::milliseconds kCheckTickMs{500};
