#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kafka/ClientHandles.h"
#include "kafka/ErrorTally.h"
#include "run/RunFigures.h"

namespace {

// Writers each count their own two partitions in batches, as decoding
// threads do, while a reader takes snapshots: every snapshot holds whole
// batches (a writer's two partitions always stand alike), no figure ever
// goes back,
// and the last snapshot holds every packet, offset and error exactly.
TEST(RunFigures, SnapshotsTakenWhileThreadsWriteAddUp) {
  constexpr int kWriters = 4, kBatches = 2000, kPerBatch = 50;
  constexpr uint64_t kBytesEach = 10;
  ErrorTally errors;
  RunFigures figures(errors);
  std::atomic<int> writing{kWriters};

  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      RunFigures::Part &part = figures.newPart();
      PartitionTally tally;
      int64_t offset[2] = {0, 0};
      for (int b = 0; b < kBatches; ++b) {
        for (int i = 0; i < kPerBatch; ++i) {
          const int side = i % 2;
          // Partitions w and w + kWriters: each written by one thread.
          PartitionFigures &one = tally.at(w + side * kWriters);
          ++one.packets;
          one.bytes += kBytesEach;
          one.undecodable += i == 0 ? 1 : 0;
          if (one.firstOffset < 0) {
            one.firstOffset = offset[side];
          }
          one.lastOffset = offset[side]++;
        }
        figures.add(part, tally);
        figures.taken(kPerBatch, kPerBatch * kBytesEach);
        if (b % 500 == 0) {
          errors.note(RD_KAFKA_RESP_ERR__TRANSPORT, "broker down");
        }
      }
      --writing;
    });
  }

  int64_t lastPackets = 0, snapshots = 0;
  while (writing.load() > 0) {
    const RunSnapshot now = figures.snapshot();
    for (const auto &[partition, one] : now.partitions) {
      ASSERT_EQ(one.bytes, static_cast<uint64_t>(one.packets) * kBytesEach);
      if (partition < kWriters && now.partitions.count(partition + kWriters)) {
        ASSERT_EQ(one.packets, now.partitions.at(partition + kWriters).packets)
            << "a batch of writer " << partition << " half taken";
      }
    }
    ASSERT_GE(now.packets, lastPackets);
    lastPackets = now.packets;
    ++snapshots;
  }
  for (std::thread &writer : writers) {
    writer.join();
  }

  const RunSnapshot end = figures.snapshot();
  const int64_t perPartition = kBatches * kPerBatch / 2;
  EXPECT_EQ(end.packets, int64_t{kWriters} * kBatches * kPerBatch);
  EXPECT_EQ(end.flow.packets, end.packets);
  EXPECT_EQ(end.flow.bytes, static_cast<uint64_t>(end.packets) * kBytesEach);
  EXPECT_EQ(end.undecodable, int64_t{kWriters} * kBatches);
  EXPECT_EQ(end.errors, kWriters * kBatches / 500);
  ASSERT_EQ(end.partitions.size(), 2u * kWriters);
  for (const auto &[partition, one] : end.partitions) {
    EXPECT_EQ(one.packets, perPartition) << "partition " << partition;
    EXPECT_EQ(one.firstOffset, 0);
    EXPECT_EQ(one.lastOffset, perPartition - 1);
  }
  EXPECT_GT(snapshots, 0);
}

// Partitions assigned with nothing counted are in the figures; a commit
// that failed leaves the last position committed as it was.
TEST(RunFigures, AssignedCommittedAndEndsArePerPartition) {
  ErrorTally errors;
  RunFigures figures(errors);
  PartitionListPtr assigned(rd_kafka_topic_partition_list_new(2));
  rd_kafka_topic_partition_list_add(assigned.get(), "t", 0);
  rd_kafka_topic_partition_list_add(assigned.get(), "t", 1);
  figures.noteAssigned(*assigned);

  PartitionListPtr commits(rd_kafka_topic_partition_list_new(2));
  rd_kafka_topic_partition_list_add(commits.get(), "t", 0)->offset = 7;
  rd_kafka_topic_partition_t *failed =
      rd_kafka_topic_partition_list_add(commits.get(), "t", 1);
  failed->offset = 9;
  failed->err = RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT;
  figures.noteCommitted(*commits);
  figures.noteEndOffsets({{0, 12}, {1, 30}});

  const RunSnapshot now = figures.snapshot();
  ASSERT_EQ(now.partitions.size(), 2u);
  EXPECT_EQ(now.partitions.at(0).committed, 7);
  EXPECT_EQ(now.partitions.at(0).endOffset, 12);
  EXPECT_EQ(now.partitions.at(1).committed, -1);
  EXPECT_EQ(now.partitions.at(1).endOffset, 30);
  EXPECT_EQ(now.partitions.at(1).packets, 0);
  EXPECT_FALSE(now.sequence.has_value());
}

} // namespace
