#include "kafka/StartOffsets.h"

#include "kafka/ClientHandles.h"

namespace {

// Looks up, with `lookUp`, the offsets of those partitions of `assigned`
// whose offset `pick` selects, and sets each one found without an error to
// `use(found, had)`. `lookUp` takes a list of the partitions with their
// offsets and returns the call's error; where it fails, nothing changes.
template <typename Pick, typename LookUp, typename Use>
void lookUpOffsets(rd_kafka_topic_partition_list_t &assigned, Pick pick,
                   LookUp lookUp, Use use) {
  PartitionListPtr picked(rd_kafka_topic_partition_list_new(assigned.cnt));
  for (int i = 0; i < assigned.cnt; ++i) {
    const rd_kafka_topic_partition_t &one = assigned.elems[i];
    if (pick(one.offset)) {
      rd_kafka_topic_partition_list_add(picked.get(), one.topic, one.partition)
          ->offset = one.offset;
    }
  }
  if (picked->cnt == 0 || lookUp(picked.get()) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return;
  }
  for (int i = 0; i < picked->cnt; ++i) {
    const rd_kafka_topic_partition_t &found = picked->elems[i];
    rd_kafka_topic_partition_t *one = rd_kafka_topic_partition_list_find(
        &assigned, found.topic, found.partition);
    if (found.err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      one->offset = use(found.offset, one->offset);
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
  lookUpOffsets(
      assigned,
      [](int64_t offset) { return offset == RD_KAFKA_OFFSET_INVALID; },
      [rk](rd_kafka_topic_partition_list_t *unset) {
        // Asks the group's coordinator; sets each offset to the committed
        // one, or to RD_KAFKA_OFFSET_INVALID where none is, and each err
        // where that partition's lookup failed. Fails as a whole on a
        // timeout or with no coordinator.
        return rd_kafka_committed(rk, unset, kStartLookupTimeoutMs);
      },
      [](int64_t committed, int64_t) {
        // With nothing committed the group starts at the beginning, as the
        // client's auto.offset.reset, which no extra property may change,
        // says.
        return committed >= 0 ? committed : RD_KAFKA_OFFSET_BEGINNING;
      });
  lookUpOffsets(
      assigned,
      [](int64_t offset) {
        return offset == RD_KAFKA_OFFSET_BEGINNING ||
               offset == RD_KAFKA_OFFSET_END;
      },
      [rk](rd_kafka_topic_partition_list_t *ends) {
        // The ListOffsets request takes RD_KAFKA_OFFSET_BEGINNING (-2) and
        // RD_KAFKA_OFFSET_END (-1) as the times of a partition's first
        // message and of its end. Sets each offset to the one found, and
        // each err where that partition's lookup failed; fails as a whole
        // on a timeout.
        return rd_kafka_offsets_for_times(rk, ends, kStartLookupTimeoutMs);
      },
      [](int64_t found, int64_t had) { return found >= 0 ? found : had; });
}
