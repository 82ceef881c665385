// The group's answer from the JSON reports of several runs of
// packet-consumer: members of one group side by side, or runs one after
// another, each of which counted part of a topic. Each report lists, per
// partition, the ranges of offsets it counted; lined up, they show what was
// counted once, what more than once, and what no run counted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check/SequenceFigures.h"

// What one report says of one partition.
struct ReportedPartition {
  int32_t partition = 0;
  struct Range {
    int64_t first = 0, last = 0, packets = 0;
  };
  std::vector<Range> ranges;
  // The report's list of ranges was cut at its bound.
  bool rangesCut = false;
  // The group's lag at the report's stop; unset when unknown.
  std::optional<int64_t> lag;
};

// What a report of --check-sequence says of each source.
struct ReportedSequence {
  bool byTelescope = false;
  uint64_t modulus = 0;
  struct Source {
    int32_t telescopeId = 0, subType = 0;
    std::vector<SeenRange> ranges;
    // Its ranges were cut, or it was beyond the check's bounds.
    bool cut = false;
  };
  std::vector<Source> sources;
};

// What the merge reads of a report.
struct Report {
  std::string path;
  std::string topic;
  // When the run stopped (ISO 8601, UTC): the latest report's lag is the
  // group's.
  std::string end;
  int64_t packets = 0;
  std::vector<ReportedPartition> partitions;
  std::optional<ReportedSequence> sequence;
};

// The report at `path`, or the reason it cannot be read as one.
std::optional<Report> readReport(const std::string &path, std::string &problem);

// The merged figures of one partition, or of all.
struct MergedFigures {
  // Counted in all the reports.
  int64_t packets = 0;
  // Distinct offsets counted by at least one report.
  int64_t uniquePackets = 0;
  // Counted more than once: packets less uniquePackets.
  int64_t rereadPackets = 0;
  // Offsets between the reports' ranges that no report counted.
  int64_t gapOffsets = 0;
};

struct MergedPartition {
  int32_t partition = 0;
  MergedFigures figures;
  // The lowest and highest offset counted; -1 when none was.
  int64_t firstOffset = -1, lastOffset = -1;
  // The group's lag at the latest report's stop; unset when unknown.
  std::optional<int64_t> lag;
};

struct Merged {
  std::string topic;
  std::vector<std::string> reports;
  MergedFigures totals;
  // False where a report's ranges were cut, or held offsets without a
  // message (a transaction's markers): the figures are then bounds.
  bool exact = true;
  std::vector<MergedPartition> partitions;
  // The sequence figures over every packet the reports saw, each once, as
  // if one run had read them all; where every report checked sequences
  // alike. Otherwise, why not.
  std::optional<SequenceSummary> sequence;
  bool sequenceExact = true;
  std::string noSequence;
};

// Lines the reports up; they must be of one topic, or `problem` says why
// not and nothing is returned.
std::optional<Merged> mergeReports(const std::vector<Report> &reports,
                                   std::string &problem);

// The figures of one partition's ranges, from every report.
MergedFigures mergeRanges(std::vector<ReportedPartition::Range> ranges,
                          bool &exact, int64_t &firstOffset,
                          int64_t &lastOffset);

// The sequence check fed again with every packet the reports' ranges hold,
// each once: a range's packets at offsets another range already gave are
// left out. False in `exact` where a report's list was cut.
SequenceSummary mergeSequences(const std::vector<ReportedSequence> &reported,
                               bool &exact);

// What the merge prints (lines, the last without its newline), and its
// JSON.
std::string mergedLines(const Merged &merged);
std::string mergedJson(const Merged &merged);
