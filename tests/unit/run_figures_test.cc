#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <tuple>
#include <utility>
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
}

} // namespace

namespace {

// Every age lands in a bucket that holds it, no wider than 1/16 of it, and
// a quantile is read back within 3.2 % (exact below 16 ms).
TEST(AgeHistogram, QuantilesComeBackWithinTheirBucket) {
  const int64_t ages[] = {0,
                          1,
                          15,
                          16,
                          17,
                          31,
                          32,
                          999,
                          1000,
                          30000,
                          65535,
                          65536,
                          3600000,
                          86400000,
                          int64_t{1} << 34,
                          (int64_t{1} << 35) - 1};
  for (const int64_t ms : ages) {
    const int bucket = AgeHistogram::bucketOf(ms);
    ASSERT_GE(bucket, 0);
    ASSERT_LT(bucket, AgeHistogram::kBuckets);
    EXPECT_LE(AgeHistogram::lowestOf(bucket), ms) << ms;
    EXPECT_GT(AgeHistogram::lowestOf(bucket) + AgeHistogram::widthOf(bucket),
              ms)
        << ms;
    EXPECT_LE(AgeHistogram::widthOf(bucket) * 16, std::max<int64_t>(ms, 16))
        << ms;
    AgeHistogram one;
    one.add(ms);
    EXPECT_NEAR(one.quantileMs(0.5), static_cast<double>(ms),
                std::max(0.5, 0.032 * static_cast<double>(ms)))
        << ms;
    EXPECT_EQ(one.oldestMs(), ms);
  }
  EXPECT_EQ(AgeHistogram::bucketOf(-5), 0);
  EXPECT_EQ(AgeHistogram::bucketOf(int64_t{1} << 40),
            AgeHistogram::kBuckets - 1);
}

// 1,000 packets 30 s old and 10 an hour old: the median is 30 s, the 99th
// percentile too, the oldest an hour; what came after an earlier state is
// told apart from it, and a cleared histogram is empty.
TEST(AgeHistogram, MedianPercentileOldestAndTheNewerPart) {
  AgeHistogram ages;
  for (int i = 0; i < 1000; ++i) {
    ages.add(30000 + i % 7);
  }
  const AgeHistogram earlier = ages;
  for (int i = 0; i < 10; ++i) {
    ages.add(3600000);
  }
  EXPECT_EQ(ages.count(), 1010);
  EXPECT_NEAR(ages.quantileMs(0.5), 30000, 500);
  EXPECT_NEAR(ages.quantileMs(0.99), 30000, 500);
  EXPECT_NEAR(ages.quantileMs(1.0), 3600000, 3600000 * 0.032);
  EXPECT_EQ(ages.oldestMs(), 3600000);
  const AgeHistogram newer = ages.since(earlier);
  EXPECT_EQ(newer.count(), 10);
  EXPECT_NEAR(newer.quantileMs(0.5), 3600000, 3600000 * 0.032);
  AgeHistogram both = earlier;
  both.add(newer);
  EXPECT_EQ(both.count(), ages.count());
  ages.clear();
  EXPECT_EQ(ages.count(), 0);
  EXPECT_EQ(ages.quantileMs(0.5), 0);
  EXPECT_EQ(ages.since(earlier).count(), 0);
}

// A run of packets of one age counted at once is the same as each counted
// on its own, ages below 0 as 0 among them.
TEST(AgeHistogram, ARunOfOneAgeIsItsPacketsOneByOne) {
  const struct {
    int64_t ms;
    int64_t packets;
  } runs[] = {{30000, 250}, {-5, 3}, {7, 1}, {3600000, 40}, {30000, 9}};
  AgeHistogram atOnce, oneByOne;
  for (const auto &run : runs) {
    atOnce.add(run.ms, run.packets);
    for (int64_t i = 0; i < run.packets; ++i) {
      oneByOne.add(run.ms);
    }
  }
  EXPECT_EQ(atOnce.count(), oneByOne.count());
  EXPECT_EQ(atOnce.sumMs(), oneByOne.sumMs());
  EXPECT_EQ(atOnce.oldestMs(), oneByOne.oldestMs());
  for (const double q : {0.0, 0.01, 0.5, 0.9, 0.99, 1.0}) {
    EXPECT_EQ(atOnce.quantileMs(q), oneByOne.quantileMs(q)) << q;
  }
  std::vector<std::pair<double, int64_t>> a, b;
  atOnce.forEachBucket([&](double ms, int64_t n) { a.emplace_back(ms, n); });
  oneByOne.forEachBucket([&](double ms, int64_t n) { b.emplace_back(ms, n); });
  EXPECT_EQ(a, b);
}

} // namespace

