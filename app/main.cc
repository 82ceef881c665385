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

#include "BatchLoop.h"
#include "ClientEvents.h"
#include "ClientProperties.h"
#include "CommitAndShutdown.h"
#include "ConsoleLines.h"
#include "ConsumerConfigurator.h"
#include "FlowMeter.h"
#include "JsonReport.h"
#include "PartitionPositions.h"
#include "RebalanceReporter.h"
#include "RunFlag.h"
#include "SequenceCheck.h"
#include "StopConditions.h"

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
const StopSignal *stoppingSignal() {
  for (const StopSignal &stop : kStopSignals) {
    if (stop.number == run.firstSignal()) {
      return &stop;
    }
  }
  return nullptr;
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

// The report's three values, as printed.
struct ReportValues {
  std::string elapsed, packets, rate;
};

ReportValues printReport(Clock::time_point start,
                         const PacketAccount &account) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          Clock::now() - start)
                          .count();
  const double elapsed = static_cast<double>(micros) / 1000000;
  std::ostringstream elapsedText, rateText;
  elapsedText << elapsed;
  rateText << static_cast<double>(account.count) / elapsed;
  const ReportValues values{elapsedText.str(), std::to_string(account.count),
                            rateText.str()};
  printLines("Elapsed time in seconds: " + values.elapsed + " s\n" +
             "Tot Packets : " + values.packets + "\n" +
             "Packets to second : " + values.rate);
  return values;
}

// The sequence check the options ask for, if any.
std::unique_ptr<SequenceCheck> sequenceCheck(const SequenceOptions &options) {
  if (!options.check) {
    return nullptr;
  }
  return std::make_unique<SequenceCheck>(
      SequenceSettings{options.byTelescope ? SequenceKey::Telescope
                                           : SequenceKey::TelescopeAndSubType,
                       options.modulus});
}

// How long asking the cluster for the partitions' ends may take, for the
// JSON report.
const std::chrono::milliseconds kEndOffsetsTimeout{5000};

// What --fail-on asked for that the run saw, each with how many; empty
// when it saw none of them (or nothing was asked).
std::vector<FailedOn> failuresSeen(const FailOn &failOn,
                                   const PacketAccount &account,
                                   const ErrorTally &errors,
                                   const SequenceCheck *sequence) {
  const SequenceFigures figures =
      sequence != nullptr ? sequence->totals() : SequenceFigures{};
  const std::pair<bool, FailedOn> each[] = {
      {failOn.undecodable, {"undecodable", account.undecodable}},
      {failOn.missing, {"missing", figures.missing}},
      {failOn.duplicated, {"duplicated", figures.duplicated}},
      {failOn.restarts, {"restarts", figures.restarts}},
      {failOn.reordered, {"reordered", figures.reordered}},
      {failOn.errors, {"errors", errors.count()}},
  };
  std::vector<FailedOn> seen;
  for (const auto &[asked, failure] : each) {
    if (asked && failure.count > 0) {
      seen.push_back(failure);
    }
  }
  return seen;
}

std::string failuresText(const std::vector<FailedOn> &failures) {
  std::string text = "Failed on: ";
  for (size_t i = 0; i < failures.size(); ++i) {
    text += (i > 0 ? ", " : "") + std::to_string(failures[i].count) + " " +
            failures[i].what;
  }
  return text;
}

} // namespace

