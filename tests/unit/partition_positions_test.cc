#include <gtest/gtest.h>

#include "kafka/PartitionPositions.h"

namespace {

PartitionListPtr partitionsOf(std::initializer_list<int32_t> numbers) {
  PartitionListPtr list(rd_kafka_topic_partition_list_new(4));
  for (int32_t n : numbers) {
    rd_kafka_topic_partition_list_add(list.get(), "t", n);
  }
  return list;
}

rd_kafka_message_t message(int32_t partition, int64_t offset) {
  rd_kafka_message_t m{};
  m.partition = partition;
  m.offset = offset;
  return m;
}

std::vector<std::pair<int32_t, int64_t>>
offsets(const rd_kafka_topic_partition_list_t &list) {
  std::vector<std::pair<int32_t, int64_t>> out;
  for (int i = 0; i < list.cnt; ++i) {
    out.emplace_back(list.elems[i].partition, list.elems[i].offset);
  }
  return out;
}

TEST(PartitionPositions, CountsOnlyNewMessagesOfPartitionsHeld) {
  PartitionPositions positions;
  EXPECT_EQ(positions.assign(*partitionsOf({0, 1})), (std::set<int32_t>{0, 1}));
  EXPECT_TRUE(positions.count(message(0, 10)));
  EXPECT_TRUE(positions.count(message(0, 11)));
  EXPECT_FALSE(positions.count(message(0, 11))); // returned again
  EXPECT_FALSE(positions.count(message(2, 0)));  // never held
  EXPECT_EQ(offsets(*positions.toCommit()),
            (std::vector<std::pair<int32_t, int64_t>>{{0, 12}}));

  // Given up: what the client still returns for it is not counted, and
  // its position is committed no more.
  positions.revoke(*partitionsOf({0}));
  EXPECT_FALSE(positions.count(message(0, 12)));
  EXPECT_TRUE(offsets(*positions.toCommit()).empty());

  // Back again: a partition already seen starts afresh, and is no first.
  EXPECT_EQ(positions.assign(*partitionsOf({0, 1})), std::set<int32_t>{});
  EXPECT_TRUE(positions.count(message(0, 40)));
  EXPECT_TRUE(positions.count(message(1, 3)));
  EXPECT_EQ(offsets(*positions.toCommit(partitionsOf({1}).get())),
            (std::vector<std::pair<int32_t, int64_t>>{{1, 4}}));
  const auto &whole = positions.partitions().at(0);
  EXPECT_EQ(whole.firstOffset, 10);
  EXPECT_EQ(whole.lastOffset, 40);
  EXPECT_EQ(whole.packets, 3);
}

TEST(PartitionPositions, AllAtEndOnlyWhenEveryPartitionHeldReachedItsEnd) {
  PartitionPositions positions;
  EXPECT_FALSE(positions.allAtEnd()); // nothing held yet
  positions.assign(*partitionsOf({0, 1}));
  positions.noteEnd(0);
  EXPECT_FALSE(positions.allAtEnd());
  positions.noteEnd(1);
  EXPECT_TRUE(positions.allAtEnd());
  positions.count(message(1, 0)); // more came after the end
  EXPECT_FALSE(positions.allAtEnd());
  positions.noteEnd(1);
  positions.assign(*partitionsOf({2})); // assigned later: must reach its end
  EXPECT_FALSE(positions.allAtEnd());
  positions.noteEnd(2);
  EXPECT_TRUE(positions.allAtEnd());
  // Handed back after its end: more may have come meanwhile, so it must
  // reach its end again.
  positions.revoke(*partitionsOf({1}));
  EXPECT_TRUE(positions.allAtEnd());
  positions.assign(*partitionsOf({1}));
  EXPECT_FALSE(positions.allAtEnd());
  positions.noteEnd(1);
  EXPECT_TRUE(positions.allAtEnd());
}

} // namespace
