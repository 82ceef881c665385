#include "BatchLoop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include "ClientHandles.h"
#include "ConsoleLines.h"
#include "KafkaText.h"
#include "StopConditions.h"
#include "avro/Exception.hh"

// What the decoding threads share: the packets' numbers, the first
// packet's summary, and the sequence check (each thread feeds it through a
// follower of its own).
struct SharedTally {
  std::atomic<int64_t> numbered{0};
  std::atomic<bool> firstShown{false};
  SequenceCheck *sequence = nullptr;
};

// What is in flight between the polling thread and the decoding threads,
// bounded as a whole: however the partitions fall on the threads, the
// polling thread waits only once all of them together hold
// kMaxMessagesInFlight messages or kMaxBytesInFlight bytes, so one thread
// that lags for a moment does not stop the polling while others are idle.
class InFlightBound {
public:
  // Waits while `messages` and `bytes` more would pass a bound (unless
  // nothing is in flight), then counts them in.
  void enter(size_t messages, size_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
      return messages_ == 0 || (messages_ + messages <= kMaxMessagesInFlight &&
                                bytes_ + bytes <= kMaxBytesInFlight);
    });
    messages_ += messages;
    bytes_ += bytes;
  }

  // Counts out what a decoding thread has handled.
  void leave(size_t messages, size_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_ -= messages;
      bytes_ -= bytes;
    }
    changed_.notify_all();
  }

  // Returns once everything counted in has been handled.
  void awaitNone() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return messages_ == 0; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Handed and not yet handled, the batches being handled included.
  size_t messages_ = 0;
  size_t bytes_ = 0;
};

namespace {

// The message's timestamp (create or log-append time), -1 when it has none.
int64_t timestampOf(const rd_kafka_message_t &message) {
  rd_kafka_timestamp_type_t type;
  return rd_kafka_message_timestamp(&message, &type);
}

void printFirstPacket(const S22::S22 &packet) {
  printLines(
      "Primo ricevuto\nPACKET:\n\tCRC Flag: " + std::to_string(packet.crcFlag) +
      "\n\tSubType: " + std::to_string(packet.subType) +
      "\n\tTelescopeID: " + std::to_string(packet.telescopeId) +
      "\n\tSSC: " + std::to_string(packet.ssc));
}

// One data message, numbered `number` of the run: counted first, then
// decoded as an S22 packet. A payload that does not decode is reported with
// its place and the loop goes on. A packet that decoded goes on to the
// sequence check's follower, if the run checks sequences.
void handlePacket(const rd_kafka_message_t &message, int64_t number,
                  PacketDecoder &decoder, PacketAccount &account,
                  SharedTally &shared, SequenceFollower *sequence) {
  ++account.count;
  try {
    const S22::S22 &packet = decoder.decode(
        static_cast<const uint8_t *>(message.payload), message.len);
    if (decoder.bytesRead() < message.len) {
      ++account.trailing;
      account.trailingBytes += message.len - decoder.bytesRead();
    }
    if (!shared.firstShown.load(std::memory_order_relaxed) &&
        !shared.firstShown.exchange(true)) {
      printFirstPacket(packet);
    }
    if (sequence != nullptr) {
      sequence->note({packet.telescopeId, packet.subType, packet.ssc,
                      message.partition, timestampOf(message)});
    }
  } catch (const avro::Exception &e) {
    ++account.undecodable;
    printLines("[+] Cannot decode packet " + messagePosition(message) + ": " +
               e.what());
  }
  if (number % kCountReportInterval == 0) {
    printLines("Tot Packets : " + std::to_string(number));
  }
}

void handleMessage(const rd_kafka_message_t &message, int64_t &number,
                   PacketDecoder &decoder, PacketAccount &account,
                   SharedTally &shared, SequenceFollower *sequence) {
  switch (message.err) {
  case RD_KAFKA_RESP_ERR_NO_ERROR:
    handlePacket(message, ++number, decoder, account, shared, sequence);
    break;
  case RD_KAFKA_RESP_ERR__PARTITION_EOF:
    printLines("EOF");
    break;
  default:
    printErrorNotification(message.err);
    break;
  }
}

} // namespace