namespace {

// A partition's position is where it stands since it was last assigned:
// where it started, then after the last packet taken; assigned again (after
// another member read on), where it starts then, not where this run had
// been.
TEST(RunFigures, APositionIsThatOfTheLatestAssignment) {
  ErrorTally errors;
  RunFigures figures(errors);
  RunFigures::Part &taken = figures.newPart();
  PartitionListPtr assigned(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(assigned.get(), "t", 0)->offset = 100;
  figures.noteAssigned(*assigned);
  EXPECT_EQ(figures.snapshot().partitions.at(0).position, 100);

  PartitionTally tally;
  PartitionFigures &one = tally.at(0);
  one.packets = 5;
  one.firstOffset = 100;
  one.lastOffset = 104;
  figures.addTaken(taken, tally);
  EXPECT_EQ(figures.snapshot().partitions.at(0).position, 105);

  figures.noteRevoked(*assigned);
  assigned->elems[0].offset = 900; // another member read on meanwhile
  figures.noteAssigned(*assigned);
  const RunSnapshot now = figures.snapshot();
  EXPECT_EQ(now.partitions.at(0).position, 900);
  EXPECT_TRUE(now.partitions.at(0).held);
  // The lag behind an end is from there: 50 behind 950, none at or before
  // 900, unknown without an end or once the partition is given up.
  EXPECT_EQ(now.partitions.at(0).lagBehind(950), 50);
  EXPECT_EQ(now.partitions.at(0).lagBehind(900), 0);
  EXPECT_EQ(now.partitions.at(0).lagBehind(-1), -1);
  figures.noteRevoked(*assigned);
  EXPECT_EQ(figures.snapshot().partitions.at(0).lagBehind(950), -1);
  EXPECT_EQ(now.partitions.at(0).lastOffset, 104);
  EXPECT_EQ(now.assignments, 2);
  EXPECT_EQ(now.revocations, 1);
}

// Partition 0 of topic "t", held and given up as a test says, with the
// offsets first..last taken from it at once.
class OnePartition : public ::testing::Test {
protected:
  OnePartition() { rd_kafka_topic_partition_list_add(assigned.get(), "t", 0); }

  void take(int64_t first, int64_t last) {
    PartitionFigures &one = tally.at(0);
    one.packets = last - first + 1;
    one.firstOffset = first;
    one.lastOffset = last;
    figures.addTaken(taken, tally);
  }

  ErrorTally errors;
  RunFigures figures{errors};
  RunFigures::Part &taken = figures.newPart();
  PartitionListPtr assigned{rd_kafka_topic_partition_list_new(1)};
  PartitionTally tally;
};

// Each holding of a partition is one range of offsets counted, committed
// when the run committed past its last, and ended as the run gave the
// partition up: revoked, or lost to the group.
TEST_F(OnePartition, RangesFollowEachHolding) {
  const auto commit = [&](int64_t offset) {
    PartitionListPtr offsets(rd_kafka_topic_partition_list_new(1));
    rd_kafka_topic_partition_list_add(offsets.get(), "t", 0)->offset = offset;
    figures.noteCommitted(*offsets);
  };

  figures.noteAssigned(*assigned);
  take(0, 99);
  take(100, 149);
  commit(150);
  figures.noteRevoked(*assigned);
  figures.noteAssigned(*assigned);
  take(150, 199);
  commit(180); // behind the last counted: not committed
  figures.noteRevoked(*assigned, /*lost=*/true);
  // Given up with 180..199 uncommitted: another member reads them again.
  EXPECT_FALSE(figures.snapshot().everyPartitionCommitted());
  figures.noteAssigned(*assigned);
  take(120, 129); // another member had not committed: read again
  figures.noteGroupCommitted({{0, 130}, {1, 40}});
  EXPECT_FALSE(figures.snapshot().everyPartitionCommitted());
  commit(130);
  // Counted again here and committed: no member reads them after this run.
  EXPECT_TRUE(figures.snapshot().everyPartitionCommitted());

  const RunSnapshot now = figures.snapshot();
  const std::vector<CountedRange> &ranges = now.partitions.at(0).ranges;
  ASSERT_EQ(ranges.size(), 3u);
  const auto shown = [](const CountedRange &r) {
    return std::make_tuple(r.first, r.last, r.packets, r.committed(), r.end);
  };
  using End = CountedRange::End;
  EXPECT_EQ(shown(ranges[0]), std::make_tuple(0, 149, 150, true, End::Revoked));
  EXPECT_EQ(shown(ranges[1]), std::make_tuple(150, 199, 50, false, End::Lost));
  EXPECT_EQ(shown(ranges[2]), std::make_tuple(120, 129, 10, true, End::Held));
  EXPECT_EQ(now.partitions.at(0).groupCommitted, 130);
  // A partition the run never held is listed with the group's position.
  EXPECT_EQ(now.partitions.at(1).groupCommitted, 40);
  EXPECT_FALSE(now.partitions.at(1).held);
  EXPECT_TRUE(now.partitions.at(1).ranges.empty());
}

// Past the ranges a partition keeps, later holdings go into the last one:
// no packet is left out of them.
TEST_F(OnePartition, RangesPastTheirBoundGoIntoTheLast) {
  const auto hold = [&](int64_t first) {
    figures.noteAssigned(*assigned);
    take(first, first + 9);
    figures.noteRevoked(*assigned);
  };
  const int64_t holdings = static_cast<int64_t>(kMaxCountedRanges) + 5;
  for (int64_t i = 0; i < holdings; ++i) {
    hold(10 * i);
  }
  std::vector<CountedRange> ranges = figures.snapshot().partitions.at(0).ranges;
  ASSERT_EQ(ranges.size(), kMaxCountedRanges);
  EXPECT_EQ(ranges.back().first, 10 * (holdings - 6));
  EXPECT_EQ(ranges.back().last, 10 * holdings - 1);
  EXPECT_EQ(ranges.back().packets, 60);
  EXPECT_EQ(ranges.back().end, CountedRange::End::Revoked);
  // Read again from lower down: the last range reaches down to it.
  hold(100);
  ranges = figures.snapshot().partitions.at(0).ranges;
  ASSERT_EQ(ranges.size(), kMaxCountedRanges);
  EXPECT_EQ(ranges.back().first, 100);
  EXPECT_EQ(ranges.back().last, 10 * holdings - 1);
  EXPECT_EQ(ranges.back().packets, 70);
}

} // namespace
