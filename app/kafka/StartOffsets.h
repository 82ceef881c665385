// Where each assigned partition starts, as an offset the client can fetch
// from at once. librdkafka 2.0.2 takes a partition assigned with no offset
// through its committed position and, where there is none, through its
// offset reset, which waits 100 ms before it asks the broker; a partition
// assigned at the beginning or the end asks at once, but retries 500 ms
// later when the client does not know the partition's leader yet, as
// happens just after an assignment. Looked up here, in the rebalance
// callback, the offsets come in a few milliseconds.
#pragma once

#include <librdkafka/rdkafka.h>

// How long each of the two lookups may take. Where one fails or takes
// longer, the partitions it was for keep the position they had, and the
// client looks it up itself, as it would have without this.
const int kStartLookupTimeoutMs = 2000;

// Replaces, in `assigned`, every unset offset by the group's committed
// position or, where there is none, by the beginning (auto.offset.reset is
// earliest); then every beginning and end by the partition's first offset
// and the offset after its last message.
void resolveStartOffsets(rd_kafka_t *rk,
                         rd_kafka_topic_partition_list_t &assigned);
