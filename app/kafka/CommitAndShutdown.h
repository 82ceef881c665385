// When the group's position is saved, and how the consumer leaves the group:
// the positions of revoked partitions are committed before they are given
// up, every position reached is committed at Ctrl-C, and neither the final
// commit nor leaving the group waits longer than its bound, whatever the
// cluster does.
#pragma once

#include <chrono>
#include <string>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafkacpp.h>

#include "kafka/ClientHandles.h"
#include "process/RunFlag.h"

using Clock = std::chrono::steady_clock;

// How long a commit may wait for the group coordinator's answer.
const std::chrono::milliseconds kCommitTimeout{10000};
// How long leaving the group may take.
const std::chrono::milliseconds kCloseTimeout{10000};
// How long releasing the closed consumer's handle may take.
const std::chrono::milliseconds kReleaseTimeout{5000};

// Commits `offsets` and waits for the coordinator's answer until `deadline`
// at most, or until `interruption` happens. Each partition's outcome is
// left in its err field; each one not known to be committed is reported on
// standard error as "Failed to commit T[P:OFFSET]: REASON" ("interrupted"
// after a Ctrl-C). True when all were committed; an empty list is nothing
// to commit and succeeds.
bool commitUntil(rd_kafka_t *rk, rd_kafka_topic_partition_list_t &offsets,
                 Clock::time_point deadline,
                 const Interruption *interruption = nullptr);

// Marks every position of `offsets` as not committed, for `err`, and
// reports each as "Failed to commit T[P:OFFSET]: REASON". False.
bool failEveryPartition(rd_kafka_topic_partition_list_t &offsets,
                        rd_kafka_resp_err_t err, const std::string &reason);

// Reads the coordinator's answer to the commit of `offsets`: each partition
// is committed unless it carries an error of its own or the whole request
// failed. Each partition's outcome is left in its err field, and each one not
// committed reported as "Failed to commit T[P:OFFSET]: REASON". True when all
// were committed.
bool reportCommitAnswer(rd_kafka_topic_partition_list_t &offsets,
                        rd_kafka_event_t *answer);

// Reports on standard error, as "Failed to commit T[P:OFFSET]: …", each
// position of `offsets` that can no longer be committed because the group
// took its partition from this member (its session ended while it did not
// answer, and another member may read those messages again), and marks it
// so in its err field.
void reportLostPositions(rd_kafka_topic_partition_list_t &offsets);

// Acts on a rebalance as librdkafka asks, with the group's protocol: takes
// the assigned partitions, gives up the revoked ones, and after a failed
// rebalance drops the whole assignment. Failures go to standard error.
void followRebalance(rd_kafka_t *rk, rd_kafka_resp_err_t err,
                     const rd_kafka_topic_partition_list_t &partitions);

// Leaves the group within `timeout`, after the final commit: what is
// assigned is revoked (nothing printed on standard output, nothing
// committed again) and the consumer is closed. False, with "Failed to close
// consumer [NAME]: REASON" on standard error, when the close has not finished
// in time or `interruption` cut the wait short ("interrupted"); the handle must
// then not be destroyed, since its destruction would wait for the cluster.
bool closeWithin(rd_kafka_t *rk, std::chrono::milliseconds timeout,
                 const Interruption *interruption = nullptr);

// Releases a closed consumer, waiting at most `timeout` for librdkafka's
// threads to end. librdkafka 2.0.2 can wait for ever here after a commit
// for a topic deleted under it; then "Failed to close consumer [NAME]: …"
// goes to standard error and the handle is left to the end of the process.
void releaseWithin(RdKafka::KafkaConsumer *consumer,
                   std::chrono::milliseconds timeout);