// The messages of one consume call, released together, on whichever thread
// holds the batch last.
class MessageBatch {
public:
  MessageBatch() = default;
  MessageBatch(MessageBatch &&other) noexcept
      : messages_(std::move(other.messages_)), bytes_(other.bytes_) {
    other.messages_.clear();
    other.bytes_ = 0;
  }
  MessageBatch &operator=(MessageBatch &&other) noexcept {
    if (this != &other) {
      release();
      messages_ = std::move(other.messages_);
      bytes_ = other.bytes_;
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
  bool take(rd_kafka_queue_t *queue, int timeoutMs) {
    release();
    messages_.resize(kBatchSize);
    // Serves rebalances and error callbacks while it waits; returns the
    // number of messages put in the array, or -1 on error.
    ssize_t n =
        rd_kafka_consume_batch_queue(queue, timeoutMs, messages_.data(), 1);
    if (n == 1) {
      const ssize_t more = rd_kafka_consume_batch_queue(
          queue, 0, messages_.data() + 1, moreAfter(*messages_.front()));
      n = more < 0 ? n : n + more;
    }
    messages_.resize(n < 0 ? 0 : static_cast<size_t>(n));
    for (const rd_kafka_message_t *message : messages_) {
      bytes_ += message->len + kMessageOverhead;
    }
    return n >= 0;
  }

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
  // their order: the messages of one partition go to one part.
  void spreadOver(std::vector<MessageBatch> &parts) {
    for (rd_kafka_message_t *message : messages_) {
      MessageBatch &part =
          parts[static_cast<size_t>(std::max<int32_t>(message->partition, 0)) %
                parts.size()];
      part.messages_.push_back(message);
      part.bytes_ += message->len + kMessageOverhead;
    }
    messages_.clear();
    bytes_ = 0;
  }

  // The data messages, each a packet to be numbered.
  int64_t packets() const {
    return std::count_if(messages_.begin(), messages_.end(),
                         [](const rd_kafka_message_t *message) {
                           return message->err == RD_KAFKA_RESP_ERR_NO_ERROR;
                         });
  }

  bool empty() const { return messages_.empty(); }
  size_t size() const { return messages_.size(); }
  // The payload bytes, with kMessageOverhead for each message.
  size_t bytes() const { return bytes_; }
  // The payload bytes alone.
  size_t payloadBytes() const {
    return bytes_ - messages_.size() * kMessageOverhead;
  }
  auto begin() const { return messages_.begin(); }
  auto end() const { return messages_.end(); }

  void release() {
    for (rd_kafka_message_t *message : messages_) {
      rd_kafka_message_destroy(message);
    }
    messages_.clear();
    bytes_ = 0;
  }

private:
  // How many messages to take after `first`: a batch of large messages
  // fits in half the bytes in flight, so that the next one is handed while
  // the decoding threads work on it, not once they have finished it all.
  static size_t moreAfter(const rd_kafka_message_t &first) {
    const size_t fitting =
        kMaxBytesInFlight / 2 / (first.len + kMessageOverhead);
    return std::clamp<size_t>(fitting, 1, kBatchSize) - 1;
  }

  std::vector<rd_kafka_message_t *> messages_;
  size_t bytes_ = 0;
};

// A decoding thread: handles the batches handed to it in the order they
// came, so that the lines about each partition keep their order, while the
// main thread goes on polling, and counts each batch out of `inFlight` once
// handled. The stop signals are blocked on it: their handler runs on the
// main thread.
class DecodingThread {
public:
  DecodingThread(SharedTally &shared, InFlightBound &inFlight)
      : shared_(shared), inFlight_(inFlight),
        sequence_(shared.sequence != nullptr ? shared.sequence->follower()
                                             : nullptr) {
    sigset_t stops, previous;
    sigemptyset(&stops);
    for (int number : {SIGINT, SIGTERM, SIGHUP}) {
      sigaddset(&stops, number);
    }
    pthread_sigmask(SIG_BLOCK, &stops, &previous);
    thread_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  DecodingThread(const DecodingThread &) = delete;
  DecodingThread &operator=(const DecodingThread &) = delete;
  ~DecodingThread() { finish(); }

  // Queues a batch already counted into the bound.
  void hand(MessageBatch &&batch) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batches_.push_back(std::move(batch));
    }
    changed_.notify_all();
  }

  // What this thread has handled; complete once finish() has returned.
  const PacketAccount &account() const { return account_; }

  // Returns once every batch handed has been handled, and the thread ended.
  void finish() {
    if (!thread_.joinable()) {
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
    if (sequence_ != nullptr) {
      sequence_->finish();
    }
  }

private:
  void run() {
    while (true) {
      MessageBatch batch;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !batches_.empty() || closing_; });
        if (batches_.empty()) {
          return;
        }
        batch = std::move(batches_.front());
        batches_.pop_front();
      }
      // The batch's packets take the next numbers of the run, in order.
      int64_t number = shared_.numbered.fetch_add(batch.packets());
      for (const rd_kafka_message_t *message : batch) {
        handleMessage(*message, number, decoder_, account_, shared_,
                      sequence_.get());
      }
      // The check hears what the batch brought once a batch, under its
      // lock.
      if (sequence_ != nullptr) {
        sequence_->publish();
      }
      const size_t messages = batch.size();
      const size_t bytes = batch.bytes();
      batch.release();
      inFlight_.leave(messages, bytes);
    }
  }

  SharedTally &shared_;
  InFlightBound &inFlight_;
  PacketAccount account_;
  PacketDecoder decoder_;
  std::unique_ptr<SequenceFollower> sequence_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<MessageBatch> batches_;
  bool closing_ = false;
  std::thread thread_;
};

