// The sequence check: each stream of counter values against the figures a
// reader of it would state, at the edges of one partition, and over every
// layout of a source on partitions, whatever order the partitions are read
// in.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "check/SequenceCheck.h"
#include "merge/ReportMerge.h"

std::ostream &operator<<(std::ostream &os, const SequenceFigures &f) {
  return os << "{" << f.packets << " packets, " << f.missing << " missing, "
            << f.duplicated << " duplicated, " << f.reordered << " reordered, "
            << f.restarts << " restarts, " << f.pending << " pending, "
            << f.late << " late, " << f.unseen << " unseen}";
}

namespace {

const uint64_t k32 = uint64_t{1} << 32;
const int64_t kRange = SequenceCheck::kReorderRange;

// One packet of source (7, 3), a millisecond after the one before.
void feed(SequenceCheck &check, const std::vector<int64_t> &values,
          int32_t partition = 0) {
  int64_t time = 1000;
  for (int64_t value : values) {
    check.note({7, 3, static_cast<int32_t>(static_cast<uint32_t>(value)),
                partition, time++});
  }
}

struct Stream {
  const char *name;
  uint64_t modulus;
  std::vector<int64_t> values;
  SequenceFigures expected; // packets, missing, duplicated, reordered, restarts
};

void PrintTo(const Stream &stream, std::ostream *os) { *os << stream.name; }

class SequenceCheckOnePartition : public testing::TestWithParam<Stream> {};

TEST_P(SequenceCheckOnePartition, FiguresAreWhatTheStreamShows) {
  const Stream &stream = GetParam();
  SequenceCheck check({SequenceKey::TelescopeAndSubType, stream.modulus});
  feed(check, stream.values);
  check.finish();
  EXPECT_EQ(check.totals(), stream.expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Edges, SequenceCheckOnePartition, testing::Values(
    Stream{"first_packet", k32, {41}, {1, 0, 0, 0, 0}},
    Stream{"a_gap_closed_out_of_order", k32, {0, 1, 3, 2, 4}, {5, 0, 0, 1, 0}},
    Stream{"a_gap_never_closed", k32, {0, 1, 4, 5}, {4, 2, 0, 0, 0}},
    Stream{"duplicate_of_the_highest", k32, {0, 1, 1, 2}, {4, 0, 1, 0, 0}},
    Stream{"duplicate_behind", k32, {0, 1, 2, 0}, {4, 0, 1, 0, 0}},
    Stream{"reordered_below_the_first", k32, {5, 6, 3}, {3, 1, 0, 1, 0}},
    // Back by the reorder range is a reorder; one more, a restart.
    Stream{"back_just_inside", k32, {2000, 2000 - kRange}, {2, kRange - 1, 0, 1, 0}},
    Stream{"back_just_outside", k32, {2000, 2000 - kRange - 1}, {2, 0, 0, 0, 1}},
    // Forward is never a restart, however far: the packets between are lost.
    Stream{"far_forward_is_a_loss", k32, {0, 1, 100001}, {3, 99999, 0, 0, 0}},
    Stream{"a_loss_then_a_value_from_before_it", k32, {0, 5000, 4999}, {3, 4998, 0, 1, 0}},
    Stream{"wraps_at_2_32", k32, {int64_t(k32) - 2, int64_t(k32) - 1, 0, 2}, {4, 1, 0, 0, 0}},
    Stream{"wraps_at_16384", 16384, {16382, 16383, 0, 1}, {4, 0, 0, 0, 0}},
    Stream{"reordered_across_the_wrap", 16384, {16383, 1, 0}, {3, 0, 0, 1, 0}},
    Stream{"small_modulus_restart", 16384, {5000, 904}, {2, 0, 0, 0, 1}},
    Stream{"small_modulus_forward_loss", 16384, {0, 8000}, {2, 7999, 0, 0, 0}},
    Stream{"restart_sums_both_stretches", k32, {5000, 5002, 10, 12}, {4, 2, 0, 0, 1}}),
    [](const testing::TestParamInfo<Stream> &info) { return info.param.name; });
// clang-format on

// A source written as a producer writes it, with its faults, spread over
// partitions, and the figures its packets show (the truth).
struct Layout {
  const char *name;
  uint64_t modulus;
  int values;       // counter values drawn
  int restartEvery; // 0: never
  int partitions;
  int chunk;     // packets to a partition in turn; 0: one by one
  double faults; // the chance of a drop, of a duplicate, of a reorder
  int packetsPerMs;
  uint64_t start = 0; // the first value
};

void PrintTo(const Layout &layout, std::ostream *os) { *os << layout.name; }

struct Written {
  uint32_t value;
  int stretch;
  int64_t index; // the value's place in its stretch
  int32_t partition;
  int64_t time;
};

std::vector<Written> write(const Layout &layout, SequenceFigures &truth) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> chance(0, 1);
  std::vector<Written> sent;
  struct Held {
    int due;
    Written packet;
  };
  std::vector<Held> held;
  int stretch = 0;
  int64_t index = 0;
  const auto release = [&](bool all, int drawn) {
    for (size_t i = 0; i < held.size();) {
      if (all || held[i].due <= drawn) {
        sent.push_back(held[i].packet);
        held.erase(held.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
  };
  for (int drawn = 0; drawn < layout.values; ++drawn) {
    if (layout.restartEvery != 0 && index == layout.restartEvery) {
      release(true, drawn);
      ++stretch;
      index = 0;
    }
    const Written packet{
        static_cast<uint32_t>((layout.start + static_cast<uint64_t>(index)) %
                              layout.modulus),
        stretch, index, 0, 0};
    ++index;
    const double draw = chance(rng);
    if (draw < layout.faults) {
      // dropped
    } else if (draw < 2 * layout.faults) {
      sent.push_back(packet);
      sent.push_back(packet);
    } else if (draw < 3 * layout.faults) {
      held.push_back({drawn + 1 + static_cast<int>(rng() % 3), packet});
    } else {
      sent.push_back(packet);
    }
    release(false, drawn);
  }
  release(true, layout.values);
  // Partitions and times by the order of sending.
  for (size_t n = 0; n < sent.size(); ++n) {
    const size_t turn =
        layout.chunk == 0 ? n : n / static_cast<size_t>(layout.chunk);
    sent[n].partition =
        static_cast<int32_t>(turn % static_cast<size_t>(layout.partitions));
    sent[n].time =
        1'700'000'000'000 + static_cast<int64_t>(n) / layout.packetsPerMs;
  }
  // The truth, stretch by stretch; reordered within each partition.
  truth = {};
  std::map<int, std::set<int64_t>> seen;
  std::map<std::pair<int, int32_t>, int64_t> highestInPartition;
  std::map<std::pair<int, int32_t>, std::set<int64_t>> seenInPartition;
  for (const Written &packet : sent) {
    ++truth.packets;
    seen[packet.stretch].insert(packet.index);
    const auto where = std::make_pair(packet.stretch, packet.partition);
    const bool fresh = seenInPartition[where].insert(packet.index).second;
    auto highest = highestInPartition.find(where);
    if (highest == highestInPartition.end()) {
      highestInPartition[where] = packet.index;
    } else if (packet.index < highest->second) {
      truth.reordered += fresh ? 1 : 0;
    } else {
      highest->second = packet.index;
    }
  }
  for (const auto &[number, indexes] : seen) {
    const auto distinct = static_cast<int64_t>(indexes.size());
    truth.missing += *indexes.rbegin() - *indexes.begin() + 1 - distinct;
  }
  truth.duplicated = truth.packets;
  for (const auto &[number, indexes] : seen) {
    truth.duplicated -= static_cast<int64_t>(indexes.size());
  }
  truth.restarts = static_cast<int64_t>(seen.size()) - 1;
  return sent;
}

// How the check is fed what was written: in the order of sending; each
// partition whole, the last first; or the partitions interleaved in pieces
// of random sizes, as a consumer's fetches bring them.
enum class Reading { AsSent, PartitionByPartition, Interleaved };

std::vector<Written> readAs(const std::vector<Written> &sent, Reading reading,
                            int partitions) {
  if (reading == Reading::AsSent) {
    return sent;
  }
  std::vector<std::vector<Written>> byPartition(
      static_cast<size_t>(partitions));
  for (const Written &packet : sent) {
    byPartition[static_cast<size_t>(packet.partition)].push_back(packet);
  }
  std::vector<Written> read;
  if (reading == Reading::PartitionByPartition) {
    for (auto it = byPartition.rbegin(); it != byPartition.rend(); ++it) {
      read.insert(read.end(), it->begin(), it->end());
    }
    return read;
  }
  std::mt19937 rng(5);
  std::vector<size_t> next(byPartition.size(), 0);
  while (read.size() < sent.size()) {
    const size_t p = rng() % byPartition.size();
    const size_t piece = 1 + rng() % 3000;
    for (size_t i = 0; i < piece && next[p] < byPartition[p].size(); ++i) {
      read.push_back(byPartition[p][next[p]++]);
    }
  }
  return read;
}

class SequenceCheckLayouts : public testing::TestWithParam<Layout> {};

TEST_P(SequenceCheckLayouts, FiguresAreTheTruthHoweverThePartitionsAreRead) {
  const Layout &layout = GetParam();
  SequenceFigures truth;
  const std::vector<Written> sent = write(layout, truth);
  ASSERT_GT(truth.packets, 0);
  // Partition by partition puts packets a whole partition apart in time,
  // which the check lines up as they come once that passes a minute.
  const int64_t span = sent.back().time - sent.front().time;
  for (Reading reading :
       {Reading::AsSent, Reading::PartitionByPartition, Reading::Interleaved}) {
    if (reading == Reading::PartitionByPartition &&
        span >= SequenceCheck::kLineUpDelayMs) {
      continue;
    }
    SequenceCheck check({SequenceKey::TelescopeAndSubType, layout.modulus});
    for (const Written &packet : readAs(sent, reading, layout.partitions)) {
      check.note({7, 3, static_cast<int32_t>(packet.value), packet.partition,
                  packet.time});
    }
    check.finish();
    EXPECT_EQ(check.totals(), truth) << "read " << static_cast<int>(reading);
  }
}

// Two members' reports merged: each member checks the packets of its
// offsets, and keeps the ranges of values it saw; the merge feeds a check
// again with every packet once. Read by two members side by side (each its
// partitions), or one after another where the second read again a fifth of
// what the first had (a member that lost its partitions uncommitted), the
// merged figures are those of one reader of it all: the truth.
TEST_P(SequenceCheckLayouts, TwoMembersReportsMergeIntoTheTruth) {
  const Layout &layout = GetParam();
  SequenceFigures truth;
  std::vector<Written> sent = write(layout, truth);
  // Each packet's offset: its place in its partition.
  std::map<int32_t, int64_t> next;
  std::vector<int64_t> offsets;
  for (const Written &packet : sent) {
    offsets.push_back(next[packet.partition]++);
  }
  const auto report = [&](auto reads) {
    SequenceCheck check({SequenceKey::TelescopeAndSubType, layout.modulus});
    for (size_t n = 0; n < sent.size(); ++n) {
      const Written &packet = sent[n];
      if (reads(packet.partition, offsets[n], next[packet.partition])) {
        check.note({7, 3, static_cast<int32_t>(packet.value), packet.partition,
                    packet.time, offsets[n]});
      }
    }
    check.finish();
    ReportedSequence reported{false, layout.modulus, {}};
    for (const SourceFigures &one : check.sources(/*withRanges=*/true)) {
      reported.sources.push_back(
          {one.telescopeId, one.subType, one.ranges, one.rangesCut});
    }
    return reported;
  };
  const std::pair<const char *, std::vector<ReportedSequence>> members[] = {
      {"side by side",
       {report([](int32_t p, int64_t, int64_t) { return p % 2 == 0; }),
        report([](int32_t p, int64_t, int64_t) { return p % 2 == 1; })}},
      {"one after another, a fifth read again",
       {report([](int32_t, int64_t o, int64_t n) { return o < n * 3 / 5; }),
        report([](int32_t, int64_t o, int64_t n) { return o >= n * 2 / 5; })}},
  };
  for (const auto &[how, reports] : members) {
    bool exact = true;
    const SequenceSummary merged = mergeSequences(reports, exact);
    EXPECT_EQ(merged.totals, truth) << how;
    EXPECT_TRUE(exact) << how;
  }
}

const uint64_t k14 = 16384;

// clang-format off
INSTANTIATE_TEST_SUITE_P(Spread, SequenceCheckLayouts, testing::Values(
    Layout{"one_partition", k32, 30000, 0, 1, 0, 0.01, 100},
    Layout{"chunks_of_5000_over_3", k32, 60000, 0, 3, 5000, 0.01, 100},
    Layout{"round_robin_over_3", k32, 30000, 0, 3, 0, 0.01, 100},
    Layout{"chunks_over_3_14_bit", k14, 60000, 0, 3, 5000, 0.01, 100},
    Layout{"round_robin_over_3_14_bit", k14, 60000, 0, 3, 0, 0.01, 100},
    Layout{"restarts_in_chunks", k32, 60000, 7000, 3, 5000, 0.01, 100},
    Layout{"restarts_in_chunks_14_bit", k14, 60000, 7000, 3, 5000, 0.01, 100},
    Layout{"restarts_round_robin_14_bit", k14, 40000, 7000, 3, 0, 0.01, 100},
    Layout{"wraps_at_2_32_in_chunks", k32, 30000, 0, 3, 2000, 0.01, 100, k32 - 10000},
    Layout{"small_chunks_over_6", k32, 40000, 0, 6, 40, 0.01, 100},
    // Without faults a range runs on for as long as a member reads it.
    Layout{"clean_chunks_over_3", k32, 30000, 0, 3, 5000, 0, 100},
    Layout{"clean_round_robin_over_3_14_bit", k14, 60000, 0, 3, 0, 0, 100},
    // Four minutes of timestamps: runs are lined up while the stream goes on.
    Layout{"minutes_round_robin", k32, 240000, 0, 3, 0, 0.005, 1},
    Layout{"minutes_with_restarts_in_chunks", k14, 240000, 6000, 3, 3000, 0.005, 1}),
    [](const testing::TestParamInfo<Layout> &info) { return info.param.name; });
// clang-format on

// As the decoding threads feed it: each partition through the follower of
// its thread, the threads running at once and handing over every 500
// packets. The figures are those of one reader of every partition.
TEST(SequenceCheck, FollowersOnThreadsOfTheirOwnAddUpToTheTruth) {
  const Layout layout{"threads", k14, 60000, 7000, 4, 3000, 0.01, 100};
  SequenceFigures truth;
  const std::vector<Written> sent = write(layout, truth);
  SequenceCheck check({SequenceKey::TelescopeAndSubType, layout.modulus});
  std::vector<std::thread> threads;
  for (int32_t thread = 0; thread < 2; ++thread) {
    threads.emplace_back([&check, &sent, thread] {
      std::unique_ptr<SequenceFollower> follower = check.follower();
      int handed = 0;
      for (const Written &packet : sent) {
        if (packet.partition % 2 != thread) {
          continue;
        }
        // Two sources: the same stream under two kinds.
        for (int32_t kind : {3, 4}) {
          follower->note({7, kind, static_cast<int32_t>(packet.value),
                          packet.partition, packet.time});
        }
        if (++handed % 500 == 0) {
          follower->publish(0);
        }
      }
      follower->finish();
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  check.finish();
  const std::vector<SourceFigures> sources = check.sources();
  ASSERT_EQ(sources.size(), 2u);
  for (const SourceFigures &one : sources) {
    EXPECT_EQ(one.figures, truth) << "kind " << one.subType;
  }
}

TEST(SequenceCheck, SourcesAreKeyedAndListedInOrderWithTheirLines) {
  SequenceCheck byKind({SequenceKey::TelescopeAndSubType, k32});
  SequenceCheck byTelescope({SequenceKey::Telescope, k32});
  // One telescope's counter shared by two kinds, interleaved.
  for (int32_t ssc = 0; ssc < 6; ++ssc) {
    for (SequenceCheck *check : {&byKind, &byTelescope}) {
      check->note({9, ssc % 2, ssc, 0, ssc});
      check->note({2, 0, ssc, 0, ssc});
    }
  }
  byKind.finish();
  byTelescope.finish();
  EXPECT_EQ(byKind.lines(),
            "Sequence TelescopeID 2 SubType 0: 6 packets, 0 missing, 0 "
            "duplicated, 0 reordered, 0 restarts, SSC 0..5\n"
            "Sequence TelescopeID 9 SubType 0: 3 packets, 2 missing, 0 "
            "duplicated, 0 reordered, 0 restarts, SSC 0..4\n"
            "Sequence TelescopeID 9 SubType 1: 3 packets, 2 missing, 0 "
            "duplicated, 0 reordered, 0 restarts, SSC 1..5\n"
            "Sequence totals: 3 sources, 12 packets, 4 missing, 0 "
            "duplicated, 0 reordered, 0 restarts, 0 untracked");
  EXPECT_EQ(byTelescope.lines(),
            "Sequence TelescopeID 2: 6 packets, 0 missing, 0 duplicated, 0 "
            "reordered, 0 restarts, SSC 0..5\n"
            "Sequence TelescopeID 9: 6 packets, 0 missing, 0 duplicated, 0 "
            "reordered, 0 restarts, SSC 0..5\n"
            "Sequence totals: 2 sources, 12 packets, 0 missing, 0 "
            "duplicated, 0 reordered, 0 restarts, 0 untracked");
}

TEST(SequenceCheck, ASourceBeyondItsBoundsIsNotCheckedNeverWrong) {
  // A run in partition 0, lined up and still open; then, in partition 1,
  // every packet starts a run of its own (a jump forward past the run
  // step), all at one time: none can be lined up before the end.
  SequenceCheck check({SequenceKey::TelescopeAndSubType, k32});
  check.note({7, 3, 0, 0, 0});
  const int64_t n = SequenceCheck::kMaxWaitingRuns + 10;
  for (int64_t i = 0; i < n; ++i) {
    check.note(
        {7, 3, static_cast<int32_t>(i * 2000 % (int64_t{1} << 31)), 1, 100000});
  }
  check.note({7, 3, 1, 0, 100001}); // the open run goes on, then ends
  check.note({8, 3, 0, 0, 1000});
  check.finish();
  const std::vector<SourceFigures> sources = check.sources();
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_FALSE(sources[0].checked);
  EXPECT_EQ(sources[0].figures.packets, n + 2);
  EXPECT_TRUE(sources[1].checked);
  EXPECT_EQ(check.untracked(), n + 2);
  EXPECT_EQ(check.totals(), (SequenceFigures{1, 0, 0, 0, 0}));
  EXPECT_EQ(check.lines(),
            "Sequence TelescopeID 7 SubType 3: " + std::to_string(n + 2) +
                " packets, not checked: beyond the check's bounds\n"
                "Sequence TelescopeID 8 SubType 3: 1 packets, 0 missing, 0 "
                "duplicated, 0 reordered, 0 restarts, SSC 0..0\n"
                "Sequence totals: 1 sources, 1 packets, 0 missing, 0 "
                "duplicated, 0 reordered, 0 restarts, " +
                std::to_string(n + 2) + " untracked");
}

// A source whose packets take more ranges than the check keeps says that
// its list was cut, and a merge of it says its figures are bounds; the
// source's own figures stay exact.
TEST(SequenceCheck, RangesPastTheirBoundAreCutAndAMergeSaysSo) {
  SequenceCheck check({SequenceKey::TelescopeAndSubType, k32});
  const int64_t n = SequenceCheck::kMaxSeenRanges + 10;
  // Jumps too far for a range's step: each packet a range of its own.
  for (int64_t i = 0; i < n; ++i) {
    check.note({7, 3, static_cast<int32_t>(i * 2000 % (int64_t{1} << 31)), 0,
                1000 + i / 100, i});
  }
  check.note({8, 3, 0, 0, 1000, n}); // another source, within the bound
  check.finish();
  const std::vector<SourceFigures> sources = check.sources(true);
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_TRUE(sources[0].rangesCut);
  EXPECT_EQ(sources[0].ranges.size(), SequenceCheck::kMaxSeenRanges);
  EXPECT_EQ(sources[0].figures.packets, n);
  EXPECT_FALSE(sources[1].rangesCut);
  EXPECT_EQ(sources[1].ranges,
            (std::vector<SeenRange>{{0, n, n, 0, 0, 1, 1000, 1000}}));

  ReportedSequence reported{false, k32, {}};
  for (const SourceFigures &one : sources) {
    reported.sources.push_back(
        {one.telescopeId, one.subType, one.ranges, one.rangesCut});
  }
  bool exact = true;
  mergeSequences({reported}, exact);
  EXPECT_FALSE(exact);
}

TEST(SequenceCheck, SourcesBeyondTheBoundAreUntracked) {
  SequenceCheck check({SequenceKey::Telescope, k32});
  for (int32_t telescope = 0; telescope < 4100; ++telescope) {
    check.note({telescope, 0, 0, 0, 0});
  }
  check.note({5000, 0, 1, 0, 0});
  check.note({1, 0, 1, 0, 0});
  check.finish();
  EXPECT_EQ(check.sources().size(), SequenceCheck::kMaxSources);
  EXPECT_EQ(check.untracked(), 5);
  EXPECT_EQ(check.totals().packets, 4097);
}

} // namespace

namespace {

// A live stream of one source, one packet a millisecond over partitions,
// read as a consumer does: every 100 ms each partition held is read to its
// end as far as it has been delivered (a partition may be delivered late),
// its end is told, and the follower publishes. The live figures never
// state more missing than the truth (or the excess shows as late), and
// within lateness + 4 s of the last packet they are the truth. What the
// member cannot see (a partition it does not hold, values before a
// partition's start, or after its stop) is unseen, never missing.
struct Live {
  const char *name;
  int partitions;
  int chunk; // packets to a partition in turn; 0: one by one
  double drop;
  std::vector<int64_t> delayMs; // how late each partition is delivered
  int64_t latenessMs = 5000;
  std::vector<int32_t> held = {}; // empty: every partition
  std::vector<int64_t> skip = {}; // packets of each before the start
  // Stopped mid-stream: the partitions read to different times, without
  // their ends told, or told but moved on by the stop.
  enum Stop { AtTheEnd, MidStream, EndsMoved } stop = AtTheEnd;
  bool lossSeen = true; // the member can see every loss
  bool late = false;    // some packets come behind the watermark
};

void PrintTo(const Live &live, std::ostream *os) { *os << live.name; }

class SequenceCheckLive : public testing::TestWithParam<Live> {};

TEST_P(SequenceCheckLive, NeverAboveTheTruthAndTheTruthSoonAfterTheEnd) {
  const Live &live = GetParam();
  const int64_t start = 1'700'000'000'000, packets = 30000;
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> chance(0, 1);
  struct Packet {
    uint32_t value;
    int64_t time, offset;
  };
  std::vector<std::vector<Packet>> partitions(
      static_cast<size_t>(live.partitions));
  int64_t lost = 0, highestSent = -1;
  for (int64_t n = 0; n < packets; ++n) {
    const bool dropped = chance(rng) < live.drop;
    if (dropped) {
      ++lost;
      continue;
    }
    const int64_t turn = live.chunk == 0 ? n : n / live.chunk;
    std::vector<Packet> &into = partitions[static_cast<size_t>(
        turn % static_cast<int64_t>(partitions.size()))];
    into.push_back({static_cast<uint32_t>(n), start + n,
                    static_cast<int64_t>(into.size())});
    highestSent = n;
  }
  lost -= packets - 1 - highestSent; // drops after the last sent are unseen
  std::vector<int32_t> held = live.held;
  if (held.empty()) {
    for (int32_t p = 0; p < live.partitions; ++p) {
      held.push_back(p);
    }
  }
  SequenceCheck check(
      {SequenceKey::TelescopeAndSubType, k32, true, live.latenessMs});
  check.partitionsHeld(held);
  check.heldOfTopic(held.size(), live.partitions);
  const std::unique_ptr<SequenceFollower> follower = check.follower();
  std::vector<size_t> next(partitions.size(), 0);
  for (int32_t p : held) {
    next[static_cast<size_t>(p)] =
        live.skip.empty() ? 0 : static_cast<size_t>(live.skip[p]);
  }
  // Reads each partition held as far as delivered by `now` (and `behind`
  // ms less for each partition after the first), then tells its end.
  std::set<uint32_t> valuesRead; // every value read
  const auto read = [&](int64_t now, int64_t behind, bool tellEnds) {
    for (int32_t p : held) {
      const std::vector<Packet> &in = partitions[static_cast<size_t>(p)];
      size_t &at = next[static_cast<size_t>(p)];
      const int64_t delivered = now - live.delayMs[p] - behind * p;
      while (at < in.size() && in[at].time <= delivered) {
        valuesRead.insert(in[at].value);
        follower->note({7, 3, static_cast<int32_t>(in[at].value), p,
                        in[at].time, in[at].offset, now});
        ++at;
      }
      if (tellEnds) {
        follower->partitionAtEnd(p, static_cast<int64_t>(at), now);
      }
    }
    follower->publish(now);
  };
  const int64_t lastDelivered =
      start + packets +
      *std::max_element(live.delayMs.begin(), live.delayMs.end());
  const int64_t bound = live.latenessMs + 4000;
  // Reading starts once the packets before each partition's start were
  // written.
  int64_t first = start;
  for (int32_t p : held) {
    const size_t skipped = next[static_cast<size_t>(p)];
    if (skipped > 0) {
      first = std::max(first, partitions[p][skipped - 1].time + 1);
    }
  }
  int64_t mostMissing = 0;
  std::map<int32_t, int64_t> endsAtStop;
  for (int64_t now = first; now <= lastDelivered + bound; now += 100) {
    if (live.stop != Live::AtTheEnd && now >= start + packets / 2) {
      read(now, 30, live.stop == Live::EndsMoved);
      for (int32_t p : held) {
        endsAtStop[p] = static_cast<int64_t>(next[static_cast<size_t>(p)]) + 1;
      }
      break;
    }
    read(now, 0, true);
    const SequenceFigures meanwhile = check.totals();
    mostMissing = std::max(mostMissing, meanwhile.missing);
    EXPECT_EQ(meanwhile.restarts, 0) << "at " << now - start << " ms";
  }
  const SequenceFigures settled = check.totals();
  follower->finish();
  check.finish(endsAtStop);
  const SequenceFigures final = check.totals();
  const int64_t truth = live.lossSeen ? lost : 0;
  EXPECT_EQ(final.missing, truth);
  EXPECT_EQ(final.pending, 0);
  EXPECT_EQ(final.restarts, 0);
  EXPECT_EQ(final.duplicated, 0);
  EXPECT_LE(mostMissing, truth + final.late);
  EXPECT_EQ(final.late > 0, live.late) << final.late << " late";
  if (live.stop == Live::AtTheEnd) {
    // Within the bound of the last packet, the live figures are final.
    EXPECT_EQ(settled.missing, final.missing);
    EXPECT_EQ(settled.pending, 0);
    EXPECT_EQ(settled.unseen, final.unseen);
  }
  if (!live.lossSeen) {
    EXPECT_GT(final.unseen, 0);
  }
  // Every gap among the values read is missing or unseen, none both.
  const int64_t gaps = static_cast<int64_t>(*valuesRead.rbegin()) -
                       *valuesRead.begin() + 1 -
                       static_cast<int64_t>(valuesRead.size());
  EXPECT_EQ(final.missing + final.unseen, gaps);
  if (live.late) {
    // Each packet of the late partition filled a gap counted as missing.
    EXPECT_EQ(final.late, mostMissing - truth);
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Streams, SequenceCheckLive, testing::Values(
    Live{"one_by_one_over_3", 3, 0, 0.002, {0, 0, 0}},
    Live{"chunks_of_100_over_6", 6, 100, 0.002, {0, 0, 0, 0, 0, 0}},
    Live{"one_partition_70_s_late_within_the_lateness", 3, 100, 0.002,
         {0, 70000, 0}, 90000},
    Live{"one_partition_70_s_late_beyond_the_lateness", 3, 100, 0.002,
         {0, 70000, 0}, 5000, {}, {}, Live::AtTheEnd, true, true},
    Live{"two_of_three_partitions_held", 3, 0, 0.002, {0, 0, 0}, 5000,
         {0, 1}, {}, Live::AtTheEnd, false},
    Live{"started_mid_stream_at_other_times", 3, 0, 0, {0, 0, 0}, 5000,
         {}, {4000, 4100, 4300}, Live::AtTheEnd, false},
    Live{"stopped_mid_stream", 3, 0, 0, {0, 0, 0}, 5000, {}, {},
         Live::MidStream, false},
    Live{"stopped_at_ends_that_moved_on", 3, 0, 0, {0, 0, 0}, 5000, {}, {},
         Live::EndsMoved, false}),
    [](const testing::TestParamInfo<Live> &info) { return info.param.name; });
// clang-format on

} // namespace
