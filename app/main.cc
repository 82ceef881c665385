// packet-consumer: joins a Kafka consumer group, decodes every message of one
// topic as an S22 packet, shows the first packet's header, counts packets,
// and on Ctrl-C commits its position and reports the packet rate.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafkacpp.h>

#include "account/AccountTopic.h"
#include "account/GroupAccount.h"
#include "check/SequenceCheck.h"
#include "check/SequenceLines.h"
#include "config/ConsumerConfigurator.h"
#include "kafka/ClientEvents.h"
#include "kafka/ClientProperties.h"
#include "kafka/CommitAndShutdown.h"
#include "kafka/EndOffsets.h"
#include "kafka/ErrorTally.h"
#include "kafka/IntervalCommits.h"
#include "kafka/PartitionPositions.h"
#include "kafka/RebalanceReporter.h"
#include "process/ConsoleLines.h"
#include "process/RunFlag.h"
#include "report/FailOn.h"
#include "report/JsonReport.h"
#include "report/Metrics.h"
#include "report/ReportFile.h"
#include "report/ReportLines.h"
#include "report/RunOutcome.h"
#include "report/RunView.h"
#include "report/StatusLine.h"
#include "run/BatchLoop.h"
#include "run/DecodingThread.h"
#include "run/RunFigures.h"
#include "run/StopConditions.h"

namespace {

// Pressed by Ctrl-C, SIGTERM or SIGHUP; the consume loop reads it once per
// batch.
RunFlag run;

// The line each stop signal prints, and the report's name for it.
struct StopSignal {
  int number;
  const char *line;
  const char *name, *text;
};
const StopSignal kStopSignals[] = {
    {SIGINT, "Terminated by CTRL-C \n", "ctrl-c", "Ctrl-C"},
    {SIGTERM, "Terminated by SIGTERM\n", "sigterm", "SIGTERM"},
    {SIGHUP, "Terminated by SIGHUP\n", "sighup", "SIGHUP"},
};

// Runs asynchronously on the main thread: only the flag and one write(2) of
// the whole line, which bypasses (and cannot block on) std::cout's buffer.
extern "C" void onStopSignal(int number) {
  run.press(number);
  for (const StopSignal &stop : kStopSignals) {
    if (stop.number == number) {
      ssize_t written = write(STDOUT_FILENO, stop.line, std::strlen(stop.line));
      (void)written; // nothing more can be done about a failed write here
    }
  }
}

// SIGINT, SIGTERM (a service manager's stop, timeout(1), docker stop) and
// SIGHUP (a closed terminal) end the run alike: the final commit and the
// report follow. SA_RESTART: a signal that lands in a blocked write to
// standard output resumes the write instead of failing the stream. SIGPIPE
// is ignored: a reader that goes away makes writes fail (and the run stop,
// commit and report), instead of ending the process before it has
// committed.
bool installSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  for (const StopSignal &stop : kStopSignals) {
    sigaddset(&action.sa_mask, stop.number);
  }
  action.sa_flags = SA_RESTART;
  for (const StopSignal &stop : kStopSignals) {
    if (sigaction(stop.number, &action, nullptr) != 0) {
      return false;
    }
  }
  return signal(SIGPIPE, SIG_IGN) != SIG_ERR;
}

// The stop signal that ended the run, if one did.
std::optional<StopSignalName> stoppingSignal() {
  for (const StopSignal &stop : kStopSignals) {
    if (stop.number == run.firstSignal()) {
      return StopSignalName{stop.name, stop.text};
    }
  }
  return std::nullopt;
}

// Leaves the group, within its bound, before the handle is released, also
// within its bound; a Ctrl-C pressed since the run stopped cuts the wait
// short. When the close did not finish the handle is left to the end of the
// process: destroying it would wait for the cluster.
struct CloseAndDelete {
  // The run flag's presses when the run stopped; before that, now.
  int pressesAtStop = -1;

  void operator()(RdKafka::KafkaConsumer *consumer) const {
    const Interruption interruption(run, pressesAtStop >= 0 ? pressesAtStop
                                                            : run.presses());
    if (closeWithin(consumer->c_ptr(), kCloseTimeout, &interruption)) {
      releaseWithin(consumer, kReleaseTimeout);
    }
  }
};

using ConsumerPtr = std::unique_ptr<RdKafka::KafkaConsumer, CloseAndDelete>;

