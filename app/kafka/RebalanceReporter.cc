#include "kafka/RebalanceReporter.h"

#include "kafka/ClientHandles.h"
#include "kafka/CommitAndShutdown.h"
#include "kafka/KafkaText.h"
#include "kafka/StartOffsets.h"
#include "process/ConsoleLines.h"

namespace {

PartitionListPtr
toPartitionList(const std::vector<RdKafka::TopicPartition *> &partitions) {
  PartitionListPtr list(
      rd_kafka_topic_partition_list_new(static_cast<int>(partitions.size())));
  for (const RdKafka::TopicPartition *one : partitions) {
    rd_kafka_topic_partition_list_add(list.get(), one->topic().c_str(),
                                      one->partition())
        ->offset = one->offset();
  }
  return list;
}

// How long looking up the offsets of a time may take.
const int kOffsetsForTimesTimeoutMs = 10000;

} // namespace

void RebalanceReporter::startAt(rd_kafka_t *rk,
                                rd_kafka_topic_partition_list_t &assigned,
                                const std::set<int32_t> &firstTime) const {
  if (start_.kind == StartPosition::Stored) {
    return;
  }
  PartitionListPtr times(rd_kafka_topic_partition_list_new(assigned.cnt));
  for (int i = 0; i < assigned.cnt; ++i) {
    rd_kafka_topic_partition_t &one = assigned.elems[i];
    if (firstTime.count(one.partition) == 0) {
      continue; // back after a rebalance: it goes on where it was committed
    }
    switch (start_.kind) {
    case StartPosition::Beginning:
      one.offset = RD_KAFKA_OFFSET_BEGINNING;
      break;
    case StartPosition::End:
      one.offset = RD_KAFKA_OFFSET_END;
      break;
    default:
      rd_kafka_topic_partition_list_add(times.get(), one.topic, one.partition)
          ->offset = start_.unixMs;
      break;
    }
  }
  if (times->cnt == 0) {
    return;
  }
  // Each offset becomes that of the first message at or after the time, or
  // -1 where there is none yet: the partition's end.
  const std::string cannotFind =
      "Cannot find where --start @" + std::to_string(start_.unixMs) + " falls";
  const rd_kafka_resp_err_t err =
      rd_kafka_offsets_for_times(rk, times.get(), kOffsetsForTimesTimeoutMs);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    printErrorLine(cannotFind + ", starting at the stored positions: " +
                   rd_kafka_err2str(err));
    return;
  }
  for (int i = 0; i < times->cnt; ++i) {
    const rd_kafka_topic_partition_t &found = times->elems[i];
    rd_kafka_topic_partition_t *one = rd_kafka_topic_partition_list_find(
        &assigned, found.topic, found.partition);
    if (found.err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      printErrorLine(
          cannotFind + " in " +
          position(found.topic, found.partition, RD_KAFKA_OFFSET_INVALID) +
          ", starting at its stored position: " + rd_kafka_err2str(found.err));
    } else {
      one->offset = found.offset >= 0 ? found.offset : RD_KAFKA_OFFSET_END;
    }
  }
}

void RebalanceReporter::rebalance_cb(
    RdKafka::KafkaConsumer *consumer, RdKafka::ErrorCode err,
    std::vector<RdKafka::TopicPartition *> &partitions) {
  rd_kafka_t *rk = consumer->c_ptr();
  const PartitionListPtr list = toPartitionList(partitions);
  if (err == RdKafka::ERR__ASSIGN_PARTITIONS) {
    printLines("Got assigned: " + partitionList(partitions));
    startAt(rk, *list, positions_.assign(*list));
    resolveStartOffsets(rk, *list);
    if (afterAssignment) {
      afterAssignment(*list);
    }
  } else if (err == RdKafka::ERR__REVOKE_PARTITIONS) {
    if (beforeRevocation) {
      beforeRevocation();
    }
    printLines("Got revoked: " + partitionList(partitions));
    // Whoever gets these partitions next, this member included, starts
    // after the last message counted here. A failed commit is reported and
    // the rebalance goes on: the group would not wait for it. Partitions
    // already lost to another member cannot be committed: what was counted
    // there since the last commit is reported as such.
    const bool lost = rd_kafka_assignment_lost(rk) != 0;
    PartitionListPtr offsets = positions_.toCommit(list.get());
    if (lost) {
      reportLostPositions(*offsets);
    } else {
      commitUntil(rk, *offsets, Clock::now() + kCommitTimeout);
      positions_.noteCommitted(*offsets);
      if (afterCommit) {
        afterCommit(*offsets);
      }
    }
    positions_.revoke(*list);
    if (afterRevocation) {
      afterRevocation(*list, lost);
    }
  }
  followRebalance(rk, static_cast<rd_kafka_resp_err_t>(err), *list);
}
