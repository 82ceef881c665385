#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "account/Account.h"
#include "account/AccountTopic.h"
#include "account/GroupMerge.h"
#include "check/SequenceCheck.h"

namespace {

TEST(AccountTopic, NamesAreTopicNamesOfTheirOwn) {
  const struct {
    const char *group, *want;
  } cases[] = {
      {"ops", "packet-consumer-account.ops"},
      {"S22.rate-check", "packet-consumer-account.S22.rate-check"},
      {"a b", "packet-consumer-account.a_20b"},
      {"a_b", "packet-consumer-account.a_5fb"},
      {"a/b:c", "packet-consumer-account.a_2fb_3ac"},
      {"", "packet-consumer-account."},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(accountTopicName(c.group), c.want) << c.group;
  }
  // Long ids are cut to Kafka's 249 characters, and still told apart.
  const std::string longA(300, 'a'), longB = std::string(299, 'a') + "b";
  const std::string a = accountTopicName(longA), b = accountTopicName(longB);
  EXPECT_EQ(a.size(), kMaxTopicName);
  EXPECT_EQ(b.size(), kMaxTopicName);
  EXPECT_NE(a, b);
  EXPECT_EQ(accountTopicName(std::string(240, '-')).size(), kMaxTopicName);
}

TEST(AccountTopic, ReplicasFollowTheCluster) {
  const struct {
    int brokers, replicas, minInsync;
  } cases[] = {{1, 1, 1}, {2, 2, 1}, {3, 3, 2}, {7, 3, 2}};
  for (const auto &c : cases) {
    const AccountTopicShape shape = accountTopicShape(c.brokers);
    EXPECT_EQ(shape.replicationFactor, c.replicas) << c.brokers;
    EXPECT_EQ(shape.minInsyncReplicas, c.minInsync) << c.brokers;
    EXPECT_EQ(shape.partitions, 1);
  }
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One source's counter 0..kValues-1, every 97th value dropped, written in
// chunks of 100 to kPartitions partitions, a millisecond apart, a minute
// ago.
constexpr int kValues = 6000, kPartitions = 4, kChunk = 100;
bool dropped(int value) { return value % 97 == 13; }
int partitionOf(int value) { return (value / kChunk) % kPartitions; }
int64_t truthMissing() {
  int64_t missing = 0;
  for (int v = 0; v < kValues; ++v) {
    missing += dropped(v) ? 1 : 0;
  }
  return missing;
}

// What one run read: its partitions, from value `from` up to (not
// including) `to`, and whether it read them to their ends; published in
// two accounts, halfway and at `to`.
struct Reading {
  std::set<int> partitions;
  int from = 0, to = kValues;
  bool atEnd = true;
  // How long ago it published; final: it has stopped; with the stream's
  // ends as the client last saw them at the stop.
  int64_t agoMs = 0;
  bool final = false;
  bool endsToldAtStop = false;
  // Partitions it stopped reading earlier: at this value.
  std::map<int, int> stoppedAt = {};
};

// The records of a reading's two accounts, through their values.
std::vector<Account> recordsOf(const Reading &reading, const std::string &run,
                               int64_t startMs) {
  SequenceCheck check(SequenceSettings{SequenceKey::TelescopeAndSubType,
                                       1ull << 32, true, 5000});
  check.keepForAccounts();
  const int64_t now = nowMs() - reading.agoMs;
  std::vector<int32_t> held(reading.partitions.begin(),
                            reading.partitions.end());
  check.partitionsHeld(held);
  check.heldOfTopic(held.size(), kPartitions);
  std::unique_ptr<SequenceFollower> follower = check.follower();
  std::vector<Account> records;
  int64_t number = 1;
  // Each partition's end, and where the run read it to.
  std::map<int, int64_t> offsets, readTo;
  auto publish = [&](bool last) {
    follower->publishWhole(now);
    Account account =
        accountOf(check.takeAccount(), "g", "S22", "member-" + run, run);
    account.publishedMs = now;
    account.intervalMs = 5000;
    account.latenessMs = 5000;
    account.final = last && reading.final;
    if (account.final && reading.endsToldAtStop) {
      tellEndsAtStop(account, {offsets.begin(), offsets.end()});
    }
    for (const std::string &value : accountValues(account, number)) {
      std::string problem;
      std::optional<Account> read = readAccount(value, &problem);
      EXPECT_TRUE(read) << problem;
      records.push_back(*read);
      ++number;
    }
  };
  const int half = (reading.from + reading.to) / 2;
  for (int v = 0; v < kValues; ++v) {
    const int p = partitionOf(v);
    if (dropped(v)) {
      continue;
    }
    const int64_t offset = offsets[p]++;
    const auto stopped = reading.stoppedAt.find(p);
    if (reading.partitions.count(p) == 0 || v < reading.from ||
        v >= reading.to ||
        (stopped != reading.stoppedAt.end() && v >= stopped->second)) {
      continue;
    }
    if (v == half) {
      publish(false);
    }
    follower->note({1, 1, v, p, startMs + v, offset, now});
    readTo[p] = offset + 1;
  }
  // Read to its end: to where the run stopped reading.
  for (int p : reading.partitions) {
    if (reading.atEnd) {
      follower->partitionAtEnd(p, readTo[p], now);
    }
  }
  publish(true);
  return records;
}

// The count of ranges ended since the last account, which makes an
// account overdue at its bound: every range the hand-over ended, the open
// ones aside, and none once the account is taken.
TEST(GroupAccount, TheRangesForTheNextAccountAreCountedAndTakenWithIt) {
  SequenceCheck check(SequenceSettings{SequenceKey::TelescopeAndSubType,
                                       1ull << 32, true, 5000});
  check.keepForAccounts();
  const std::vector<int32_t> held = {0, 1, 2, 3};
  check.partitionsHeld(held);
  check.heldOfTopic(held.size(), kPartitions);
  std::unique_ptr<SequenceFollower> follower = check.follower();
  const int64_t now = nowMs();
  std::map<int, int64_t> offsets;
  for (int v = 0; v < kValues; ++v) {
    if (!dropped(v)) {
      const int p = partitionOf(v);
      follower->note({1, 1, v, p, now - 60000 + v, offsets[p]++, now});
    }
  }
  follower->publishWhole(now);
  const size_t ended = check.rangesForAccount();
  size_t taken = 0;
  for (const CheckAccount::Source &source : check.takeAccount().sources) {
    taken += source.ranges.size();
  }
  // Each partition's range still open goes with the account too.
  EXPECT_GT(ended, 0u);
  EXPECT_LE(ended, taken);
  EXPECT_LE(taken, ended + kPartitions);
  EXPECT_EQ(check.rangesForAccount(), 0u);
}

struct GroupCase {
  const char *what;
  std::vector<Reading> readings;
  // The group's missing and packets (-1: not checked); pending above zero
  // or not.
  int64_t missing, packets;
  bool pending;
};

// The group's figures from its runs' records, the runs' records taken in
// turn, against the stream's truth.
TEST(GroupMerge, TheGroupsFiguresAreTheTruthOfWhatItsAccountsHold) {
  const int64_t truth = truthMissing(), sent = kValues - truth;
  // Values 0..2999 span the first 3 s; partitions 0 and 1 hold half.
  const GroupCase cases[] = {
      {"one member, every partition", {{{0, 1, 2, 3}}}, truth, sent, false},
      {"two members, half each", {{{0, 1}}, {{2, 3}}}, truth, sent, false},
      {"a partition read twice counts once",
       {{{0, 1}}, {{2, 3}}, {{1}, 3000, kValues}},
       truth,
       sent,
       false},
      {"a member not current holds its partitions' watermark back",
       {{{0, 1}, 0, 3000, true, 30000}, {{2, 3}}},
       -1,
       -1,
       true},
      {"a member that stopped is read whole up to its stop",
       {{{0, 1}, 0, kValues, true, 30000, true}, {{2, 3}}},
       truth,
       sent,
       false},
      // Partition 3 said it was at its end a while before the stop; the
      // stream went on, and what came after there is not lost.
      {"a member stopped mid-stream counts nothing after its stop",
       {{{0, 1, 2, 3}, 0, kValues, true, 0, true, true, {{3, 2000}}}},
       -1,
       -1,
       true},
      // Nothing is lined up while a partition was never heard of.
      {"a partition no one read holds the watermark back",
       {{{0, 1}}, {{2}}},
       0,
       -1,
       false},
  };
  const int64_t startMs = nowMs() - 60000;
  for (const GroupCase &c : cases) {
    std::vector<std::vector<Account>> runs;
    for (const Reading &reading : c.readings) {
      runs.push_back(
          recordsOf(reading, "run-" + std::to_string(runs.size()), startMs));
    }
    GroupMerge group("S22", false, 1ull << 32, 5000);
    for (size_t i = 0, fed = 1; fed > 0; ++i) {
      fed = 0;
      for (const std::vector<Account> &records : runs) {
        if (i < records.size()) {
          group.add(records[i]);
          ++fed;
        }
      }
    }
    const GroupFigures figures = group.figures(nowMs());
    const SequenceFigures &f = figures.sequence.totals;
    EXPECT_LE(f.missing, truth) << c.what;
    if (c.missing >= 0) {
      EXPECT_EQ(f.missing, c.missing) << c.what;
    }
    if (c.packets >= 0) {
      EXPECT_EQ(f.packets, c.packets) << c.what;
    }
    EXPECT_EQ(f.pending > 0, c.pending) << c.what << ": " << f.pending;
    EXPECT_EQ(f.unseen, 0) << c.what;
    EXPECT_EQ(f.duplicated, 0) << c.what;
    EXPECT_TRUE(figures.exact) << c.what;
  }
}

// Two sources take turns in one partition from its start, and the run's
// one publish comes in two records, one source in each: the second
// source's packets come first in the partition, but in the second record.
// Its lost value is missing, not taken for one that came before the run.
TEST(GroupMerge, APublishSplitOverRecordsCountsAsTheRunReadIt) {
  const int64_t now = nowMs(), startMs = now - 60000;
  constexpr int n = 1000;
  auto taking = [startMs](int first) {
    ReportedSequence::Source source{1, first, {}, false};
    for (int v = 0; v < n; ++v) {
      const int64_t offset = 2 * v + first;
      if (first == 0 && v == 1) {
        continue; // source 0 lost its value 1
      }
      source.ranges.push_back(SeenRange{0, offset, offset,
                                        static_cast<uint32_t>(v), 0, 1,
                                        startMs + offset, startMs + offset});
    }
    return source;
  };
  Account first;
  first.topic = "S22";
  first.run = "run";
  first.modulus = 1ull << 32;
  first.publishedMs = now;
  first.intervalMs = 5000;
  first.latenessMs = 5000;
  first.final = true;
  first.topicPartitions = 1;
  Account second = first;
  first.number = 1;
  first.complete = false;
  first.sources = {taking(1)};
  second.number = 2;
  second.sources = {taking(0)};
  PartitionClock clock;
  clock.started = true;
  clock.startMs = now - 1000;
  clock.newestMs = startMs + 2 * n - 1;
  clock.atEnd = true;
  clock.endOffset = clock.nextOffset = 2 * n;
  second.partitions = {{0, clock, -1}};
  GroupMerge group("S22", false, 1ull << 32, 5000);
  group.add(first);
  group.add(second);
  const SequenceFigures f = group.figures(now).sequence.totals;
  EXPECT_EQ(f.packets, 2 * n - 1);
  EXPECT_EQ(f.missing, 1);
  EXPECT_EQ(f.unseen, 0);
  EXPECT_EQ(f.pending, 0);
}

// A run's accounts as it published them, cut to each partition's first 200
// offsets: nine sources share one counter over four partitions, many packets
// of a millisecond, and every partition was read from its start. The
// group's figures are the truth of the ranges (every gap final), none
// unseen as if it may have come before the run.
TEST(GroupMerge, PartitionsReadFromTheirStartHaveNothingBeforeThem) {
  std::ifstream file(TEST_DATA_DIR "/account-shared-counter.jsonl");
  ASSERT_TRUE(file) << TEST_DATA_DIR "/account-shared-counter.jsonl";
  GroupMerge group("S22", false, 1ull << 32, 5000);
  int64_t publishedMs = 0;
  for (std::string line; std::getline(file, line);) {
    std::string problem;
    std::optional<Account> record = readAccount(line, &problem);
    ASSERT_TRUE(record) << problem;
    publishedMs = record->publishedMs;
    group.add(std::move(*record));
  }
  const SequenceFigures f = group.figures(publishedMs).sequence.totals;
  EXPECT_EQ(f.packets, 779);
  EXPECT_EQ(f.missing, 222061);
  EXPECT_EQ(f.unseen, 0);
  EXPECT_EQ(f.pending, 0);
}

TEST(Account, RecordsAreSplitReadBackOrRefused) {
  Account account;
  account.run = "r";
  account.topic = "S22";
  account.modulus = 1ull << 32;
  account.partitions = {{0, {}, 100}, {1, {}, -1}};
  account.partitions[1].clock.atEnd = true;
  account.partitions[1].clock.nextOffset = 77;
  for (int s = 0; s < 3; ++s) {
    ReportedSequence::Source source{1, s, {}, false};
    for (int i = 0; i < 10000; ++i) {
      source.ranges.push_back(SeenRange{s, i, i, static_cast<uint32_t>(i), 0, 1,
                                        1000 + i, 1000 + i});
    }
    account.sources.push_back(source);
  }
  // Every field at its widest, and times not known.
  account.sources[0].ranges[0] =
      SeenRange{std::numeric_limits<int32_t>::max(),
                std::numeric_limits<int64_t>::max() - 1,
                std::numeric_limits<int64_t>::max(),
                std::numeric_limits<uint32_t>::max(),
                std::numeric_limits<uint32_t>::max(),
                std::numeric_limits<int64_t>::max(),
                -1,
                std::numeric_limits<int64_t>::min()};
  account.sources[1].telescopeId = -5;
  const std::vector<std::string> values = accountValues(account, 7);
  ASSERT_EQ(values.size(), 3u);
  std::vector<SeenRange> ranges, want;
  for (const ReportedSequence::Source &source : account.sources) {
    want.insert(want.end(), source.ranges.begin(), source.ranges.end());
  }
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_LE(values[i].size(), kMaxAccountBytes);
    std::string problem;
    std::optional<Account> back = readAccount(values[i], &problem);
    ASSERT_TRUE(back) << problem;
    EXPECT_EQ(back->number, static_cast<int64_t>(7 + i));
    EXPECT_EQ(back->complete, i + 1 == values.size());
    EXPECT_EQ(back->partitions.size(), back->complete ? 2u : 0u);
    for (const ReportedSequence::Source &source : back->sources) {
      ranges.insert(ranges.end(), source.ranges.begin(), source.ranges.end());
    }
    if (back->complete) {
      EXPECT_EQ(back->partitions[0].committed, 100);
      EXPECT_EQ(back->partitions[1].clock.nextOffset, 77);
      EXPECT_TRUE(back->partitions[1].clock.atEnd);
    }
  }
  EXPECT_EQ(ranges, want);
  std::string problem;
  const std::optional<Account> second = readAccount(values[1], &problem);
  ASSERT_TRUE(second) << problem;
  EXPECT_EQ(second->sources[0].telescopeId, -5);

  const struct {
    const char *value, *problem;
  } refused[] = {
      {"not json", "not an account"},
      {R"({"format": "something else", "version": 1})",
       "not an account of packet-consumer"},
      {R"({"format": "packet-consumer-account", "version": 2})",
       "an account of version 2, this program reads version 1"},
      {R"({"format": "packet-consumer-account", "version": 1})",
       "not an account"},
  };
  for (const auto &r : refused) {
    std::string problem;
    EXPECT_FALSE(readAccount(r.value, &problem)) << r.value;
    EXPECT_NE(problem.find(r.problem), std::string::npos) << problem;
  }
  // A whole record whose one range is not eight numbers that fit.
  Account one;
  one.sources.push_back({1, 1, {SeenRange{0, 5, 5, 7, 0, 1, 10, 10}}, false});
  const std::string good = accountValues(one, 1).at(0);
  const std::string range = "[0,5,5,7,0,1,10,10]";
  ASSERT_NE(good.find(range), std::string::npos) << good;
  for (const char *bad :
       {"[0,5,5,7,0,1,10]", "[0,5,5,7,0,1,10,10,10]",
        "[0,5,5,4294967296,0,1,10,10]", "[2147483648,5,5,7,0,1,10,10]",
        "[0,5,5,7,0,1,10,\"x\"]"}) {
    std::string value = good, problem;
    value.replace(value.find(range), range.size(), bad);
    EXPECT_FALSE(readAccount(value, &problem)) << bad;
    EXPECT_EQ(problem.rfind("not an account: ", 0), 0u) << problem;
  }
}

} // namespace
