#include "kafka/CommitAndShutdown.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kafka/KafkaText.h"
#include "process/ConsoleLines.h"

namespace {

// Each partition of a commit that did not succeed, with the reason.
void reportFailedCommit(rd_kafka_topic_partition_t &partition,
                        rd_kafka_resp_err_t err, const std::string &reason) {
  partition.err = err;
  printErrorLine(
      "Failed to commit " +
      position(partition.topic, partition.partition, partition.offset) + ": " +
      reason);
}

// How long one wait for an answer lasts before the deadline and Ctrl-C are
// looked at again.
const int kWaitSliceMs = 100;

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  return static_cast<int>(
      std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

void reportAssignmentError(const char *what, rd_kafka_resp_err_t err) {
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    printErrorLine(std::string("Failed to ") + what +
                   " partitions: " + rd_kafka_err2str(err));
  }
}

void reportAssignmentError(const char *what, rd_kafka_error_t *error) {
  if (error != nullptr) {
    printErrorLine(std::string("Failed to ") + what +
                   " partitions: " + rd_kafka_error_string(error));
    rd_kafka_error_destroy(error);
  }
}

} // namespace

bool failEveryPartition(rd_kafka_topic_partition_list_t &offsets,
                        rd_kafka_resp_err_t err, const std::string &reason) {
  for (int i = 0; i < offsets.cnt; ++i) {
    reportFailedCommit(offsets.elems[i], err, reason);
  }
  return false;
}

bool reportCommitAnswer(rd_kafka_topic_partition_list_t &offsets,
                        rd_kafka_event_t *answer) {
  const rd_kafka_resp_err_t requestErr = rd_kafka_event_error(answer);
  const rd_kafka_topic_partition_list_t *answered =
      rd_kafka_event_topic_partition_list(answer);
  bool all = true;
  for (int i = 0; i < offsets.cnt; ++i) {
    rd_kafka_topic_partition_t &asked = offsets.elems[i];
    rd_kafka_resp_err_t err = requestErr;
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR && answered != nullptr) {
      const rd_kafka_topic_partition_t *one =
          rd_kafka_topic_partition_list_find(answered, asked.topic,
                                             asked.partition);
      err = one != nullptr ? one->err : RD_KAFKA_RESP_ERR__UNKNOWN_PARTITION;
    }
    asked.err = err;
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      reportFailedCommit(asked, err, rd_kafka_err2str(err));
      all = false;
    }
  }
  return all;
}

void reportLostPositions(rd_kafka_topic_partition_list_t &offsets) {
  failEveryPartition(offsets, RD_KAFKA_RESP_ERR__ASSIGNMENT_LOST,
                     "the group gave the partition to another member before "
                     "it was committed (this member's session had ended)");
}

bool commitUntil(rd_kafka_t *rk, rd_kafka_topic_partition_list_t &offsets,
                 Clock::time_point deadline, const Interruption *interruption) {
  if (offsets.cnt == 0) {
    return true;
  }
  // The answer comes as an OFFSET_COMMIT event on a queue of our own, which
  // is waited on a little at a time, with the deadline and Ctrl-C in view: a
  // synchronous commit waits for as long as the coordinator keeps its
  // connection open without answering.
  QueuePtr answers(rd_kafka_queue_new(rk));
  const rd_kafka_resp_err_t err =
      rd_kafka_commit_queue(rk, &offsets, answers.get(), nullptr, nullptr);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return failEveryPartition(offsets, err, rd_kafka_err2str(err));
  }
  while (true) {
    if (interruption != nullptr && interruption->happened()) {
      return failEveryPartition(offsets, RD_KAFKA_RESP_ERR__INTR,
                                "interrupted");
    }
    const int left = millisecondsUntil(deadline);
    if (left == 0) {
      return failEveryPartition(offsets, RD_KAFKA_RESP_ERR__TIMED_OUT,
                                rd_kafka_err2str(RD_KAFKA_RESP_ERR__TIMED_OUT));
    }
    EventPtr answer(
        rd_kafka_queue_poll(answers.get(), std::min(left, kWaitSliceMs)));
    if (answer &&
        rd_kafka_event_type(answer.get()) == RD_KAFKA_EVENT_OFFSET_COMMIT) {
      return reportCommitAnswer(offsets, answer.get());
    }
  }
}