// The sequence check the options ask for, if any.
std::unique_ptr<SequenceCheck> sequenceCheck(const SequenceOptions &options) {
  if (!options.check) {
    return nullptr;
  }
  return std::make_unique<SequenceCheck>(
      SequenceSettings{options.byTelescope ? SequenceKey::Telescope
                                           : SequenceKey::TelescopeAndSubType,
                       options.modulus, /*live=*/true,
                       static_cast<int64_t>(options.latenessSeconds * 1000)});
}

// The group's account, where the run checks sequences and keeps it; null
// when it does not, or (with one line on standard error, and the reason
// in `problem`) when the account topic cannot be made or reached.
std::unique_ptr<GroupAccount>
groupAccount(const ConsumerConfigurator &configurator, SequenceCheck *check,
             const RdKafka::Conf &conf, std::string *problem) {
  const SequenceOptions &options = configurator.run.sequence;
  if (check == nullptr || !options.account) {
    return nullptr;
  }
  std::map<std::string, std::string> params = configurator.params;
  std::string clientId;
  conf.get("client.id", clientId);
  const std::string group = params["groupID"];
  GroupAccountSettings settings;
  settings.brokers = params["kafkaIp"] + ":" + params["kafkaPort"];
  settings.extraProperties = configurator.clientProperties;
  settings.accountTopic = options.accountTopic.empty() ? accountTopicName(group)
                                                       : options.accountTopic;
  settings.group = group;
  settings.topic = params["topic"];
  settings.member = clientId;
  settings.run =
      settings.member + "/" + std::to_string(getpid()) + "/" +
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
  settings.intervalMs =
      static_cast<int64_t>(configurator.run.commitIntervalSeconds * 1000);
  settings.latenessMs = static_cast<int64_t>(options.latenessSeconds * 1000);
  std::unique_ptr<GroupAccount> account =
      GroupAccount::start(settings, *check, problem);
  if (!account) {
    printErrorLine("Cannot keep the group's account in topic " +
                   settings.accountTopic + ": " + *problem +
                   "; the sequence figures are this member's own");
  }
  return account;
}

// How long asking the cluster for the partitions' ends and the group's
// positions may take, for the JSON report.
const std::chrono::milliseconds kEndOffsetsTimeout{5000};

// What the JSON report says of the run besides its figures.
struct JsonReportRun {
  const ConsumerConfigurator &configurator;
  std::chrono::system_clock::time_point start;
  const ReportValues &printed;
  const RunOutcome &outcome;
};

// The JSON report of --report-json, with the partitions' ends and the
// group's positions asked of the cluster first (within kEndOffsetsTimeout,
// or until `interruption`); false when it could not be written.
bool writeJsonReport(const JsonReportRun &ran, rd_kafka_t *rk,
                     const PartitionPositions &positions, RunFigures &figures,
                     const RunView &view, const Interruption &interruption,
                     int reportFd) {
  const GroupPositions group =
      groupPositions(rk, positions, kEndOffsetsTimeout, interruption);
  figures.noteEndOffsets(group.ends);
  figures.noteGroupCommitted(group.committed);
  const ReportSnapshot atEnd = view.snapshot(/*withSeenRanges=*/true);
  const RunFacts facts{.configurator = ran.configurator,
                       .start = ran.start,
                       .end = std::chrono::system_clock::now(),
                       .elapsedSeconds = ran.printed.elapsed,
                       .packets = ran.printed.packets,
                       .packetsPerSecond = ran.printed.rate,
                       .figures = atEnd,
                       .outcome = ran.outcome};
  return writeReport(
      ran.configurator.run.reportJson,
      [&facts](const ReportPieces &out) { return writeReportJson(facts, out); },
      reportFd);
}

// The client's reports of rebalances and commits, counted into the run's
// figures.
void countRebalances(RebalanceReporter &rebalances, RunFigures &figures) {
  rebalances.afterAssignment =
      [&figures](const rd_kafka_topic_partition_list_t &assigned) {
        figures.noteAssigned(assigned);
      };
  rebalances.afterRevocation =
      [&figures](const rd_kafka_topic_partition_list_t &revoked, bool lost) {
        figures.noteRevoked(revoked, lost);
      };
  rebalances.afterCommit =
      [&figures](const rd_kafka_topic_partition_list_t &offsets) {
        figures.noteCommitted(offsets);
      };
}

