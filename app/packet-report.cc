// packet-report: what several runs of packet-consumer counted of one topic,
// lined up from their JSON reports.
//
//   packet-report merge REPORT.json... [--json PATH|-]

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

#include <tclap/CmdLine.h>

#include "merge/ReportMerge.h"
#include "process/ConsoleLines.h"
#include "report/ReportFile.h"

namespace {

struct MergeOptions {
  std::vector<std::string> reports;
  std::string json; // empty: none; "-": standard output
};

// The command line; the parser refuses a bad one with a usage message and
// exit status 1.
MergeOptions parseCommandLine(int argc, char **argv) {
  MergeOptions options;
  try {
    TCLAP::CmdLine cmd(
        "Lines up the JSON reports (--report-json) of several runs of "
        "packet-consumer on one topic: members of a group, or runs one after "
        "another. Prints the packets counted, those counted once and more "
        "than once, and the offsets no run counted, per partition and in "
        "all.",
        ' ', PC_VERSION);
    // With a single allowed value the parser itself rejects any other command, which is why the
    // parsed command is not looked at afterwards.
    std::vector<std::string> commands{"merge"};
    TCLAP::ValuesConstraint<std::string> allowed(commands);
    TCLAP::UnlabeledValueArg<std::string> command(
        "command", "What to do: merge.", true, "merge", &allowed, cmd);
    // Arguments without a flag are matched in the order they are declared, and this one takes all
    // that remain, so it has to come after the command.
    TCLAP::UnlabeledMultiArg<std::string> reports(
        "REPORT", "A JSON report written by packet-consumer --report-json.",
        true, "REPORT.json", cmd);
    TCLAP::ValueArg<std::string> json(
        "", "json",
        "Also write the merged figures as JSON to PATH, or after the lines "
        "to standard output with -.",
        false, "", "PATH|-", cmd);
    cmd.parse(argc, argv);
    options.reports = reports.getValue();
    options.json = json.getValue();
  } catch (const TCLAP::ArgException &e) {
    std::cerr << "error: " << e.error() << " for arg " << e.argId()
              << std::endl;
    std::exit(1);
  }
  return options;
}

} // namespace

// Reports are all read before anything is merged or printed, and the first that cannot be read
// ends the run with status 1, so figures from only part of the reports given are not shown.
int main(int argc, char **argv) {
  const MergeOptions options = parseCommandLine(argc, argv);
  std::vector<Report> reports;
  for (const std::string &path : options.reports) {
    std::string problem;
    std::optional<Report> report = readReport(path, problem);
    if (!report) {
      printErrorLine("Cannot read the report " + path + ": " + problem);
      return 1;
    }
    reports.push_back(std::move(*report));
  }
  std::string problem;
  const std::optional<Merged> merged = mergeReports(reports, problem);
  if (!merged) {
    printErrorLine("Cannot merge the reports: " + problem);
    return 1;
  }
  // This is not fatal: the offset figures do not depend on the sequences, so they are still
  // printed and the exit status is unaffected.
  if (!merged->noSequence.empty()) {
    printErrorLine("Sequence figures not merged: " + merged->noSequence);
  }
  // The lines go out before the JSON, so that with "-" the JSON follows them on standard output.
  printLines(mergedLines(*merged));
  if (!options.json.empty() &&
      !writeReport(options.json, mergedJson(*merged), STDOUT_FILENO)) {
    return 1;
  }
  // printLines returns nothing and only records its first failure, so the failure is asked for
  // here; otherwise a full disk or a closed pipe could end with status 0.
  const std::string failure = standardOutputFailure();
  if (!failure.empty()) {
    printErrorLine("Cannot write to standard output: " + failure);
    return 1;
  }
  return 0;
}
