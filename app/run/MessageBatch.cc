/*
 * Takes messages from a client queue and owns them until they are released or moved into other
 * batches. bytes_ follows every change, since the in-flight bound is later counted down by it.
 */
#include "run/MessageBatch.h"

#include <algorithm>
#include <chrono>

#include <sys/types.h>

bool MessageBatch::take(rd_kafka_queue_t *queue, int timeoutMs) {
  release();
  messages_.resize(kBatchSize);
  // Serves rebalances and error callbacks while it waits; returns the
  // number of messages put in the array, or -1 on error.
  ssize_t n =
      rd_kafka_consume_batch_queue(queue, timeoutMs, messages_.data(), 1);
  // Only the first call waits; the second takes what is already there, and its failure still
  // leaves the first message.
  if (n == 1) {
    const ssize_t more = rd_kafka_consume_batch_queue(
        queue, 0, messages_.data() + 1, moreAfter(*messages_.front()));
    n = more < 0 ? n : n + more;
  }
  messages_.resize(n < 0 ? 0 : static_cast<size_t>(n));
  takenMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  for (const rd_kafka_message_t *message : messages_) {
    bytes_ += message->len + kMessageOverhead;
  }
  return n >= 0;
}

void MessageBatch::spreadOver(std::vector<MessageBatch> &parts) {
  for (rd_kafka_message_t *message : messages_) {
    MessageBatch &part =
        parts[static_cast<size_t>(std::max<int32_t>(message->partition, 0)) %
              parts.size()];
    part.messages_.push_back(message);
    part.bytes_ += message->len + kMessageOverhead;
    part.takenMs_ = takenMs_;
  }
  // The parts own the messages now, so the pointers are dropped without destroying them.
  messages_.clear();
  bytes_ = 0;
}

int64_t MessageBatch::packets() const {
  return std::count_if(messages_.begin(), messages_.end(),
                       [](const rd_kafka_message_t *message) {
                         return message->err == RD_KAFKA_RESP_ERR_NO_ERROR;
                       });
}

void MessageBatch::release() {
  for (rd_kafka_message_t *message : messages_) {
    rd_kafka_message_destroy(message);
  }
  messages_.clear();
  bytes_ = 0;
}

size_t MessageBatch::moreAfter(const rd_kafka_message_t &first) {
  // At 1,000,000 payload bytes, 4194304 / 1000256 gives 4, so 3 more; at 100 bytes the limit is
  // 999 more; above half the bound, none.
  const size_t fitting = kMaxBytesInFlight / 2 / (first.len + kMessageOverhead);
  return std::clamp<size_t>(fitting, 1, kBatchSize) - 1;
}
