// When the group's position is saved, and how the consumer leaves the group:
// the positions of revoked partitions are committed before they are given
// up, every position reached is committed at Ctrl-C, and neither the final
// commit nor leaving the group waits longer than its bound, whatever the
// cluster does.
#pragma once

#include <chrono>
#include <optional>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafkacpp.h>

#include "ClientHandles.h"

using Clock = std::chrono::steady_clock;

// How long a commit may wait for the group coordinator's answer.
const std::chrono::milliseconds kCommitTimeout{10000};
// How long leaving the group may take.
const std::chrono::milliseconds kCloseTimeout{10000};
// How long releasing the closed consumer's handle may take.
const std::chrono::milliseconds kReleaseTimeout{5000};

// This member's positions on `partitions`: for each partition it has read
// from, the offset after the last message it received. Partitions it has not
// read from are left out.
PartitionListPtr
readPositions(rd_kafka_t *rk,
              const rd_kafka_topic_partition_list_t &partitions);

// The same for every partition assigned to this member now.
PartitionListPtr assignedPositions(rd_kafka_t *rk);

// Commits `offsets` and waits for the coordinator's answer until `deadline`
// at most. Each partition not known to be committed is reported on standard
// error as "Failed to commit T[P:OFFSET]: REASON". True when all were
// committed; an empty list is nothing to commit and succeeds.
bool commitUntil(rd_kafka_t *rk, const rd_kafka_topic_partition_list_t &offsets,
                 Clock::time_point deadline);

// Acts on a rebalance as librdkafka asks, with the group's protocol: takes
// the assigned partitions; gives up the revoked ones, after committing
// their positions when a commit deadline is given (a commit that has not
// completed by then is reported as failed); after a failed rebalance drops
// the whole assignment. Failures go to standard error.
void followRebalance(rd_kafka_t *rk, rd_kafka_resp_err_t err,
                     const rd_kafka_topic_partition_list_t &partitions,
                     std::optional<Clock::time_point> commitDeadline);

// Leaves the group within `timeout`, after the final commit: what is
// assigned is revoked (nothing printed on standard output, nothing
// committed again) and the consumer is closed. False, with "Failed to close
// consumer [NAME]: REASON" on standard error, when the close has not finished
// in time; the handle must then not be destroyed, since its destruction would
// wait for the cluster.
bool closeWithin(rd_kafka_t *rk, std::chrono::milliseconds timeout);

// Releases a closed consumer, waiting at most `timeout` for librdkafka's
// threads to end. librdkafka 2.0.2 can wait for ever here after a commit
// for a topic deleted under it; then "Failed to close consumer [NAME]: …"
// goes to standard error and the handle is left to the end of the process.
void releaseWithin(RdKafka::KafkaConsumer *consumer,
                   std::chrono::milliseconds timeout);
