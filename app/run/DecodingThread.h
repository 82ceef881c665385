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
#include "run/UndecodableLines.h"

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
  DecodingShared(RunFigures &runFigures, PacketCheck *packetCheck,
                 bool printEnds)
      : figures(runFigures), check(packetCheck), printPartitionEnds(printEnds) {
  }

  // Each on a cache line of its own: the number is taken once a batch by
  // every thread, the first packet's flag read at every packet.
  alignas(64) std::atomic<int64_t> numbered{0};
  alignas(64) FirstPacket first;
  UndecodableLines undecodable;
  RunFigures &figures;
  PacketCheck *check;
  // "EOF" is printed where the run stops at the end of the topic; a check
  // hears of the ends anyway.
  bool printPartitionEnds;
};

// A decoding thread: handles the batches handed to it in the order they
// came, so that the lines about each partition keep their order, while the
// polling thread goes on polling. Of a batch, a data message is counted in
// the thread's tally, then decoded as an S22 packet (the first packet's
// summary, "[+] Cannot decode packet …" for one that does not decode,
// "Tot Packets : N" after the run's packet number N, at every
// kCountReportInterval) and a packet that decoded goes to the check's
// follower; a partition's end prints "EOF" (where asked for) and goes to
// the follower, any other error prints an error notification. Once a batch is
// handled the tally goes to the run's figures, the follower publishes, and the
// batch is counted out of `inFlight`. The stop signals are blocked on it: their
// handler runs on the main thread.
class DecodingThread {
public:
  DecodingThread(DecodingShared &shared, InFlightBound &inFlight);
  DecodingThread(const DecodingThread &) = delete;
  DecodingThread &operator=(const DecodingThread &) = delete;
  ~DecodingThread() { finish(); }

  // Queues a batch already counted into the bound.
  void hand(MessageBatch &&batch);
  // Once every batch handed before has been handled, has the follower
  // publish whole (PacketFollower::publishWhole) as of `nowMs`, and returns
  // when it has.
  void publishWhole(int64_t nowMs);

  // Returns once every batch handed has been handled, its figures handed
  // over, and the thread ended.
  void finish();

private:
  // Packets of one partition in a row whose messages carry one timestamp
  // (or none) of one type, received at one time: their ages are counted at
  // once. A batch holds runs of one partition's messages, taken at one time
  // and, at high rates, written many to a millisecond.
  struct AgeRun {
    int32_t partition = -1;
    int64_t timestampMs = -1;
    rd_kafka_timestamp_type_t type = RD_KAFKA_TIMESTAMP_NOT_AVAILABLE;
    int64_t receivedMs = 0;
    int64_t packets = 0;
  };

  void run();
  void handle(const MessageBatch &batch);
  void handlePacket(const rd_kafka_message_t &message, int64_t number,
                    int64_t receivedMs);
  // Counts the age of a packet of `partition` stamped `timestampMs` (-1:
  // none) and received at `receivedMs`, in the run at hand or a new one.
  void countAge(int32_t partition, int64_t timestampMs,
                rd_kafka_timestamp_type_t type, int64_t receivedMs) {
    if (partition == ageRun_.partition && timestampMs == ageRun_.timestampMs &&
        type == ageRun_.type && receivedMs == ageRun_.receivedMs) {
      ++ageRun_.packets;
      return;
    }
    addAgeRun();
    ageRun_ = {partition, timestampMs, type, receivedMs, 1};
  }
  // The run at hand into the tally, and none at hand.
  void addAgeRun();

  DecodingShared &shared_;
  InFlightBound &inFlight_;
  RunFigures::Part &figures_;
  PartitionTally tally_;
  AgeRun ageRun_;
  PacketDecoder decoder_;
  std::unique_ptr<PacketFollower> follower_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<MessageBatch> batches_;
  bool closing_ = false;
  // Whole hand-overs asked for, and done.
  uint64_t wholeAsked_ = 0, wholeDone_ = 0;
  std::thread thread_;
};
