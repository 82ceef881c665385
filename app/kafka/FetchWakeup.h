// Wakes the client's fetching once its queue, after being full, has drained.
//
// librdkafka 2.0.2 stops fetching a partition while the consumer's queue
// holds queued.min.messages messages or queued.max.messages.kbytes
// kilobytes, and decides again only when the partition's broker thread
// next wakes: up to a second later when no request of that broker's is
// under way. A consumer that decodes slower than the client fetches fills
// the queue, drains it, and then waits out the rest of that second with
// nothing to handle. Pausing and resuming the partitions does not help: the
// client's main thread serves those calls, and the broker thread learns of
// them on its next wake-up too.
//
// So once the queue has come near either limit and then drained to half of
// both, the loop asks the leaders of its partitions for their end offsets:
// the request wakes their broker threads, which then fetch at once. The
// answer is neither needed nor waited for.
#pragma once

#include <cstddef>

#include <librdkafka/rdkafka.h>

// The rule, apart from the client: when a wake-up is due.
class QueueFillWatch {
public:
  // The client's limits: messages, and payload bytes.
  QueueFillWatch(size_t maxMessages, size_t maxBytes);

  // A batch of `taken` messages of `takenBytes` payload bytes in all has
  // just been taken, and `left` messages or events are still queued. True
  // when the queue, since it last came to nine tenths of a limit (before
  // this batch, perhaps), has drained to half of both; the size of what is
  // queued is reckoned at the batch's mean message size.
  bool wakeDue(size_t left, size_t taken, size_t takenBytes);

private:
  size_t maxMessages_;
  size_t maxBytes_;
  bool nearFull_ = false;
};

class FetchWakeup {
public:
  // Reads the client's two limits from its configuration.
  explicit FetchWakeup(rd_kafka_t *rk);

  // As QueueFillWatch::wakeDue(); wakes the fetching when it is due.
  void noteTaken(size_t left, size_t taken, size_t takenBytes);

private:
  void wake();

  rd_kafka_t *rk_;
  QueueFillWatch watch_;
};
