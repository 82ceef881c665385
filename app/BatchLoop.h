// The consume loop: messages taken from the consumer in batches on the main
// thread, and handed in order to the decoding threads, each partition's to
// one of them, which count each data message and decode it as an S22
// packet, with the lines a user sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <librdkafka/rdkafka.h>

#include "ClientEvents.h"
#include "FetchWakeup.h"
#include "FlowMeter.h"
#include "PartitionPositions.h"
#include "RunFlag.h"
#include "SequenceCheck.h"
#include "StopConditions.h"
#include "avro/Decoder.hh"
#include "avro/Stream.hh"
#include "schema/S22.hh"

// A wait for messages that brings nothing prints "NO MESSAGE".
const int kPollTimeoutMs = 1000;
// The most messages taken from the consumer in one call.
const size_t kBatchSize = 1000;
// The most messages, and payload bytes, handed to the decoding threads (all
// of them together) and not yet handled; the loop waits beyond either. Each
// message counts kMessageOverhead bytes beside its payload, so that a flood
// of tiny messages is bounded too and Ctrl-C is followed by a moment's work
// at most. Small packets need the room: with 10,000 the polling thread
// waited for the decoding threads so often that the client's own queue
// passed its 100,000 messages, and the client then stops fetching a
// partition for most of a second.
const size_t kMaxMessagesInFlight = 30000;
const size_t kMaxBytesInFlight = 8 * 1024 * 1024;
const size_t kMessageOverhead = 256;
// The most decoding threads, whatever the machine: beyond them the client's
// own fetching is the limit.
const size_t kMaxDecodingThreads = 4;
// "Tot Packets : N" at every multiple of this.
const int64_t kCountReportInterval = 5000;

// What the loop has seen so far.
struct PacketAccount {
  int64_t count = 0;
  // Packets that did not decode, and those that decoded with bytes left
  // after the record (a writer with a longer schema appends fields).
  int64_t undecodable = 0;
  int64_t trailing = 0;
  uint64_t trailingBytes = 0;
};

// Decodes packet after packet into one record, with one stream and one
// decoder: after the first packets of a size, decoding allocates nothing.
class PacketDecoder {
public:
  // The packet in `payload`; avro::Exception when it is not an S22 packet.
  const S22::S22 &decode(const uint8_t *payload, size_t size);

  // How many bytes the last packet decoded took.
  size_t bytesRead() const { return decoder_->byteCount(); }

private:
  avro::MemoryInputStream in_;
  avro::DecoderPtr decoder_ = avro::binaryDecoder();
  S22::S22 packet_;
};

class DecodingThread;
class InFlightBound;
class MessageBatch;
struct SharedTally;

// How many decoding threads this process has CPUs for: one for each CPU it
// may run on beyond the polling thread's, up to kMaxDecodingThreads, and a
// single one on two CPUs or fewer.
size_t decodingThreadsHere();

// Consumes from the consumer's queue, one batch at a time: waits up to
// kPollTimeoutMs for a message, then takes what else is waiting, up to
// kBatchSize (and fewer large messages: half of kMaxBytesInFlight at the
// first message's size). Rebalances and the client's errors are served inside
// these calls, on this thread. A wait that brought nothing prints "NO MESSAGE"
// while the run goes on. Of a batch, the data messages that `positions`
// does not count, or that -c has no room for, are dropped; partition ends
// go to `positions`, errors to `errors`, the packets kept to `flow`; the
// rest goes to the decoding threads, partition p's to thread p modulo their
// number, each of which handles what it gets in order: a data message is
// counted, then decoded (the first packet's summary, "[+] Cannot decode
// packet …" for one that does not decode, "Tot Packets : N" after the
// run's packet number N, at every kCountReportInterval) and a packet that
// decoded noted by `sequence`, when the run checks sequences; a
// partition's end prints "EOF", any other error an error notification.
// The lines of one partition keep its order; those of partitions on
// different threads interleave, each line whole.
// `FetchWakeup` hears, after each batch, how full the consumer's queue was.
class BatchLoop {
public:
  BatchLoop(rd_kafka_t *rk, PartitionPositions &positions, StopConditions &stop,
            ErrorTally &errors, FlowMeter &flow, SequenceCheck *sequence,
            size_t decodingThreads);
  ~BatchLoop();
  BatchLoop(const BatchLoop &) = delete;
  BatchLoop &operator=(const BatchLoop &) = delete;

  // Consumes until `run` is cleared, standard output fails or a stop
  // condition is reached (then returned); returns once every message taken
  // has been handled.
  std::optional<StopConditions::Reason> run(const RunFlag &run);

  // Returns once every message taken so far has been handled.
  void drain();

  // What the loop has seen; complete once run() has returned.
  const PacketAccount &account() const { return account_; }

private:
  // Drops what is not to be counted, and notes the rest.
  void sort(MessageBatch &batch);
  // Hands the batch to the decoding threads.
  void hand(MessageBatch &&batch);
  // Ends the decoding threads once they have handled everything, and adds
  // up what they saw.
  void finish();

  rd_kafka_t *rk_;
  PartitionPositions &positions_;
  StopConditions &stop_;
  ErrorTally &errors_;
  FlowMeter &flow_;
  FetchWakeup wakeup_;
  PacketAccount account_;
  std::unique_ptr<SharedTally> shared_;
  std::unique_ptr<InFlightBound> inFlight_;
  std::vector<std::unique_ptr<DecodingThread>> decoding_;
  std::vector<MessageBatch> parts_; // a batch spread over the threads
};
