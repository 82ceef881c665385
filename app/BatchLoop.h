// The consume loop: messages taken from the consumer in batches on the main
// thread, and handed in order to one decoding thread, which counts each data
// message and decodes it as an S22 packet, with the lines a user sees.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <librdkafka/rdkafka.h>

#include "avro/Decoder.hh"
#include "avro/Stream.hh"
#include "schema/S22.hh"

// A wait for messages that brings nothing prints "NO MESSAGE".
const int kPollTimeoutMs = 1000;
// The most messages taken from the consumer in one call.
const size_t kBatchSize = 1000;
// The most payload bytes handed to the decoding thread and not yet decoded;
// the loop waits for it beyond that.
const size_t kMaxBytesInFlight = 8 * 1024 * 1024;
// "Tot Packets : N" at every multiple of this.
const int64_t kCountReportInterval = 5000;

// What the loop has seen so far.
struct PacketAccount {
  int64_t count = 0;
  bool first = true;
};

// Decodes packet after packet into one record, with one stream and one
// decoder: after the first packets of a size, decoding allocates nothing.
class PacketDecoder {
public:
  // The packet in `payload`; avro::Exception when it is not an S22 packet.
  const S22::S22 &decode(const uint8_t *payload, size_t size);

private:
  avro::MemoryInputStream in_;
  avro::DecoderPtr decoder_ = avro::binaryDecoder();
  S22::S22 packet_;
};

// "[+] Received error notification: " and the client's text for `err`.
void printErrorNotification(rd_kafka_resp_err_t err);

// Consumes from the consumer's queue until `running` is cleared, one batch
// at a time: waits up to kPollTimeoutMs for a message, then takes what else
// is waiting, up to kBatchSize. Rebalances and the client's errors are
// served inside these calls, on this thread. A wait that brought nothing
// prints "NO MESSAGE"; a batch goes to the decoding thread, which handles
// its messages in order: a data message is counted, then decoded (the first
// packet's summary, "[+] Cannot decode packet …" for one that does not
// decode, "Tot Packets : N" at every kCountReportInterval), a partition's
// end prints "EOF", any other error an error notification. Returns once
// every message taken has been handled: `account` then counts them all.
void consumeUntilStopped(rd_kafka_t *rk, const std::atomic<bool> &running,
                         PacketAccount &account);
