#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <librdkafka/rdkafka.h>

#include "run/InFlightBound.h"

// The most messages taken from the consumer in one call.
const size_t kBatchSize = 1000;

// The messages of one consume call, released together, on whichever thread
// holds the batch last. Its bytes are the payload bytes, with
// kMessageOverhead for each message, as the in-flight bound counts them.
class MessageBatch {
public:
  MessageBatch() = default;
  MessageBatch(MessageBatch &&other) noexcept
      : messages_(std::move(other.messages_)), bytes_(other.bytes_),
        takenMs_(other.takenMs_), whole_(other.whole_) {
    other.messages_.clear();
    other.bytes_ = 0;
  }
  MessageBatch &operator=(MessageBatch &&other) noexcept {
    if (this != &other) {
      release();
      messages_ = std::move(other.messages_);
      bytes_ = other.bytes_;
      takenMs_ = other.takenMs_;
      whole_ = other.whole_;
      other.messages_.clear();
      other.bytes_ = 0;
    }
    return *this;
  }
  ~MessageBatch() { release(); }

  // Waits up to timeoutMs for a first message, then takes the messages
  // already waiting behind it, up to kBatchSize in all, and as many as
  // half the bytes in flight would hold at the first message's size. False,
  // with the batch empty, when the client reported an error instead.
  bool take(rd_kafka_queue_t *queue, int timeoutMs);

  // Keeps the messages for which keep(message) is true, in their order,
  // and releases the rest.
  template <typename Keep> void retain(Keep keep) {
    size_t kept = 0;
    for (rd_kafka_message_t *message : messages_) {
      if (keep(*message)) {
        messages_[kept++] = message;
      } else {
        bytes_ -= message->len + kMessageOverhead;
        rd_kafka_message_destroy(message);
      }
    }
    messages_.resize(kept);
  }

  // Moves every message into parts[p % parts.size()], p its partition, in
  // their order: the messages of one partition go to one part, which takes
  // the batch's time too.
  void spreadOver(std::vector<MessageBatch> &parts);

  // The data messages, each a packet to be numbered.
  int64_t packets() const;

  bool empty() const { return messages_.empty(); }
  size_t size() const { return messages_.size(); }
  // The payload bytes, with kMessageOverhead for each message.
  size_t bytes() const { return bytes_; }
  // The payload bytes alone.
  size_t payloadBytes() const {
    return bytes_ - messages_.size() * kMessageOverhead;
  }
  // When the batch was taken from the client, in milliseconds since the
  // epoch: its messages' time of receipt.
  int64_t takenMs() const { return takenMs_; }
  // A batch of no message, taken at `ms`: it tells a decoding thread the
  // time while nothing comes.
  static MessageBatch tick(int64_t ms, bool whole = false) {
    MessageBatch batch;
    batch.takenMs_ = ms;
    batch.whole_ = whole;
    return batch;
  }
  // A tick that asks for a whole hand-over of the check's follower.
  bool whole() const { return whole_; }
  auto begin() const { return messages_.begin(); }
  auto end() const { return messages_.end(); }

  void release();

private:
  // How many messages to take after `first`: a batch of large messages
  // fits in half the bytes in flight, so that the next one is handed while
  // the decoding threads work on it, not once they have finished it all.
  static size_t moreAfter(const rd_kafka_message_t &first);

  std::vector<rd_kafka_message_t *> messages_;
  size_t bytes_ = 0;
  int64_t takenMs_ = 0;
  bool whole_ = false;
};
