/*
 * Checks the merging of consumption reports at two levels. The first test feeds offset ranges
 * straight to mergeRanges and compares its returned figures and its three output arguments with a
 * table. The second passes whole reports to mergeReports, which yields merged totals and
 * partitions, or no value and a message in problem.
 */
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "merge/ReportMerge.h"

namespace {

using Range = ReportedPartition::Range;

struct RangesCase {
  const char *what;
  // Each range is first offset, last offset (inclusive) and packets counted, which can be fewer
  // than the offsets spanned.
  std::vector<Range> ranges;
  // packets, unique, reread, gaps, first, last, exact
  std::tuple<int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, bool> want;
};

// One partition's ranges from every report, in any order, against what was
// counted once, more than once and not at all.
TEST(ReportMerge, RangesLineUpIntoUniqueRereadAndGaps) {
  const RangesCase cases[] = {
      {"one run", {{0, 999, 1000}}, {1000, 1000, 0, 0, 0, 999, true}},
      {"read again from the beginning",
       {{0, 999, 1000}, {0, 999, 1000}},
       {2000, 1000, 1000, 0, 0, 999, true}},
      {"started at the end after an early stop",
       {{700, 999, 300}, {0, 299, 300}},
       {600, 600, 0, 400, 0, 999, true}},
      {"a frozen member's range read on by another",
       {{400, 999, 600}, {0, 599, 600}},
       {1200, 1000, 200, 0, 0, 999, true}},
      {"within another",
       {{200, 299, 100}, {0, 999, 1000}},
       {1100, 1000, 100, 0, 0, 999, true}},
      {"held again, side by side",
       {{0, 99, 100}, {100, 199, 100}, {250, 299, 50}},
       {250, 250, 0, 50, 0, 299, true}},
      {"offsets without a message", {{0, 9, 8}}, {8, 8, 0, 0, 0, 9, false}},
  };
  for (const RangesCase &c : cases) {
    // Only the last case expects false: 8 packets across offsets 0 to 9 don't fill their range.
    bool exact = true;
    // Every case starts at offset 0, so a first left at -1 would fail.
    int64_t first = -1, last = -1;
    const MergedFigures f = mergeRanges(c.ranges, exact, first, last);
    EXPECT_EQ(std::make_tuple(f.packets, f.uniquePackets, f.rereadPackets,
                              f.gapOffsets, first, last, exact),
              c.want)
        << c.what;
  }
}

TEST(ReportMerge, ReportsOfOneTopicAddUpAndTheLatestGivesTheLag) {
  Report a{
      .path = "a.json",
      .topic = "S22",
      .end = "2026-12-25T10:00:00.000Z",
      .packets = 600,
      .partitions = {{0, {{0, 599, 600}}, false, 400}, {1, {}, false, 1000}},
      .sequence = {}};
  // On partition 0, offsets 400 to 599 overlap the other report, giving the 200 reread; partition
  // 1 has ranges only here. This end is a minute later, so its lags of 0 replace 400 and 1000.
  Report b{.path = "b.json",
           .topic = "S22",
           .end = "2026-12-25T10:01:00.000Z",
           .packets = 1600,
           .partitions = {{0, {{400, 999, 600}}, false, 0},
                          {1, {{0, 999, 1000}}, false, 0}},
           .sequence = {}};
  std::string problem;
  const std::optional<Merged> merged = mergeReports({a, b}, problem);
  ASSERT_TRUE(merged) << problem;
  EXPECT_EQ(merged->totals.packets, 2200);
  EXPECT_EQ(merged->totals.uniquePackets, 2000);
  EXPECT_EQ(merged->totals.rereadPackets, 200);
  EXPECT_EQ(merged->totals.gapOffsets, 0);
  ASSERT_EQ(merged->partitions.size(), 2u);
  EXPECT_EQ(merged->partitions[0].lag, 0);
  EXPECT_EQ(merged->partitions[1].lag, 0);
  EXPECT_TRUE(merged->exact);

  // The first report sets the topic, and the message names the differing one before it.
  b.topic = "other";
  EXPECT_FALSE(mergeReports({a, b}, problem));
  EXPECT_EQ(problem,
            "b.json is a report on topic \"other\", a.json on \"S22\"");
}

} // namespace
