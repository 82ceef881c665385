#include "BatchLoop.h"

#include <array>
#include <iostream>

#include "ClientHandles.h"
#include "KafkaText.h"
#include "avro/Exception.hh"

namespace {

void printFirstPacket(const S22::S22 &packet) {
  std::cout << "Primo ricevuto" << std::endl;
  std::cout << "PACKET:"
            << "\n\tCRC Flag: " << packet.crcFlag
            << "\n\tSubType: " << packet.subType
            << "\n\tTelescopeID: " << packet.telescopeId
            << "\n\tSSC: " << packet.ssc << std::endl;
}

// One data message: counted first, then decoded as an S22 packet. A payload
// that does not decode is reported with its place and the loop goes on.
void handlePacket(const rd_kafka_message_t &message, PacketDecoder &decoder,
                  PacketAccount &account) {
  ++account.count;
  try {
    const S22::S22 &packet = decoder.decode(
        static_cast<const uint8_t *>(message.payload), message.len);
    if (account.first) {
      printFirstPacket(packet);
      account.first = false;
    }
  } catch (const avro::Exception &e) {
    std::cout << "[+] Cannot decode packet " << messagePosition(message) << ": "
              << e.what() << std::endl;
  }
  if (account.count % kCountReportInterval == 0) {
    std::cout << "Tot Packets : " << account.count << std::endl;
  }
}

void handleMessage(const rd_kafka_message_t &message, PacketDecoder &decoder,
                   PacketAccount &account) {
  switch (message.err) {
  case RD_KAFKA_RESP_ERR_NO_ERROR:
    handlePacket(message, decoder, account);
    break;
  case RD_KAFKA_RESP_ERR__PARTITION_EOF:
    std::cout << "EOF" << std::endl;
    break;
  default:
    printErrorNotification(message.err);
    break;
  }
}

// The messages of one consume call, released together.
class MessageBatch {
public:
  MessageBatch() = default;
  MessageBatch(const MessageBatch &) = delete;
  MessageBatch &operator=(const MessageBatch &) = delete;
  ~MessageBatch() { release(); }

  // Waits up to timeoutMs for a first message, then takes the messages
  // already waiting behind it, up to kBatchSize in all. False, with the
  // batch empty, when the client reported an error instead.
  bool take(rd_kafka_queue_t *queue, int timeoutMs) {
    release();
    // Serves rebalances and error callbacks while it waits; returns the
    // number of messages put in the array, or -1 on error.
    ssize_t n =
        rd_kafka_consume_batch_queue(queue, timeoutMs, messages_.data(), 1);
    if (n == 1) {
      const ssize_t more = rd_kafka_consume_batch_queue(
          queue, 0, messages_.data() + 1, messages_.size() - 1);
      n = more < 0 ? n : n + more;
    }
    if (n < 0) {
      return false;
    }
    size_ = static_cast<size_t>(n);
    return true;
  }

  bool empty() const { return size_ == 0; }
  rd_kafka_message_t *const *begin() const { return messages_.data(); }
  rd_kafka_message_t *const *end() const { return messages_.data() + size_; }

private:
  void release() {
    for (rd_kafka_message_t *message : *this) {
      rd_kafka_message_destroy(message);
    }
    size_ = 0;
  }

  std::array<rd_kafka_message_t *, kBatchSize> messages_{};
  size_t size_ = 0;
};

} // namespace

const S22::S22 &PacketDecoder::decode(const uint8_t *payload, size_t size) {
  in_.reset(payload, size);
  decoder_->init(in_);
  avro::decode(*decoder_, packet_);
  return packet_;
}

void printErrorNotification(rd_kafka_resp_err_t err) {
  std::cout << "[+] Received error notification: " << rd_kafka_err2str(err)
            << std::endl;
}

void consumeUntilStopped(rd_kafka_t *rk, const std::atomic<bool> &running,
                         PacketAccount &account) {
  // The consumer's queue, to which subscribe() forwarded the client's own
  // events; released before the consumer is.
  QueuePtr queue(rd_kafka_queue_get_consumer(rk));
  PacketDecoder decoder;
  MessageBatch batch;
  while (running.load()) {
    if (!batch.take(queue.get(), kPollTimeoutMs)) {
      printErrorNotification(rd_kafka_last_error());
    } else if (batch.empty()) {
      std::cout << "NO MESSAGE" << std::endl;
    }
    for (const rd_kafka_message_t *message : batch) {
      handleMessage(*message, decoder, account);
    }
  }
}
