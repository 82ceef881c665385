#include "run/BatchLoop.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "kafka/ClientEvents.h"
#include "kafka/ClientHandles.h"
#include "kafka/EndOffsets.h"
#include "process/ConsoleLines.h"

BatchLoop::BatchLoop(rd_kafka_t *rk, PartitionPositions &positions,
                     StopConditions &stop, ErrorTally &errors,
                     RunFigures &figures, PacketCheck *check,
                     IntervalCommits *commits, size_t decodingThreads,
                     bool printPartitionEnds)
    : rk_(rk), positions_(positions), stop_(stop), errors_(errors),
      figures_(figures), commits_(commits), countedPart_(figures.newPart()),
      wakeup_(rk), shared_(figures, check, printPartitionEnds), check_(check) {
  const size_t n = std::max<size_t>(decodingThreads, 1);
  for (size_t i = 0; i < n; ++i) {
    decoding_.push_back(std::make_unique<DecodingThread>(shared_, inFlight_));
  }
  parts_.resize(n);
}

BatchLoop::~BatchLoop() = default;

void BatchLoop::drain() { inFlight_.awaitNone(); }

void BatchLoop::publishWhole() {
  drain();
  if (check_ == nullptr) {
    return;
  }
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  for (const auto &thread : decoding_) {
    thread->publishWhole(nowMs);
  }
}

// Each partition's messages go to one thread, so that its lines keep their
// order; one thread takes the batch whole.
void BatchLoop::hand(MessageBatch &&batch) {
  inFlight_.enter(batch.size(), batch.bytes());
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
  if (topicAsked_.valid()) {
    topicAsked_.wait();
  }
  for (const auto &thread : decoding_) {
    thread->finish();
  }
  decoding_.clear();
  shared_.undecodable.finish();
}

// A batch holds runs of one partition's messages: the packets kept of each
// run are counted at once, as it ends.
void BatchLoop::sort(MessageBatch &batch) {
  PartitionTally::TakenRun run;
  int64_t packets = 0;
  uint64_t bytes = 0;
  auto countRun = [&] {
    counted_.countTaken(run);
    packets += run.packets;
    bytes += run.bytes;
  };
  batch.retain([&](const rd_kafka_message_t &message) {
    switch (message.err) {
    case RD_KAFKA_RESP_ERR_NO_ERROR:
      if (!stop_.roomForPacket() || !positions_.count(message)) {
        return false;
      }
      stop_.packetCounted();
      if (message.partition != run.partition) {
        countRun();
        run = {message.partition, message.offset, message.offset, 0, 0};
      }
      ++run.packets;
      run.bytes += message.len;
      run.lastOffset = message.offset;
      return true;
    case RD_KAFKA_RESP_ERR__PARTITION_EOF:
      positions_.noteEnd(message.partition);
      return true;
    default:
      errors_.note(message.err, rd_kafka_message_errstr(&message));
      return true;
    }
  });
  countRun();
  figures_.addTaken(countedPart_, counted_);
  figures_.taken(packets, bytes);
}

// Only what has been handled is committed: a position committed is one
// whose packets have been counted, decoded and checked.
void BatchLoop::commitAsItGoes() {
  if (commits_ == nullptr) {
    return;
  }
  commits_->collect();
  const Clock::time_point now = Clock::now();
  if (commits_->due(now)) {
    // A gate (the group's account) keeps what the check holds up to the
    // positions before they are committed.
    if (commits_->gate != nullptr) {
      publishWhole();
    } else {
      drain();
    }
    commits_->send(now);
  }
}

void BatchLoop::tickCheck() {
  const auto now = std::chrono::steady_clock::now();
  if (check_ == nullptr || now < ticked_ + kCheckTickMs) {
    return;
  }
  ticked_ = now;
  std::vector<int32_t> held;
  for (const auto &[partition, one] : positions_.partitions()) {
    if (one.held) {
      held.push_back(partition);
    }
  }
  if (held != held_) {
    held_ = held;
    check_->partitionsHeld(held);
    toAsk_ = true;
  }
  // How many partitions the topic has, asked once an assignment (the one
  // question at a time), on a thread of its own: the answer takes up to
  // kTopicPartitionsTimeout, and the client's calls are thread-safe.
  if (toAsk_ &&
      (!topicAsked_.valid() || topicAsked_.wait_for(std::chrono::seconds(0)) ==
                                   std::future_status::ready)) {
    toAsk_ = false;
    topicAsked_ = std::async(std::launch::async, [this, count = held_.size(),
                                                  topic = positions_.topic()] {
      check_->heldOfTopic(
          count, topicPartitionCount(rk_, topic, kTopicPartitionsTimeout));
    });
  }
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  for (const auto &thread : decoding_) {
    thread->hand(MessageBatch::tick(nowMs));
  }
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
    commitAsItGoes();
    tickCheck();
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
