// What the reports say of a run's figures, without a broker: the status
// line's rate over its interval, and the JSON report's flow and errors.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "config/ConsumerConfigurator.h"
#include "report/JsonReport.h"
#include "report/RunOutcome.h"
#include "report/StatusLine.h"

namespace {

// Figures that counted `packets` packets of `bytes` payload bytes in all,
// on partition 0.
ReportSnapshot counted(int64_t packets, uint64_t bytes) {
  ReportSnapshot figures;
  figures.packets = packets;
  figures.partitions[0].packets = packets;
  figures.partitions[0].bytes = bytes;
  return figures;
}

// The rate is the interval's, from the figures one interval apart: a stream
// that stalled shows 0 however much came before.
TEST(StatusLine, TheRateIsTheIntervalsAndAStalledStreamShowsZero) {
  struct Case {
    int64_t before, now;
    uint64_t bytesBefore, bytesNow;
    double interval;
    const char *rate;
  } cases[] = {
      {0, 0, 0, 0, 1.0, "0 packets/s, 0.00 MB/s"},
      {0, 5000, 0, 10'000'000, 2.0, "2500 packets/s, 5.00 MB/s"},
      {1'000'000, 1'000'000, 2'000'000'000, 2'000'000'000, 1.0,
       "0 packets/s, 0.00 MB/s"},
      {1'000'000, 1'000'500, 2'000'000'000, 2'000'100'000, 0.5,
       "1000 packets/s, 0.20 MB/s"},
  };
  for (const Case &c : cases) {
    const std::string line =
        StatusLine::text(counted(c.now, c.bytesNow),
                         counted(c.before, c.bytesBefore), 10, c.interval, 7);
    EXPECT_NE(
        line.find(std::to_string(c.now) + " packets, " + c.rate + ", lag 7"),
        std::string::npos)
        << line;
  }
}

// Calls `use` with the facts of a run that Ctrl-C stopped with `figures`.
template <typename Use>
auto withFacts(const ReportSnapshot &figures, const Use &use) {
  const ConsumerConfigurator configurator;
  const RunOutcome outcome = runOutcome(
      RunEnd{std::nullopt, StopSignalName{"ctrl-c", "Ctrl-C"}, true, ""},
      figures, FailOn{});
  const auto now = std::chrono::system_clock::now();
  const RunFacts facts{.configurator = configurator,
                       .start = now,
                       .end = now,
                       .elapsedSeconds = "1",
                       .packets = std::to_string(figures.packets),
                       .packetsPerSecond = "1",
                       .figures = figures,
                       .outcome = outcome};
  return use(facts);
}

// The errors, the partitions held and the check's totals, each from its own
// figure.
TEST(StatusLine, TellsErrorsPartitionsAndTheChecksTotals) {
  ReportSnapshot now = counted(10, 100), before = counted(0, 0);
  now.errors = 3;
  now.partitions[1].held = true;
  now.partitions[2].held = true;
  now.partitions[3].held = false;
  now.sequence = SequenceSummary{};
  now.sequence->totals = {10, 5, 1, 2, 4};
  now.sequence->totals.pending = 6;
  now.sequence->totals.late = 7;
  now.sequence->totals.unseen = 8;
  const std::string line = StatusLine::text(now, before, 10, 1, -1);
  EXPECT_NE(line.find("lag -, partitions 2, errors 3, age -, missing 5, "
                      "pending 6, late 7, unseen 8, "
                      "duplicated 1, reordered 2, restarts 4"),
            std::string::npos)
      << line;
}

nlohmann::json reportOf(const ReportSnapshot &figures) {
  return withFacts(figures, [](const RunFacts &facts) {
    return nlohmann::json::parse(reportJson(facts));
  });
}

// errors.count counts the notifications, each reason once with its own
// count.
TEST(JsonReport, ErrorsCountNotificationsNotReasons) {
  ReportSnapshot figures = counted(0, 0);
  figures.errorsByText = {{"Broker: Not coordinator", 3},
                          {"Local: Broker transport failure", 2}};
  figures.errors = 5;
  const nlohmann::json errors = reportOf(figures)["errors"];
  EXPECT_EQ(errors["count"], 5);
  ASSERT_EQ(errors["reasons"].size(), 2u);
  EXPECT_EQ(errors["reasons"][0]["count"], 3);
  EXPECT_EQ(errors["reasons"][1]["count"], 2);
}

// The flow's rates are over the time from the first packet taken to the
// last: megabytes of 10^6 bytes; none (null) for a flow of no time.
TEST(JsonReport, TheFlowsMegabytesAreBytesOverAMillionOverItsSeconds) {
  struct Case {
    int64_t packets;
    uint64_t bytes;
    std::chrono::milliseconds span;
    double megabytesPerSecond, packetsPerSecond;
  } cases[] = {
      {4000, 10'000'000, std::chrono::milliseconds(2000), 5.0, 2000.0},
      {3, 1'500, std::chrono::milliseconds(500), 0.003, 6.0},
  };
  for (const Case &c : cases) {
    ReportSnapshot figures = counted(c.packets, c.bytes);
    figures.flow.packets = c.packets;
    figures.flow.bytes = c.bytes;
    figures.flow.first = std::chrono::steady_clock::now();
    figures.flow.last = figures.flow.first + c.span;
    figures.flow.firstWall = std::chrono::system_clock::now();
    const nlohmann::json flow = reportOf(figures)["flow"];
    EXPECT_DOUBLE_EQ(flow["megabytesPerSecond"].get<double>(),
                     c.megabytesPerSecond);
    EXPECT_DOUBLE_EQ(flow["packetsPerSecond"].get<double>(),
                     c.packetsPerSecond);
    EXPECT_EQ(flow["payloadBytes"], c.bytes);
  }
  ReportSnapshot one = counted(1, 20);
  one.flow.packets = 1;
  one.flow.bytes = 20;
  const nlohmann::json flow = reportOf(one)["flow"];
  EXPECT_TRUE(flow["megabytesPerSecond"].is_null());
  EXPECT_TRUE(flow["packetsPerSecond"].is_null());
}

// The ranges of values seen go out as the text is written, each source's
// in its place, and read back as they were.
TEST(JsonReport, SeenRangesWrittenAsTheyGoReadBackAsTheyWere) {
  ReportSnapshot figures = counted(5, 100);
  SequenceSummary sequence;
  for (int32_t telescope : {1, 2, 3}) {
    SourceFigures source;
    source.telescopeId = telescope;
    for (int i = 0; i < 3000 * telescope; ++i) {
      source.ranges.push_back({telescope, i * 10, i * 10 + 9,
                               static_cast<uint32_t>(i * 10), 1, 10,
                               i == 0 ? -1 : 1000 + i, 1009 + i});
    }
    sequence.sources.push_back(source);
  }
  sequence.sources.push_back(SourceFigures{}); // no ranges
  figures.sequence = sequence;
  std::vector<size_t> pieces;
  std::string text;
  ASSERT_TRUE(withFacts(figures, [&](const RunFacts &facts) {
    return writeReportJson(facts, [&](std::string_view piece) {
      pieces.push_back(piece.size());
      text += piece;
      return true;
    });
  }));
  EXPECT_GT(pieces.size(), 4u); // not one string
  const nlohmann::json report = nlohmann::json::parse(text);
  const nlohmann::json &sources = report["sequence"]["sources"];
  ASSERT_EQ(sources.size(), 4u);
  for (size_t s = 0; s < 4; ++s) {
    const std::vector<SeenRange> &want = sequence.sources[s].ranges;
    ASSERT_EQ(sources[s]["ranges"].size(), want.size());
    for (size_t i = 0; i < want.size(); i += 997) {
      const nlohmann::json &got = sources[s]["ranges"][i];
      EXPECT_EQ(got["partition"], want[i].partition);
      EXPECT_EQ(got["firstOffset"], want[i].firstOffset);
      EXPECT_EQ(got["lastOffset"], want[i].lastOffset);
      EXPECT_EQ(got["firstSsc"], want[i].firstSsc);
      EXPECT_EQ(got["packets"], want[i].packets);
      if (want[i].firstTimeMs < 0) {
        EXPECT_TRUE(got["firstTimeMs"].is_null());
      } else {
        EXPECT_EQ(got["firstTimeMs"], want[i].firstTimeMs);
      }
    }
  }
  // A writer that fails stops the report.
  size_t calls = 0;
  EXPECT_FALSE(withFacts(figures, [&](const RunFacts &facts) {
    return writeReportJson(facts,
                           [&](std::string_view) { return ++calls < 3; });
  }));
  EXPECT_EQ(calls, 3u);
}

} // namespace