// The consumer, subscribed to `topic`: it joins the group and starts
// fetching in the background. Null, with one line on standard error, when
// the client cannot be made or cannot subscribe.
ConsumerPtr subscribedConsumer(RdKafka::Conf &conf, const std::string &topic,
                               ClientEvents &events) {
  // create() copies the configuration.
  std::string errstr;
  ConsumerPtr consumer(RdKafka::KafkaConsumer::create(&conf, errstr));
  if (!consumer) {
    printErrorLine("Failed to create consumer handle: " + errstr);
    return nullptr;
  }
  events.setClientName(consumer->name());
  const RdKafka::ErrorCode err = consumer->subscribe({topic});
  if (err != RdKafka::ERR_NO_ERROR) {
    printErrorLine("Failed to subscribe to topic \"" + topic +
                   "\": " + RdKafka::err2str(err));
    return nullptr;
  }
  return consumer;
}

// The stop condition reached, if one was, said on its line: on standard
// error for a run that failed.
void printStopped(const std::optional<StopConditions::Reason> &stopped) {
  if (stopped && stopped->failed) {
    printErrorLine("Stopped: " + stopped->text);
  } else if (stopped) {
    printLines("Stopped: " + stopped->text);
  }
}

// The final commit: every partition this member holds and has read from,
// at the offset after the last message counted there, within
// kCommitTimeout or until `interruption`. True when all were committed.
bool commitAtStop(rd_kafka_t *rk, PartitionPositions &positions,
                  RunFigures &figures, const Interruption &interruption) {
  PartitionListPtr offsets = positions.toCommit();
  const bool all =
      commitUntil(rk, *offsets, Clock::now() + kCommitTimeout, &interruption);
  positions.noteCommitted(*offsets);
  figures.noteCommitted(*offsets);
  return all;
}

// The account of what the check holds, with the positions to be committed
// after it (at the stop, with where the partitions ended in the client's
// last fetch); a failure is said on standard error (once).
void publishAccount(GroupAccount &account, rd_kafka_t *rk,
                    PartitionPositions &positions, bool final,
                    const Interruption *interruption = nullptr) {
  PartitionListPtr offsets = positions.toCommit();
  std::string problem;
  if (!account.publishNow(offsets.get(), final, &problem,
                          final ? knownEndOffsets(rk, positions)
                                : std::map<int32_t, int64_t>{},
                          interruption)) {
    account.noteProblem(problem);
  }
}

} // namespace