void followRebalance(rd_kafka_t *rk, rd_kafka_resp_err_t err,
                     const rd_kafka_topic_partition_list_t &partitions) {
  // The C calls take the list as non-const but do not change it.
  auto *list = const_cast<rd_kafka_topic_partition_list_t *>(&partitions);
  // NULL once the group's handler has stopped taking requests, which
  // happens while the close leaves the group after a rebalance during the
  // run: an assign then would wait for ever (librdkafka 2.0.2), and the
  // close drops the assignment by itself.
  const char *protocol = rd_kafka_rebalance_protocol(rk);
  if (protocol == nullptr) {
    return;
  }
  const bool cooperative = std::strcmp(protocol, "COOPERATIVE") == 0;
  if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
    if (cooperative) {
      reportAssignmentError("assign", rd_kafka_incremental_assign(rk, list));
    } else {
      reportAssignmentError("assign", rd_kafka_assign(rk, list));
    }
  } else if (err == RD_KAFKA_RESP_ERR__REVOKE_PARTITIONS) {
    if (cooperative) {
      reportAssignmentError("unassign",
                            rd_kafka_incremental_unassign(rk, list));
    } else {
      reportAssignmentError("unassign", rd_kafka_assign(rk, nullptr));
    }
  } else {
    // The group could not be joined: drop everything, as librdkafka asks.
    printErrorLine(std::string("Rebalance failed: ") + rd_kafka_err2str(err));
    reportAssignmentError("unassign", rd_kafka_assign(rk, nullptr));
  }
}

bool closeWithin(rd_kafka_t *rk, std::chrono::milliseconds timeout,
                 const Interruption *interruption) {
  const Clock::time_point deadline = Clock::now() + timeout;
  auto failed = [rk](const std::string &reason) {
    printErrorLine(std::string("Failed to close consumer [") +
                   rd_kafka_name(rk) + "]: " + reason);
    return false;
  };
  // The close runs in the background and hands its rebalance to this
  // queue, where it is followed without a report (the run's report is out)
  // and without a commit: the final commit has just saved these positions,
  // and nothing has been consumed since. (A commit that fails here, for a
  // deleted topic, also leaves librdkafka 2.0.2 unable to destroy the
  // handle.)
  QueuePtr events(rd_kafka_queue_new(rk));
  if (rd_kafka_error_t *error =
          rd_kafka_consumer_close_queue(rk, events.get())) {
    const std::string reason = rd_kafka_error_string(error);
    rd_kafka_error_destroy(error);
    return failed(reason);
  }
  // Each rebalance is followed on a thread of its own: after a rebalance
  // during the run, librdkafka 2.0.2 can leave the close's assign call
  // waiting for ever. The close is done once the consumer says so and every
  // such call has returned; one still waiting at the deadline keeps the
  // handle alive (the close failed), so it is never used after its release.
  std::vector<std::future<void>> following;
  auto allFollowed = [&following] {
    return std::all_of(following.begin(), following.end(),
                       [](const std::future<void> &f) {
                         return f.wait_for(std::chrono::seconds(0)) ==
                                std::future_status::ready;
                       });
  };
  while (!rd_kafka_consumer_closed(rk) || !allFollowed()) {
    if (interruption != nullptr && interruption->happened()) {
      return failed("interrupted");
    }
    const int left = millisecondsUntil(deadline);
    if (left == 0) {
      return failed(rd_kafka_err2str(RD_KAFKA_RESP_ERR__TIMED_OUT));
    }
    EventPtr event(
        rd_kafka_queue_poll(events.get(), std::min(left, kWaitSliceMs)));
    if (event && rd_kafka_event_type(event.get()) == RD_KAFKA_EVENT_REBALANCE) {
      auto followed = std::make_shared<std::promise<void>>();
      following.push_back(followed->get_future());
      std::thread([rk, followed, rebalance = std::move(event)] {
        followRebalance(rk, rd_kafka_event_error(rebalance.get()),
                        *rd_kafka_event_topic_partition_list(rebalance.get()));
        followed->set_value();
      }).detach();
    }
  }
  return true;
}

void releaseWithin(RdKafka::KafkaConsumer *consumer,
                   std::chrono::milliseconds timeout) {
  const std::string name = consumer->name();
  // The destruction runs on a thread of its own so that it can be waited
  // for with a bound; the promise outlives whichever side ends last.
  auto released = std::make_shared<std::promise<void>>();
  std::future<void> done = released->get_future();
  std::thread([consumer, released] {
    delete consumer;
    released->set_value();
  }).detach();
  if (done.wait_for(timeout) != std::future_status::ready) {
    printErrorLine(
        "Failed to close consumer [" + name +
        "]: its client threads did not end within " +
        std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
        " s");
  }
}
