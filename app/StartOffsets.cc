#include "StartOffsets.h"

#include "ClientHandles.h"

namespace {

// The partitions of `assigned` whose offset satisfies `pick`, with that
// offset.
template <typename Pick>
PartitionListPtr select(const rd_kafka_topic_partition_list_t &assigned,
                        Pick pick) {
  PartitionListPtr picked(rd_kafka_topic_partition_list_new(assigned.cnt));
  for (int i = 0; i < assigned.cnt; ++i) {
    const rd_kafka_topic_partition_t &one = assigned.elems[i];
    if (pick(one.offset)) {
      rd_kafka_topic_partition_list_add(picked.get(), one.topic, one.partition)
          ->offset = one.offset;
    }
  }
  return picked;
}

rd_kafka_topic_partition_t &find(rd_kafka_topic_partition_list_t &assigned,
                                 const rd_kafka_topic_partition_t &one) {
  return *rd_kafka_topic_partition_list_find(&assigned, one.topic,
                                             one.partition);
}

void applyCommitted(rd_kafka_t *rk, rd_kafka_topic_partition_list_t &assigned) {
  PartitionListPtr unset = select(assigned, [](int64_t offset) {
    return offset == RD_KAFKA_OFFSET_INVALID;
  });
  if (unset->cnt == 0) {
    return;
  }
  // Asks the group's coordinator; sets each offset to the committed one,
  // or to RD_KAFKA_OFFSET_INVALID where none is, and each err where that
  // partition's lookup failed. Fails as a whole on a timeout or with no
  // coordinator.
  if (rd_kafka_committed(rk, unset.get(), kStartLookupTimeoutMs) !=
      RD_KAFKA_RESP_ERR_NO_ERROR) {
    return;
  }
  for (int i = 0; i < unset->cnt; ++i) {
    const rd_kafka_topic_partition_t &found = unset->elems[i];
    if (found.err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      // With nothing committed the group starts at the beginning, as the
      // client's auto.offset.reset, which no extra property may change,
      // says.
      find(assigned, found).offset =
          found.offset >= 0 ? found.offset : RD_KAFKA_OFFSET_BEGINNING;
    }
  }
}

void applyEnds(rd_kafka_t *rk, rd_kafka_topic_partition_list_t &assigned) {
  PartitionListPtr ends = select(assigned, [](int64_t offset) {
    return offset == RD_KAFKA_OFFSET_BEGINNING || offset == RD_KAFKA_OFFSET_END;
  });
  if (ends->cnt == 0) {
    return;
  }
  // The ListOffsets request takes RD_KAFKA_OFFSET_BEGINNING (-2) and
  // RD_KAFKA_OFFSET_END (-1) as the times of a partition's first message
  // and of its end. Sets each offset to the one found, and each err where
  // that partition's lookup failed; fails as a whole on a timeout.
  if (rd_kafka_offsets_for_times(rk, ends.get(), kStartLookupTimeoutMs) !=
      RD_KAFKA_RESP_ERR_NO_ERROR) {
    return;
  }
  for (int i = 0; i < ends->cnt; ++i) {
    const rd_kafka_topic_partition_t &found = ends->elems[i];
    if (found.err == RD_KAFKA_RESP_ERR_NO_ERROR && found.offset >= 0) {
      find(assigned, found).offset = found.offset;
    }
  }
}

} // namespace

void resolveStartOffsets(rd_kafka_t *rk,
                         rd_kafka_topic_partition_list_t &assigned) {
  // NULL once the close is leaving the group: the assignment is not taken
  // then (followRebalance()), and nothing is fetched.
  if (rd_kafka_rebalance_protocol(rk) == nullptr) {
    return;
  }
  applyCommitted(rk, assigned);
  applyEnds(rk, assigned);
}