int main(int argc, char **argv) {
  // --- Start-up: the command line, the output, the figures, the client.
  ConsumerConfigurator configurator(argc, argv);
  const RunOptions &options = configurator.run;
  // Before the first line: with -q nothing but the JSON report goes to
  // standard output.
  const QuietOutput quiet(options.quiet);
  if (!quiet.failure().empty()) {
    printErrorLine("Cannot set standard output aside for -q: " +
                   quiet.failure());
    return 1;
  }
  // A report that could not be written at the end would lose the run's
  // figures after its position was committed: the path is tried first.
  if (const std::string problem = reportPathProblem(options.reportJson);
      !problem.empty()) {
    printErrorLine("Cannot write the JSON report " + options.reportJson + ": " +
                   problem);
    return 1;
  }
  const std::string topic = configurator.params["topic"];
  PartitionPositions positions;
  RebalanceReporter rebalances(positions, options.start);
  ErrorTally errors;
  // What the run counts, the check it carries, and the two as every report
  // reads them.
  RunFigures figures(errors);
  const std::unique_ptr<SequenceCheck> sequence =
      sequenceCheck(options.sequence);
  RunView view(figures, sequence.get());
  // --metrics: the port is taken before anything else is done, and served
  // to the end.
  std::unique_ptr<MetricsServer> metrics;
  if (!options.metricsAddress.empty()) {
    std::string problem;
    metrics = MetricsServer::start(options.metricsAddress,
                                   options.metricsConfig, view, topic, problem);
    if (!metrics) {
      printErrorLine("Cannot serve metrics on " + options.metricsAddress +
                     ": " + problem);
      return 1;
    }
  }
  printLines("Starting cosumer with params: ");
  std::string banner = configurator.toString();
  banner.pop_back(); // printLines ends the last line
  printLines(banner);
  if (!installSignalHandlers()) {
    printErrorLine("Cannot install the signal handlers");
    return 1;
  }
  countRebalances(rebalances, figures);
  ClientEvents events(errors);
  std::unique_ptr<RdKafka::Conf> conf = clientConfiguration(
      configurator.params, configurator.clientProperties,
      options.exitAtEnd || options.sequence.check, rebalances, events);
  if (!conf) {
    return 1;
  }
  // The extra properties are shown once the client has accepted them.
  printLines(configurator.propertyLines());
  // --check-sequence: the group's account, kept before the consumer joins
  // the group, so that nothing is committed without it.
  std::string accountProblem;
  const std::unique_ptr<GroupAccount> account =
      groupAccount(configurator, sequence.get(), *conf, &accountProblem);
  const GroupWatch watchingGroup(view, account.get(), accountProblem);
  ConsumerPtr consumer = subscribedConsumer(*conf, topic, events);
  if (!consumer) {
    return 1;
  }
  // The metrics read the lag from the client while it exists.
  const MetricsWatch watching(metrics.get(), consumer->c_ptr());
  printLines("Consuming messages from topic " + topic);
  printLines("running...");

  // --- The run: the loop, until Ctrl-C or a stop condition.
  const auto start = Clock::now();
  const auto startWall = std::chrono::system_clock::now();
  rd_kafka_t *rk = consumer->c_ptr();
  StopConditions stop(options, start, topic, configurator.params["groupID"]);
  // --commit-interval: the positions counted so far, committed as the run
  // goes on; its queue goes before the consumer does.
  IntervalCommits commits(
      rk, positions,
      std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(options.commitIntervalSeconds)),
      start);
  commits.afterCommit =
      [&figures](const rd_kafka_topic_partition_list_t &offsets) {
        figures.noteCommitted(offsets);
      };
  commits.gate = account.get();
  BatchLoop loop(rk, positions, stop, errors, figures, sequence.get(), &commits,
                 decodingThreadsHere(),
                 options.exitAtEnd ||
                     asksForPartitionEnds(configurator.clientProperties));
  rebalances.beforeRevocation = [&loop, &commits, &account, rk, &positions] {
    if (account == nullptr) {
      loop.drain();
      return;
    }
    // The account of what was counted goes before the revocation's commit.
    commits.dropGated();
    loop.publishWhole();
    publishAccount(*account, rk, positions, /*final=*/false);
  };
  // --status-interval: a line on standard error now and then while the loop
  // runs, and none after it.
  std::optional<StatusLine> statusLine;
  if (options.statusIntervalSeconds) {
    statusLine.emplace(
        view, rk, topic,
        std::chrono::duration<double>(*options.statusIntervalSeconds), start);
  }
  const std::optional<StopConditions::Reason> stopped = loop.run(run);
  statusLine.reset();
  rebalances.beforeRevocation = nullptr;
  printStopped(stopped);

  // --- The end: the final commit, the report, how the run ended.
  // From here on a Ctrl-C cuts the waits of the commit and of leaving the
  // group short: any press after the one that stopped the run, if one did,
  // and so also a press that came while the loop was still ending (its
  // last wait lasts up to a second).
  const int pressesAtStop = std::min(run.presses(), 1);
  consumer.get_deleter().pressesAtStop = pressesAtStop;
  const Interruption interruption(run, pressesAtStop);
  if (account != nullptr) {
    // The account of everything counted goes before the final commit.
    publishAccount(*account, rk, positions, /*final=*/true, &interruption);
  }
  const bool finalCommit = commitAtStop(rk, positions, figures, interruption);
  if (sequence != nullptr) {
    // Where each partition ended in the client's last fetch tells which
    // were read whole.
    sequence->finish(knownEndOffsets(rk, positions));
  }
  // The check's lines and the three lines, then how the run ended, and the
  // JSON report.
  ReportSnapshot atEnd = view.snapshot();
  if (atEnd.sequence) {
    printLines(sequenceLines(*atEnd.sequence));
  }
  const ReportValues printed = printReport(start, atEnd);
  if (account != nullptr) {
    // The group's figures as of every account published so far, this
    // member's last included: read after the three lines, whose elapsed
    // time is the run's, not the reading's.
    account->catchUp(interruption);
    atEnd = view.snapshot();
  }
  const RunEnd end{stopped, stoppingSignal(), finalCommit,
                   standardOutputFailure()};
  if (!end.outputFailure.empty()) {
    printErrorLine("Cannot write to standard output: " + end.outputFailure);
  }
  RunOutcome outcome = runOutcome(end, atEnd, options.failOn);
  if (!outcome.failures.empty()) {
    printErrorLine(failuresText(outcome.failures));
  }
  if (!options.reportJson.empty()) {
    const JsonReportRun ran{configurator, startWall, printed, outcome};
    if (!writeJsonReport(ran, rk, positions, figures, view, interruption,
                         quiet.reportFd())) {
      outcome.reportNotWritten();
    }
  }
  return outcome.exitStatus;
}
