#include "kafka/EndOffsets.h"

#include <algorithm>
#include <memory>
#include <set>

#include "kafka/ClientHandles.h"

namespace {

using Deadline = std::chrono::steady_clock::time_point;

// The longest single wait for an answer: a further Ctrl-C cuts the waits
// short between two of them, since each call blocks for its whole timeout
// when no broker answers.
const std::chrono::milliseconds kSlice{250};

// The time left until `deadline`, at most one slice; 0 once it has passed.
int sliceMs(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(
      std::clamp<long long>(left.count(), 0, kSlice.count()));
}

// Calls ask(ms) in slices until it answers other than "timed out", the
// deadline passes or the run is interrupted.
template <typename Ask>
rd_kafka_resp_err_t askInSlices(Deadline deadline,
                                const Interruption &interruption, Ask ask) {
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR__TIMED_OUT;
  while (err == RD_KAFKA_RESP_ERR__TIMED_OUT && !interruption.happened()) {
    const int ms = sliceMs(deadline);
    if (ms == 0) {
      break;
    }
    err = ask(ms);
  }
  return err;
}

// The topic's partitions as the cluster lists them, with those the run
// knew of: a partition held stays listed where the cluster does not
// answer.
std::set<int32_t> topicPartitions(rd_kafka_t *rk,
                                  const PartitionPositions &positions,
                                  Deadline deadline,
                                  const Interruption &interruption) {
  std::set<int32_t> partitions;
  for (const auto &[partition, one] : positions.partitions()) {
    partitions.insert(partition);
  }
  const TopicPtr topic(
      rd_kafka_topic_new(rk, positions.topic().c_str(), nullptr));
  if (!topic) {
    return partitions;
  }
  const rd_kafka_metadata_t *answer = nullptr;
  // Asks for this topic alone; answer is set only on success.
  const rd_kafka_resp_err_t err =
      askInSlices(deadline, interruption, [&](int ms) {
        return rd_kafka_metadata(rk, 0, topic.get(), &answer, ms);
      });
  const MetadataPtr metadata(err == RD_KAFKA_RESP_ERR_NO_ERROR ? answer
                                                               : nullptr);
  if (metadata && metadata->topic_cnt == 1 &&
      metadata->topics[0].err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    const rd_kafka_metadata_topic_t &listed = metadata->topics[0];
    for (int i = 0; i < listed.partition_cnt; ++i) {
      partitions.insert(listed.partitions[i].id);
    }
  }
  return partitions;
}

PartitionListPtr partitionList(const std::string &topic,
                               const std::set<int32_t> &partitions,
                               int64_t offset) {
  PartitionListPtr list(
      rd_kafka_topic_partition_list_new(static_cast<int>(partitions.size())));
  for (const int32_t partition : partitions) {
    rd_kafka_topic_partition_list_add(list.get(), topic.c_str(), partition)
        ->offset = offset;
  }
  return list;
}

// The offset the cluster gave `partition` in `asked`, where the request as
// a whole and the partition's part of it succeeded; -1 otherwise.
int64_t answeredOffset(rd_kafka_resp_err_t err,
                       const rd_kafka_topic_partition_list_t &asked,
                       const std::string &topic, int32_t partition) {
  const rd_kafka_topic_partition_t *answer =
      rd_kafka_topic_partition_list_find(&asked, topic.c_str(), partition);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR || answer == nullptr ||
      answer->err != RD_KAFKA_RESP_ERR_NO_ERROR || answer->offset < 0) {
    return -1;
  }
  return answer->offset;
}

// Each partition's latest offset: one request to each leader, where asking
// them one by one waited, for each, for the fetch the leader was holding
// (up to fetch.wait.max.ms). The high watermark of the client's last fetch
// where the cluster did not answer.
std::map<int32_t, int64_t> endOffsets(rd_kafka_t *rk, const std::string &topic,
                                      const std::set<int32_t> &partitions,
                                      Deadline deadline,
                                      const Interruption &interruption) {
  PartitionListPtr asked =
      partitionList(topic, partitions, RD_KAFKA_OFFSET_END);
  const rd_kafka_resp_err_t err =
      askInSlices(deadline, interruption, [&](int ms) {
        return rd_kafka_offsets_for_times(rk, asked.get(), ms);
      });
  std::map<int32_t, int64_t> ends;
  for (const int32_t partition : partitions) {
    const int64_t end = answeredOffset(err, *asked, topic, partition);
    ends[partition] = end >= 0 ? end : knownEndOffset(rk, topic, partition);
  }
  return ends;
}

// The group's committed position in each partition, asked of its
// coordinator: what any member committed last, not only this one; -1
// where none is.
std::map<int32_t, int64_t> groupCommitted(rd_kafka_t *rk,
                                          const std::string &topic,
                                          const std::set<int32_t> &partitions,
                                          Deadline deadline,
                                          const Interruption &interruption) {
  PartitionListPtr asked =
      partitionList(topic, partitions, RD_KAFKA_OFFSET_INVALID);
  const rd_kafka_resp_err_t err =
      askInSlices(deadline, interruption, [&](int ms) {
        return rd_kafka_committed(rk, asked.get(), ms);
      });
  std::map<int32_t, int64_t> committed;
  for (const int32_t partition : partitions) {
    committed[partition] = answeredOffset(err, *asked, topic, partition);
  }
  return committed;
}

} // namespace

GroupPositions groupPositions(rd_kafka_t *rk,
                              const PartitionPositions &positions,
                              std::chrono::milliseconds timeout,
                              const Interruption &interruption) {
  GroupPositions found;
  if (positions.partitions().empty()) {
    return found; // never assigned anything: nothing to ask of whom
  }
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  const std::set<int32_t> partitions =
      topicPartitions(rk, positions, deadline, interruption);
  if (partitions.empty()) {
    return found;
  }
  found.ends =
      endOffsets(rk, positions.topic(), partitions, deadline, interruption);
  found.committed =
      groupCommitted(rk, positions.topic(), partitions, deadline, interruption);
  return found;
}

std::map<int32_t, int64_t>
knownEndOffsets(rd_kafka_t *rk, const PartitionPositions &positions) {
  std::map<int32_t, int64_t> ends;
  for (const auto &[partition, one] : positions.partitions()) {
    if (one.held) {
      ends[partition] = knownEndOffset(rk, positions.topic(), partition);
    }
  }
  return ends;
}

int32_t topicPartitionCount(rd_kafka_t *rk, const std::string &topic,
                            std::chrono::milliseconds timeout) {
  const std::unique_ptr<rd_kafka_topic_t, TopicRelease> handle(
      rd_kafka_topic_new(rk, topic.c_str(), nullptr));
  if (!handle) {
    return -1;
  }
  // Asks for this topic alone; answer is set only on success.
  const rd_kafka_metadata_t *answer = nullptr;
  const rd_kafka_resp_err_t err = rd_kafka_metadata(
      rk, 0, handle.get(), &answer, static_cast<int>(timeout.count()));
  const std::unique_ptr<const rd_kafka_metadata_t, MetadataRelease> metadata(
      err == RD_KAFKA_RESP_ERR_NO_ERROR ? answer : nullptr);
  if (!metadata || metadata->topic_cnt != 1 ||
      metadata->topics[0].err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return -1;
  }
  return metadata->topics[0].partition_cnt;
}

int64_t knownEndOffset(rd_kafka_t *rk, const std::string &topic,
                       int32_t partition) {
  int64_t low = -1, high = -1;
  if (rd_kafka_get_watermark_offsets(rk, topic.c_str(), partition, &low,
                                     &high) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return -1;
  }
  return high;
}