int main(int argc, char **argv) {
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
  printLines("Starting cosumer with params: ");
  std::string banner = configurator.toString();
  banner.pop_back(); // printLines ends the last line
  printLines(banner);

  if (!installSignalHandlers()) {
    printErrorLine("Cannot install the signal handlers");
    return 1;
  }

  PartitionPositions positions;
  RebalanceReporter rebalances(positions, options.start);
  ErrorTally errors;
  ClientEvents events(errors);
  std::unique_ptr<RdKafka::Conf> conf =
      clientConfiguration(configurator.params, configurator.clientProperties,
                          options.exitAtEnd, rebalances, events);
  if (!conf) {
    return 1;
  }
  // The extra properties are shown once the client has accepted them.
  printLines(configurator.propertyLines());

  // create() copies the configuration; the consumer joins the group on
  // subscribe and starts fetching in the background.
  std::string errstr;
  ConsumerPtr consumer(RdKafka::KafkaConsumer::create(conf.get(), errstr));
  if (!consumer) {
    printErrorLine("Failed to create consumer handle: " + errstr);
    return 1;
  }
  events.setClientName(consumer->name());

  const std::string topic = configurator.params["topic"];
  const RdKafka::ErrorCode err = consumer->subscribe({topic});
  if (err != RdKafka::ERR_NO_ERROR) {
    printErrorLine("Failed to subscribe to topic \"" + topic +
                   "\": " + RdKafka::err2str(err));
    return 1;
  }
  printLines("Consuming messages from topic " + topic);
  printLines("running...");

  const auto start = Clock::now();
  const auto startWall = std::chrono::system_clock::now();
  rd_kafka_t *rk = consumer->c_ptr();
  StopConditions stop(options, start, topic, configurator.params["groupID"]);
  FlowMeter flow;
  const std::unique_ptr<SequenceCheck> sequence =
      sequenceCheck(options.sequence);
  SequenceCheck *const checking = sequence.get();
  BatchLoop loop(rk, positions, stop, errors, flow, checking,
                 decodingThreadsHere());
  rebalances.beforeRevocation = [&loop] { loop.drain(); };
  const std::optional<StopConditions::Reason> stopped = loop.run(run);
  rebalances.beforeRevocation = nullptr;
  if (stopped && stopped->failed) {
    printErrorLine("Stopped: " + stopped->text);
  } else if (stopped) {
    printLines("Stopped: " + stopped->text);
  }

  // Every partition this member holds and has read from, at the offset
  // after the last message counted there. From here on a Ctrl-C cuts the
  // waits of the commit and of leaving the group short: any press after
  // the one that stopped the run, if one did, and so also a press that came
  // while the loop was still ending (its last wait lasts up to a second).
  const int pressesAtStop = std::min(run.presses(), 1);
  consumer.get_deleter().pressesAtStop = pressesAtStop;
  const Interruption interruption(run, pressesAtStop);
  PartitionListPtr offsets = positions.toCommit();
  const bool committed =
      commitUntil(rk, *offsets, Clock::now() + kCommitTimeout, &interruption);
  positions.noteCommitted(*offsets);
  if (checking != nullptr) {
    checking->finish();
    printLines(checking->lines());
  }
  const ReportValues printed = printReport(start, loop.account());

  const std::string outputFailure = standardOutputFailure();
  if (!outputFailure.empty()) {
    printErrorLine("Cannot write to standard output: " + outputFailure);
  }
  // 1: the run itself failed; 2: it went as it should, and saw what
  // --fail-on names.
  const std::vector<FailedOn> failures =
      failuresSeen(options.failOn, loop.account(), errors, checking);
  int status =
      committed && outputFailure.empty() && !(stopped && stopped->failed) ? 0
                                                                          : 1;
  if (!failures.empty()) {
    printErrorLine(failuresText(failures));
    if (status == 0) {
      status = 2;
    }
  }
  if (!options.reportJson.empty()) {
    const StopSignal *bySignal = stoppingSignal();
    const std::string stoppedBy = stopped    ? stopped->kind
                                  : bySignal ? bySignal->name
                                             : "output";
    const std::string stopText =
        stopped    ? stopped->text
        : bySignal ? bySignal->text
                   : "cannot write to standard output: " + outputFailure;
    RunFacts facts{configurator,
                   startWall,
                   std::chrono::system_clock::now(),
                   printed.elapsed,
                   printed.packets,
                   printed.rate,
                   loop.account(),
                   flow,
                   errors,
                   stoppedBy,
                   stopText,
                   positions,
                   checking,
                   endOffsets(rk, positions, kEndOffsetsTimeout, interruption),
                   committed,
                   failures,
                   status};
    if (!writeReport(options.reportJson, reportJson(facts), quiet.reportFd())) {
      status = 1;
    }
  }
  return status;
}
