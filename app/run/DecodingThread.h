#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "run/FirstPacket.h"
#include "run/InFlightBound.h"
#include "run/MessageBatch.h"
#include "run/PacketCheck.h"
#include "run/PacketDecoder.h"
#include "run/PartitionTally.h"
#include "run/RunFigures.h"

// The most decoding threads, whatever the machine: beyond them the client's
// own fetching is the limit.
const size_t kMaxDecodingThreads = 4;
// "Tot Packets : N" at every multiple of this.
const int64_t kCountReportInterval = 5000;

// How many decoding threads this process has CPUs for: one for each CPU it
// may run on beyond the polling thread's, up to kMaxDecodingThreads, and a
// single one on two CPUs or fewer.
size_t decodingThreadsHere();

// What the decoding threads share: the packets' numbers, the first
// packet's summary, the check they feed (each through a follower of its
// own) if the run checks, and the run's figures.
struct DecodingShared {
  explicit DecodingShared(RunFigures &runFigures, PacketCheck *packetCheck)
      : figures(runFigures), check(packetCheck) {}

  // Each on a cache line of its own: the number is taken once a batch by
  // every thread, the first packet's flag read at every packet.
  alignas(64) std::atomic<int64_t> numbered{0};
  alignas(64) FirstPacket first;
  RunFigures &figures;
  PacketCheck *check;
};

// A decoding thread: handles the batches handed to it in the order they
// came, so that the lines about each partition keep their order, while the
// polling thread goes on polling. Of a batch, a data message is counted in
// the thread's tally, then decoded as an S22 packet (the first packet's
// summary, "[+] Cannot decode packet …" for one that does not decode,
// "Tot Packets : N" after the run's packet number N, at every
// kCountReportInterval) and a packet that decoded goes to the check's
// follower; a partition's end prints "EOF", any other error an error
// notification. Once a batch is handled the tally goes to the run's
// figures, the follower publishes, and the batch is counted out of
// `inFlight`. The stop signals are blocked on it: their handler runs on
// the main thread.
class DecodingThread {
public:
  DecodingThread(DecodingShared &shared, InFlightBound &inFlight);
  DecodingThread(const DecodingThread &) = delete;
  DecodingThread &operator=(const DecodingThread &) = delete;
  ~DecodingThread() { finish(); }

  // Queues a batch already counted into the bound.
  void hand(MessageBatch &&batch);

  // Returns once every batch handed has been handled, its figures handed
  // over, and the thread ended.
  void finish();

private:
  void run();
  void handle(const MessageBatch &batch);
  void handlePacket(const rd_kafka_message_t &message, int64_t number,
                    int64_t receivedMs);

  DecodingShared &shared_;
  InFlightBound &inFlight_;
  RunFigures::Part &figures_;
  PartitionTally tally_;
  PacketDecoder decoder_;
  std::unique_ptr<PacketFollower> follower_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<MessageBatch> batches_;
  bool closing_ = false;
  std::thread thread_;
};