const S22::S22 &PacketDecoder::decode(const uint8_t *payload, size_t size) {
  in_.reset(payload, size);
  decoder_->init(in_);
  avro::decode(*decoder_, packet_);
  return packet_;
}

size_t decodingThreadsHere() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) {
    return 1;
  }
  const size_t here = static_cast<size_t>(CPU_COUNT(&cpus));
  return here <= 2 ? 1 : std::min(here - 1, kMaxDecodingThreads);
}

BatchLoop::BatchLoop(rd_kafka_t *rk, PartitionPositions &positions,
                     StopConditions &stop, ErrorTally &errors, FlowMeter &flow,
                     SequenceCheck *sequence, size_t decodingThreads)
    : rk_(rk), positions_(positions), stop_(stop), errors_(errors), flow_(flow),
      wakeup_(rk), shared_(std::make_unique<SharedTally>()),
      inFlight_(std::make_unique<InFlightBound>()) {
  const size_t n = std::max<size_t>(decodingThreads, 1);
  shared_->sequence = sequence;
  for (size_t i = 0; i < n; ++i) {
    decoding_.push_back(std::make_unique<DecodingThread>(*shared_, *inFlight_));
  }
  parts_.resize(n);
}

BatchLoop::~BatchLoop() = default;

void BatchLoop::drain() { inFlight_->awaitNone(); }

// Each partition's messages go to one thread, so that its lines keep their
// order; one thread takes the batch whole.
void BatchLoop::hand(MessageBatch &&batch) {
  inFlight_->enter(batch.size(), batch.bytes());
  if (decoding_.size() == 1) {
    decoding_.front()->hand(std::move(batch));
    return;
  }
  batch.spreadOver(parts_);
  for (size_t i = 0; i < parts_.size(); ++i) {
    if (!parts_[i].empty()) {
      decoding_[i]->hand(std::move(parts_[i]));
    }
  }
}

void BatchLoop::finish() {
  for (const auto &thread : decoding_) {
    thread->finish();
    const PacketAccount &part = thread->account();
    account_.count += part.count;
    account_.undecodable += part.undecodable;
    account_.trailing += part.trailing;
    account_.trailingBytes += part.trailingBytes;
  }
  decoding_.clear();
}

void BatchLoop::sort(MessageBatch &batch) {
  int64_t packets = 0;
  uint64_t bytes = 0;
  batch.retain([&](const rd_kafka_message_t &message) {
    switch (message.err) {
    case RD_KAFKA_RESP_ERR_NO_ERROR:
      if (!stop_.roomForPacket() || !positions_.count(message)) {
        return false;
      }
      stop_.packetCounted();
      ++packets;
      bytes += message.len;
      return true;
    case RD_KAFKA_RESP_ERR__PARTITION_EOF:
      positions_.noteEnd(message.partition);
      return true;
    default:
      errors_.note(message.err, rd_kafka_message_errstr(&message));
      return true;
    }
  });
  flow_.taken(packets, bytes);
}

// How long a run that had no partition assigned waits for a broker's
// answer to learn whether the cluster is there at all.
const std::chrono::milliseconds kClusterQuestionTimeout{2000};

std::optional<StopConditions::Reason> BatchLoop::run(const RunFlag &run) {
  // The consumer's queue, to which subscribe() forwarded the client's own
  // events; released before the consumer is.
  QueuePtr queue(rd_kafka_queue_get_consumer(rk_));
  std::optional<StopConditions::Reason> stopped;
  while (run.running() && standardOutputFailure().empty()) {
    stopped = stop_.reached(positions_, errors_);
    if (stopped) {
      if (stopped->kind == "no-partition") {
        StopConditions::askCluster(rk_, *stopped, kClusterQuestionTimeout);
      }
      break;
    }
    MessageBatch batch;
    const int waitMs = stop_.waitMs(kPollTimeoutMs);
    if (!batch.take(queue.get(), waitMs)) {
      const rd_kafka_resp_err_t err = rd_kafka_last_error();
      notifyError(errors_, err, rd_kafka_err2str(err));
      continue;
    }
    if (batch.empty()) {
      // A wait that the duration's end cut short is no wait for nothing.
      if (run.running() && waitMs == kPollTimeoutMs) {
        printLines("NO MESSAGE");
      }
      continue;
    }
    // The queue is read just after the batch was taken from it.
    wakeup_.noteTaken(rd_kafka_queue_length(queue.get()), batch.size(),
                      batch.payloadBytes());
    sort(batch);
    if (!batch.empty()) {
      hand(std::move(batch));
    }
  }
  finish();
  return stopped;
}
