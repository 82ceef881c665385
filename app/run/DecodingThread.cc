#include "run/DecodingThread.h"

#include <algorithm>
#include <string>
#include <utility>

#include <sched.h>

#include "avro/Exception.hh"
#include "kafka/ClientEvents.h"
#include "kafka/KafkaText.h"
#include "process/ConsoleLines.h"
#include "process/StopSignals.h"

size_t decodingThreadsHere() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) {
    return 1;
  }
  const size_t here = static_cast<size_t>(CPU_COUNT(&cpus));
  return here <= 2 ? 1 : std::min(here - 1, kMaxDecodingThreads);
}

DecodingThread::DecodingThread(DecodingShared &shared, InFlightBound &inFlight)
    : shared_(shared), inFlight_(inFlight), figures_(shared.figures.newPart()),
      follower_(shared.check != nullptr ? shared.check->newFollower()
                                        : nullptr) {
  const StopSignalsBlocked blocked;
  thread_ = std::thread([this] { run(); });
}

void DecodingThread::hand(MessageBatch &&batch) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batches_.push_back(std::move(batch));
  }
  changed_.notify_all();
}

void DecodingThread::publishWhole(int64_t nowMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  batches_.push_back(MessageBatch::tick(nowMs, /*whole=*/true));
  const uint64_t asked = ++wholeAsked_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return wholeDone_ >= asked || closing_; });
}

void DecodingThread::finish() {
  if (!thread_.joinable()) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  thread_.join();
  if (follower_ != nullptr) {
    follower_->finish();
  }
}

void DecodingThread::run() {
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
    handle(batch);
    // The figures and the check hear what the batch brought once a batch,
    // each under its lock.
    shared_.figures.add(figures_, tally_);
    if (follower_ != nullptr && batch.whole()) {
      follower_->publishWhole(batch.takenMs());
    } else if (follower_ != nullptr) {
      follower_->publish(batch.takenMs());
    }
    const size_t messages = batch.size();
    const size_t bytes = batch.bytes();
    batch.release();
    inFlight_.leave(messages, bytes);
    if (batch.whole()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++wholeDone_;
      }
      changed_.notify_all();
    }
  }
}

void DecodingThread::handle(const MessageBatch &batch) {
  // The batch's packets take the next numbers of the run, in order.
  int64_t number = shared_.numbered.fetch_add(batch.packets());
  for (const rd_kafka_message_t *message : batch) {
    switch (message->err) {
    case RD_KAFKA_RESP_ERR_NO_ERROR:
      handlePacket(*message, ++number, batch.takenMs());
      break;
    case RD_KAFKA_RESP_ERR__PARTITION_EOF:
      if (shared_.printPartitionEnds) {
        printLines("EOF");
      }
      if (follower_ != nullptr) {
        follower_->partitionAtEnd(message->partition, message->offset,
                                  batch.takenMs());
      }
      break;
    default:
      printErrorNotification(message->err);
      break;
    }
  }
  // The tally is whole once a batch, before it is handed over.
  addAgeRun();
}

void DecodingThread::addAgeRun() {
  if (ageRun_.packets == 0) {
    return;
  }
  PartitionFigures &counted = tally_.at(ageRun_.partition);
  if (ageRun_.timestampMs >= 0) {
    counted.age.add(ageRun_.receivedMs - ageRun_.timestampMs, ageRun_.packets);
    counted.timestampType = ageRun_.type;
  } else {
    counted.withoutTimestamp += ageRun_.packets;
  }
  ageRun_ = AgeRun{};
}

// One data message, numbered `number` of the run and received at
// `receivedMs`: its age counted first, then decoded as an S22 packet.
// A payload that does not decode is reported with its place and the loop
// goes on.
void DecodingThread::handlePacket(const rd_kafka_message_t &message,
                                  int64_t number, int64_t receivedMs) {
  // Its packet, bytes and offset were counted as it was taken; its age is
  // counted from the create or log-append time, -1 when it has none.
  rd_kafka_timestamp_type_t type;
  const int64_t timestampMs = rd_kafka_message_timestamp(&message, &type);
  countAge(message.partition, timestampMs, type, receivedMs);
  try {
    const S22::S22 &packet = decoder_.decode(
        static_cast<const uint8_t *>(message.payload), message.len);
    if (decoder_.bytesRead() < message.len) {
      PartitionFigures &counted = tally_.at(message.partition);
      ++counted.trailing;
      counted.trailingBytes += message.len - decoder_.bytesRead();
    }
    shared_.first.offer(packet);
    if (follower_ != nullptr) {
      follower_->note({packet.telescopeId, packet.subType, packet.ssc,
                       message.partition, timestampMs, message.offset,
                       receivedMs});
    }
  } catch (const avro::Exception &e) {
    ++tally_.at(message.partition).undecodable;
    shared_.undecodable.print("[+] Cannot decode packet " +
                              messagePosition(message) + ": " + e.what());
  }
  if (number % kCountReportInterval == 0) {
    printLines("Tot Packets : " + std::to_string(number));
  }
}
