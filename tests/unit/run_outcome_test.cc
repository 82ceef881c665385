// How a run ended, without a broker: the stop, the commit and --fail-on
// decide the report's stop and the exit status.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "report/FailOn.h"
#include "report/RunOutcome.h"

namespace {

// Table-driven checks of how the end of a run turns into a stop label, a committed flag, a list of
// failures and an exit status. The enums name the inputs of a row; endOf, figuresOf and failOnOf
// build from them the RunEnd, ReportSnapshot and FailOn that runOutcome takes, and the
// parameterised test compares the result with the row. Later tests reuse these builders and change
// one figure or flag at a time. The last test stands apart: it checks when a snapshot holds
// sequence figures at all.
enum class Stop {
  CtrlC,
  SigTerm,
  Output,
  Count,
  Duration,
  EndOfTopic,
  Error,
  NoPartition,
  NoBroker
};
// The two failures travel by different routes: FinalFailed is set in the RunEnd, PartitionLost
// only in the partition's range of the snapshot. Rows with either expect committed false and
// status 1.
enum class Commit { All, FinalFailed, PartitionLost };
enum class Seen { NotAsked, AskedNotSeen, AskedAndSeen };

// Sets just one of signal, outputFailure and stopped, so that each row tests a single cause.
RunEnd endOf(Stop stop, Commit commit) {
  RunEnd end;
  switch (stop) {
  case Stop::CtrlC:
    end.signal = StopSignalName{"ctrl-c", "Ctrl-C"};
    break;
  case Stop::SigTerm:
    end.signal = StopSignalName{"sigterm", "SIGTERM"};
    break;
  case Stop::Output:
    // Only the cause goes in; the table expects it back as "cannot write to standard output:
    // Broken pipe", under the stop name "output".
    end.outputFailure = "Broken pipe";
    break;
  case Stop::Count:
    end.stopped = StopConditions::Reason{"count", "100 packets"};
    break;
  case Stop::Duration:
    end.stopped = StopConditions::Reason{"duration", "2 s"};
    break;
  case Stop::EndOfTopic:
    end.stopped = StopConditions::Reason{"end-of-topic", "end of topic"};
    break;
  case Stop::Error:
    // The trailing true marks a stop that is itself a failure: these rows expect 1 even with
    // everything committed. Count, duration and end of topic leave it out and expect 0 or 2 when
    // the commit went through.
    end.stopped = StopConditions::Reason{"error",
                                         "Broker: Topic authorization "
                                         "failed",
                                         true};
    break;
  case Stop::NoPartition:
    end.stopped =
        StopConditions::Reason{"no-partition", "no partition assigned", true};
    break;
  case Stop::NoBroker:
    end.stopped =
        StopConditions::Reason{"no-broker", "no broker reachable", true};
    break;
  }
  // True for PartitionLost as well, so runOutcome has to find that loss in the ranges.
  end.finalCommit = commit != Commit::FinalFailed;
  return end;
}

// A run that counted ten packets of partition 0, one of them undecodable;
// the partition given up uncommitted where asked.
ReportSnapshot figuresOf(Commit commit) {
  ReportSnapshot figures;
  figures.packets = 10;
  figures.undecodable = 1;
  // Ten packets at 0 through 9, so the committed position is 10, one past the last.
  CountedRange range{0, 9, 10, 10, CountedRange::End::Held};
  if (commit == Commit::PartitionLost) {
    range.committedTo = -1;
    range.end = CountedRange::End::Lost;
  }
  figures.partitions[0].ranges = {range};
  return figures;
}

// figuresOf has one undecodable packet and sets no errors, so asking for undecodable finds
// something and asking for errors finds nothing. NotAsked leaves both flags false.
FailOn failOnOf(Seen seen) {
  FailOn failOn;
  failOn.undecodable = seen == Seen::AskedAndSeen;
  failOn.errors = seen == Seen::AskedNotSeen;
  return failOn;
}

struct Case {
  Stop stop;
  Commit commit;
  Seen seen;
  const char *by, *text;
  // Kept apart from the status because a run can commit everything and still fail, as the output
  // rows do with true and 1.
  bool committed;
  int exitStatus;
};

class RunOutcomeTable : public testing::TestWithParam<Case> {};

TEST_P(RunOutcomeTable, StopCommitAndFailOnGiveTheExitStatus) {
  const Case &c = GetParam();
  // The same commit value must go to both builders, or a lost partition would not reach the
  // outcome.
  const RunOutcome outcome = runOutcome(endOf(c.stop, c.commit),
                                        figuresOf(c.commit), failOnOf(c.seen));
  EXPECT_EQ(outcome.stoppedBy, c.by);
  EXPECT_EQ(outcome.stopText, c.text);
  EXPECT_EQ(outcome.committed, c.committed);
  // Failures are listed even where they don't decide the status: Ctrl-C with a failed final commit
  // and an undecodable packet expects one failure, yet status 1.
  EXPECT_EQ(outcome.failures.size(), c.seen == Seen::AskedAndSeen ? 1u : 0u);
  EXPECT_EQ(outcome.exitStatus, c.exitStatus);
}

// Every way a run stops, each with every commit result and --fail-on
// outcome where they can change the status: a run that failed is 1
// whatever --fail-on found; one that went as it should is 2 when --fail-on
// found something, else 0.
INSTANTIATE_TEST_SUITE_P(
    EveryStop, RunOutcomeTable,
    testing::Values(
        Case{Stop::CtrlC, Commit::All, Seen::NotAsked, "ctrl-c", "Ctrl-C", true,
             0},
        Case{Stop::CtrlC, Commit::All, Seen::AskedNotSeen, "ctrl-c", "Ctrl-C",
             true, 0},
        Case{Stop::CtrlC, Commit::All, Seen::AskedAndSeen, "ctrl-c", "Ctrl-C",
             true, 2},
        Case{Stop::CtrlC, Commit::FinalFailed, Seen::AskedAndSeen, "ctrl-c",
             "Ctrl-C", false, 1},
        Case{Stop::CtrlC, Commit::PartitionLost, Seen::NotAsked, "ctrl-c",
             "Ctrl-C", false, 1},
        Case{Stop::SigTerm, Commit::All, Seen::NotAsked, "sigterm", "SIGTERM",
             true, 0},
        Case{Stop::SigTerm, Commit::FinalFailed, Seen::NotAsked, "sigterm",
             "SIGTERM", false, 1},
        Case{Stop::Output, Commit::All, Seen::NotAsked, "output",
             "cannot write to standard output: Broken pipe", true, 1},
        Case{Stop::Output, Commit::All, Seen::AskedAndSeen, "output",
             "cannot write to standard output: Broken pipe", true, 1},
        Case{Stop::Count, Commit::All, Seen::NotAsked, "count", "100 packets",
             true, 0},
        Case{Stop::Count, Commit::All, Seen::AskedAndSeen, "count",
             "100 packets", true, 2},
        Case{Stop::Count, Commit::PartitionLost, Seen::AskedAndSeen, "count",
             "100 packets", false, 1},
        Case{Stop::Duration, Commit::All, Seen::AskedAndSeen, "duration", "2 s",
             true, 2},
        Case{Stop::Duration, Commit::FinalFailed, Seen::NotAsked, "duration",
             "2 s", false, 1},
        Case{Stop::EndOfTopic, Commit::All, Seen::NotAsked, "end-of-topic",
             "end of topic", true, 0},
        Case{Stop::EndOfTopic, Commit::All, Seen::AskedAndSeen, "end-of-topic",
             "end of topic", true, 2},
        Case{Stop::Error, Commit::All, Seen::NotAsked, "error",
             "Broker: Topic authorization failed", true, 1},
        Case{Stop::Error, Commit::All, Seen::AskedAndSeen, "error",
             "Broker: Topic authorization failed", true, 1},
        Case{Stop::NoPartition, Commit::All, Seen::NotAsked, "no-partition",
             "no partition assigned", true, 1},
        Case{Stop::NoBroker, Commit::All, Seen::AskedAndSeen, "no-broker",
             "no broker reachable", true, 1}));

TEST(RunOutcome, AReportNotWrittenFailsTheRun) {
  RunOutcome outcome = runOutcome(endOf(Stop::Count, Commit::All),
                                  figuresOf(Commit::All), FailOn{});
  // Starting from 0 shows that the 1 below comes from reportNotWritten alone.
  ASSERT_EQ(outcome.exitStatus, 0);
  outcome.reportNotWritten();
  EXPECT_EQ(outcome.exitStatus, 1);
}

// --fail-on fails a run on a single occurrence of each figure it names,
// and on nothing it does not name.
TEST(FailOn, ASingleOccurrenceOfEachFigureIsAFailure) {
  struct One {
    const char *what;
    // A pointer to member lets the loop switch the same flag on in one FailOn and off in another.
    bool FailOn::*flag;
    void (*see)(ReportSnapshot &);
  };
  const One each[] = {
      {"undecodable", &FailOn::undecodable,
       [](ReportSnapshot &f) { f.undecodable = 1; }},
      {"missing", &FailOn::missing,
       [](ReportSnapshot &f) { f.sequence->totals.missing = 1; }},
      {"duplicated", &FailOn::duplicated,
       [](ReportSnapshot &f) { f.sequence->totals.duplicated = 1; }},
      {"restarts", &FailOn::restarts,
       [](ReportSnapshot &f) { f.sequence->totals.restarts = 1; }},
      {"reordered", &FailOn::reordered,
       [](ReportSnapshot &f) { f.sequence->totals.reordered = 1; }},
      {"errors", &FailOn::errors, [](ReportSnapshot &f) { f.errors = 1; }},
  };
  for (const One &one : each) {
    SCOPED_TRACE(one.what);
    ReportSnapshot figures = figuresOf(Commit::All);
    // figuresOf starts with one undecodable packet, which would show up in the check of the other
    // flags below.
    figures.undecodable = 0;
    // Must come before see, since four of the lambdas write through this optional and it has to
    // hold a value by then.
    figures.sequence = SequenceSummary{};
    one.see(figures);
    FailOn asked;
    asked.*one.flag = true;
    const RunOutcome outcome =
        runOutcome(endOf(Stop::CtrlC, Commit::All), figures, asked);
    // Stops here on a wrong size, as the next lines read element 0.
    ASSERT_EQ(outcome.failures.size(), 1u);
    EXPECT_EQ(outcome.failures[0].what, one.what);
    EXPECT_EQ(outcome.failures[0].count, 1);
    EXPECT_EQ(outcome.exitStatus, 2);
    EXPECT_EQ(failuresText(outcome.failures),
              std::string("Failed on: 1 ") + one.what);
    // Every other figure asked for, this one not: nothing failed.
    FailOn others{true, true, true, true, true, true};
    // For "missing", the snapshot still has one missing packet, but with only that flag off the
    // list has to be empty.
    others.*one.flag = false;
    EXPECT_TRUE(failuresSeen(others, figures).empty());
  }
}

// What every report reads carries the check's figures only when the run
// checks sequences.
TEST(RunView, ASnapshotHasSequenceFiguresOnlyWithACheck) {
  ErrorTally errors;
  RunFigures figures(errors);
  // A null check stands for a run that doesn't check sequences: the figures must be absent, not
  // zero.
  EXPECT_FALSE(RunView(figures, nullptr).snapshot().sequence.has_value());
  SequenceCheck check(SequenceSettings{});
  // One packet of telescope 7, sub type 1, with counter value 41; it is noted and the check
  // finished before the snapshot is taken, so the total is 1.
  check.note({7, 1, 41, 0, 1000, 0});
  check.finish();
  const ReportSnapshot now = RunView(figures, &check).snapshot();
  ASSERT_TRUE(now.sequence.has_value());
  EXPECT_EQ(now.sequence->totals.packets, 1);
}

} // namespace
