#include "kafka/EndOffsets.h"

#include <algorithm>

#include "kafka/ClientHandles.h"

namespace {

// The longest single wait for the partitions' ends.
const std::chrono::milliseconds kEndOffsetsSlice{250};

} // namespace

std::map<int32_t, int64_t> endOffsets(rd_kafka_t *rk,
                                      const PartitionPositions &positions,
                                      std::chrono::milliseconds timeout,
                                      const Interruption &interruption) {
  std::map<int32_t, int64_t> ends;
  if (positions.partitions().empty()) {
    return ends;
  }
  const char *topic = positions.topic().c_str();
  // Every partition asked at once, for its latest offset: one request to
  // each leader, where asking them one by one waited, for each, for the
  // fetch the leader was holding (up to fetch.wait.max.ms).
  PartitionListPtr asked(rd_kafka_topic_partition_list_new(
      static_cast<int>(positions.partitions().size())));
  for (const auto &[partition, one] : positions.partitions()) {
    rd_kafka_topic_partition_list_add(asked.get(), topic, partition)->offset =
        RD_KAFKA_OFFSET_END;
  }
  // Asked in slices of kEndOffsetsSlice, so that a further Ctrl-C cuts the
  // wait short: each call blocks for its whole timeout when no leader
  // answers.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR__TIMED_OUT;
  while (err == RD_KAFKA_RESP_ERR__TIMED_OUT && !interruption.happened()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    err = rd_kafka_offsets_for_times(
        rk, asked.get(),
        static_cast<int>(std::min(left, kEndOffsetsSlice).count()));
  }
  for (const auto &[partition, one] : positions.partitions()) {
    const rd_kafka_topic_partition_t *answer =
        rd_kafka_topic_partition_list_find(asked.get(), topic, partition);
    int64_t low = -1, high = -1;
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR && answer != nullptr &&
        answer->err == RD_KAFKA_RESP_ERR_NO_ERROR && answer->offset >= 0) {
      high = answer->offset;
    } else if (rd_kafka_get_watermark_offsets(rk, topic, partition, &low,
                                              &high) !=
               RD_KAFKA_RESP_ERR_NO_ERROR) {
      // The high watermark of the last fetch, where none came from the
      // cluster.
      high = -1;
    }
    ends[partition] = high;
  }
  return ends;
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
