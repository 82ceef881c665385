#include "kafka/IntervalCommits.h"

#include <utility>

IntervalCommits::IntervalCommits(rd_kafka_t *rk, PartitionPositions &positions,
                                 Clock::duration interval,
                                 Clock::time_point start)
    : rk_(rk), positions_(positions), interval_(interval),
      next_(start + interval), answers_(rd_kafka_queue_new(rk)) {}

// An overdue gate makes a commit due even with no interval: what it keeps
// would otherwise grow until the stop.
bool IntervalCommits::due(Clock::time_point now) const {
  if (sent_ != nullptr || gated_ != nullptr) {
    return false;
  }
  const bool intervalPassed =
      interval_ > Clock::duration::zero() && now >= next_;
  return intervalPassed || (gate != nullptr && gate->overdue());
}

void IntervalCommits::send(Clock::time_point now) {
  next_ = now + interval_;
  PartitionListPtr offsets = positions_.toCommit();
  if (offsets->cnt == 0) {
    return;
  }
  if (gate != nullptr) {
    gate->prepare(*offsets);
    gated_ = std::move(offsets);
    return;
  }
  commit(std::move(offsets));
}

void IntervalCommits::commit(PartitionListPtr offsets) {
  // The answer comes as an OFFSET_COMMIT event on answers_; the call itself
  // fails only when the commit cannot be sent at all (no group, the handle
  // closing), which is reported as every position's failure.
  const rd_kafka_resp_err_t err = rd_kafka_commit_queue(
      rk_, offsets.get(), answers_.get(), nullptr, nullptr);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    failEveryPartition(*offsets, err, rd_kafka_err2str(err));
    if (afterCommit) {
      afterCommit(*offsets);
    }
    return;
  }
  sent_ = std::move(offsets);
}

void IntervalCommits::collect() {
  if (gated_ != nullptr) {
    const std::optional<bool> ready = gate->ready();
    if (ready && *ready) {
      commit(std::move(gated_));
    } else if (ready) {
      gated_.reset();
    }
  }
  if (sent_ == nullptr) {
    return;
  }
  // A wait of 0 ms: the answer is taken only if it is there.
  EventPtr answer(rd_kafka_queue_poll(answers_.get(), 0));
  if (!answer ||
      rd_kafka_event_type(answer.get()) != RD_KAFKA_EVENT_OFFSET_COMMIT) {
    return;
  }
  reportCommitAnswer(*sent_, answer.get());
  positions_.noteCommitted(*sent_);
  if (afterCommit) {
    afterCommit(*sent_);
  }
  sent_.reset();
}
