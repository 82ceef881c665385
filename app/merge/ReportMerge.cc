/*
 * Reads packet-consumer reports from JSON, merges them and renders the result as text or JSON.
 * readReport turns a file into a Report; the readers under it throw on bad content, and it catches
 * that and hands back a reason. mergeReports pools offset ranges by partition for mergeRanges,
 * then replays the value ranges through a sequence check in mergeSequences, provided the reports
 * checked sequences alike. The `exact` flags are passed by reference down these calls and are only
 * ever lowered, so a caller starts them at true. mergedLines and mergedJson only format a finished
 * Merged.
 */
#include "merge/ReportMerge.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <queue>
#include <sstream>

#include <nlohmann/json.hpp>

#include "check/SequenceCheck.h"
#include "check/SequenceJson.h"
#include "check/SequenceLines.h"
#include "merge/PacketFeed.h"

using Json = nlohmann::ordered_json;

namespace {

// `field` of `object`, as a T; throws json's own error, with its name, when
// it is missing or of another type.
template <typename T> T field(const Json &object, const char *name) {
  if (!object.is_object() || !object.contains(name)) {
    throw std::runtime_error(std::string("no field \"") + name + "\"");
  }
  return object.at(name).get<T>();
}

ReportedPartition readPartition(const Json &one) {
  ReportedPartition partition;
  partition.partition = field<int32_t>(one, "partition");
  for (const Json &range : field<Json>(one, "ranges")) {
    partition.ranges.push_back({field<int64_t>(range, "firstOffset"),
                                field<int64_t>(range, "lastOffset"),
                                field<int64_t>(range, "packets")});
    const ReportedPartition::Range &added = partition.ranges.back();
    // mergeRanges relies on this: it takes a negative end as "no range seen yet", which a negative
    // first offset would confuse. The packet count may still differ from the width of the range;
    // mergeRanges deals with that.
    if (added.first < 0 || added.last < added.first || added.packets < 1) {
      throw std::runtime_error("an offset range that holds no packet");
    }
  }
  partition.rangesCut = field<bool>(one, "rangesCut");
  // A lag that is null or absent leaves the optional unset, which is later shown as unknown,
  // rather than failing the report.
  if (one.contains("lag") && one.at("lag").is_number_integer()) {
    partition.lag = one.at("lag").get<int64_t>();
  }
  return partition;
}

// A time that is not an integer, such as null, becomes -1. feed::timeAt takes a negative time as
// unknown and does not interpolate with it.
int64_t timeOrNone(const Json &value) {
  return value.is_number_integer() ? value.get<int64_t>() : int64_t{-1};
}

// A range stands for an arithmetic run of values: firstSsc 10, step 2 and 3 packets mean 10, 12
// and 14, each taken modulo the modulus. The two time fields must be present, though they may be
// null.
SeenRange readSeenRange(const Json &one) {
  SeenRange range;
  range.partition = field<int32_t>(one, "partition");
  range.firstOffset = field<int64_t>(one, "firstOffset");
  range.lastOffset = field<int64_t>(one, "lastOffset");
  range.firstSsc = field<uint32_t>(one, "firstSsc");
  range.step = field<uint32_t>(one, "step");
  range.packets = field<int64_t>(one, "packets");
  range.firstTimeMs = timeOrNone(field<Json>(one, "firstTimeMs"));
  range.lastTimeMs = timeOrNone(field<Json>(one, "lastTimeMs"));
  // The feed takes packets - 1 as the number of the last packet, so there must be at least one.
  // packetsReadBefore treats a step of 0 as a single packet, hence 0 passes only where the range
  // holds just one.
  if (range.packets < 1 || range.lastOffset < range.firstOffset ||
      (range.packets > 1 && range.step == 0)) {
    throw std::runtime_error("a range of values that holds no packet, or "
                             "whose offsets or step do not fit its packets");
  }
  return range;
}

ReportedSequence readSequence(const Json &json) {
  ReportedSequence sequence;
  sequence.byTelescope = field<std::string>(json, "key") == "telescope";
  sequence.modulus = field<uint64_t>(json, "modulus");
  // The feed computes modulo this number and narrows the result to 32 bits; up to 2^32 the highest
  // value, 2^32 - 1, still fits.
  if (sequence.modulus < 2 || sequence.modulus > (uint64_t{1} << 32)) {
    throw std::runtime_error("a modulus outside 2 to 2^32");
  }
  for (const Json &one : field<Json>(json, "sources")) {
    ReportedSequence::Source source;
    source.telescopeId = field<int32_t>(one, "telescopeId");
    // Keyed by telescope, the sources have no subtype to read; a fixed 0 lets the ranges of one
    // telescope from several reports meet under one key in cursorsOnce.
    source.subType = sequence.byTelescope ? 0 : field<int32_t>(one, "subType");
    for (const Json &range : field<Json>(one, "ranges")) {
      source.ranges.push_back(readSeenRange(range));
    }
    // A source the run did not check is as incomplete as one whose ranges were cut, so both lower
    // the exactness of the merged sequence figures.
    source.cut = field<bool>(one, "rangesCut") || !field<bool>(one, "checked");
    sequence.sources.push_back(std::move(source));
  }
  return sequence;
}

} // namespace

// Nothing half read is returned: whatever the parser or a reader throws ends up in `problem`, with
// an empty result. The "sequence" part may be absent, but one that is present and malformed makes
// the whole report unreadable.
std::optional<Report> readReport(const std::string &path,
                                 std::string &problem) {
  std::ifstream in(path);
  if (!in) {
    problem = "cannot open it";
    return std::nullopt;
  }
  try {
    const Json json = Json::parse(in);
    Report report;
    report.path = path;
    report.topic = field<std::string>(field<Json>(json, "parameters"), "topic");
    report.end = field<std::string>(json, "end");
    report.packets = field<int64_t>(json, "packets");
    for (const Json &one : field<Json>(json, "partitions")) {
      report.partitions.push_back(readPartition(one));
    }
    if (json.contains("sequence")) {
      report.sequence = readSequence(json.at("sequence"));
    }
    return report;
  } catch (const std::exception &error) {
    problem = std::string("not a packet-consumer report with offset ranges: ") +
              error.what();
    return std::nullopt;
  }
}

// Example: ranges 0-9, 5-14 and 20-24, each full, count 25 packets. The sweep covers 10, then 5
// more (10-14), then 5 after a gap of 5 (15-19). That gives 20 unique, 5 reread and 5 gap offsets,
// with first offset 0 and last 24.
MergedFigures mergeRanges(std::vector<ReportedPartition::Range> ranges,
                          bool &exact, int64_t &firstOffset,
                          int64_t &lastOffset) {
  MergedFigures figures;
  std::sort(ranges.begin(), ranges.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
  // The union of the ranges, swept in the order of their first offsets:
  // `end` is one past the highest offset covered so far.
  int64_t covered = 0, end = -1;
  for (const ReportedPartition::Range &range : ranges) {
    figures.packets += range.packets;
    // Some offsets in the range carry no counted packet, and which ones is not known, so covered
    // offsets no longer equal distinct packets.
    if (range.packets != range.last - range.first + 1) {
      exact = false;
    }
    // The first range sets the start of the sweep, so offsets before it are not counted as a gap.
    if (end < 0) {
      firstOffset = range.first;
      end = range.first;
    } else if (range.first > end) {
      figures.gapOffsets += range.first - end;
      end = range.first;
    }
    // A range that lies wholly within what is covered adds nothing and must not move `end` back,
    // or later ranges would be counted as new again.
    if (range.last + 1 > end) {
      covered += range.last + 1 - end;
      end = range.last + 1;
    }
  }
  lastOffset = end - 1;
  // With holes, the offsets covered can outnumber the packets: 0-9 holding 7 packets covers 10.
  // The cap makes that 7 unique and keeps rereadPackets from going negative.
  figures.uniquePackets = std::min(covered, figures.packets);
  figures.rereadPackets = figures.packets - figures.uniquePackets;
  return figures;
}

using feed::Cursor;
using feed::SourceInPartition;

namespace {

// Every packet of the ranges, each once, by source and partition.
std::vector<Cursor> cursorsOnce(const std::vector<ReportedSequence> &reported,
                                bool &exact) {
  // Ranges are pooled over all reports first, since packetsOnce can only drop a packet read twice
  // when it sees both ranges together. It sorts them itself, so the order of the reports does not
  // matter here.
  std::map<SourceInPartition, std::vector<SeenRange>> ranges;
  for (const ReportedSequence &one : reported) {
    for (const ReportedSequence::Source &source : one.sources) {
      if (source.cut) {
        exact = false;
      }
      for (const SeenRange &range : source.ranges) {
        ranges[{source.telescopeId, source.subType, range.partition}].push_back(
            range);
      }
    }
  }
  std::vector<Cursor> cursors;
  for (const auto &[where, all] : ranges) {
    // Each source and partition needs its own fresh mark; one carried over would make packetsOnce
    // skip the packets of the next at offsets already passed.
    feed::Covered covered;
    cursors.push_back({where, feed::packetsOnce(all, reported.front().modulus,
                                                exact, covered)});
  }
  return cursors;
}

SequenceSettings mergedSettings(const ReportedSequence &first, bool live,
                                int64_t latenessMs) {
  return SequenceSettings{first.byTelescope ? SequenceKey::Telescope
                                            : SequenceKey::TelescopeAndSubType,
                          first.modulus, live, latenessMs};
}

} // namespace

// `reported` must not be empty, and its entries must share key and modulus, as those of the first
// are used for all; mergeReports makes sure of both before calling.
SequenceSummary mergeSequences(const std::vector<ReportedSequence> &reported,
                               bool &exact) {
  const ReportedSequence &first = reported.front();
  SequenceCheck check(mergedSettings(first, /*live=*/false, 0));
  std::vector<Cursor> cursors = cursorsOnce(reported, exact);
  {
    // The block ends the follower's life, after its own finish, before the check itself is
    // finished and summed up.
    const std::unique_ptr<SequenceFollower> follower = check.follower();
    feed::feedByTime(cursors, first.modulus, *follower);
    follower->finish();
  }
  check.finish();
  SequenceSummary summary = check.summary();
  if (summary.untracked > 0) {
    exact = false; // sources beyond the check's bounds
  }
  return summary;
}

namespace {

// Why the reports' sequence figures cannot be merged; empty if they can.
std::string sequenceMismatch(const std::vector<Report> &reports) {
  const Report &first = reports.front();
  for (const Report &report : reports) {
    // This test has to come first: when the first report has no sequence, the loop returns here
    // before first.sequence is dereferenced below.
    if (!report.sequence) {
      return report.path + " was run without --check-sequence";
    }
    if (report.sequence->byTelescope != first.sequence->byTelescope ||
        report.sequence->modulus != first.sequence->modulus) {
      return report.path +
             " checked sequences with another --sequence-key "
             "or --ssc-modulus than " +
             first.path;
    }
  }
  return "";
}

} // namespace

std::optional<Merged> mergeReports(const std::vector<Report> &reports,
                                   std::string &problem) {
  Merged merged;
  if (reports.empty()) {
    problem = "no report to merge";
    return std::nullopt;
  }
  merged.topic = reports.front().topic;
  std::map<int32_t, std::vector<ReportedPartition::Range>> ranges;
  std::map<int32_t, std::optional<int64_t>> lags;
  const Report *latest = &reports.front();
  for (const Report &report : reports) {
    if (report.topic != merged.topic) {
      problem = report.path + " is a report on topic \"" + report.topic +
                "\", " + reports.front().path + " on \"" + merged.topic + "\"";
      return std::nullopt;
    }
    merged.reports.push_back(report.path);
    // The ends are compared as text, which follows time as long as they are written in one ISO
    // 8601 form in UTC. Of reports with equal ends, the earliest in the list is kept.
    if (report.end > latest->end) {
      latest = &report;
    }
    for (const ReportedPartition &partition : report.partitions) {
      // The entry is made even when the report lists no range for the partition, so the partition
      // still shows up in the merged figures.
      auto &all = ranges[partition.partition];
      all.insert(all.end(), partition.ranges.begin(), partition.ranges.end());
      if (partition.rangesCut) {
        merged.exact = false;
      }
    }
  }
  for (const ReportedPartition &partition : latest->partitions) {
    lags[partition.partition] = partition.lag;
  }
  for (const auto &[number, all] : ranges) {
    MergedPartition partition;
    partition.partition = number;
    partition.figures = mergeRanges(all, merged.exact, partition.firstOffset,
                                    partition.lastOffset);
    // A partition that the latest report does not mention gets an unset lag here; the lag of an
    // older report is not used in its place.
    partition.lag = lags[number];
    merged.totals.packets += partition.figures.packets;
    merged.totals.uniquePackets += partition.figures.uniquePackets;
    merged.totals.rereadPackets += partition.figures.rereadPackets;
    merged.totals.gapOffsets += partition.figures.gapOffsets;
    merged.partitions.push_back(partition);
  }
  // When no report checked sequences, both `sequence` and `noSequence` stay empty, and there is
  // nothing to complain of. When only some did, sequenceMismatch names a report that did not.
  if (std::any_of(reports.begin(), reports.end(),
                  [](const Report &r) { return r.sequence.has_value(); })) {
    merged.noSequence = sequenceMismatch(reports);
    if (merged.noSequence.empty()) {
      std::vector<ReportedSequence> sequences;
      for (const Report &report : reports) {
        // An empty mismatch has shown that every report holds a sequence, so the dereference is
        // valid.
        sequences.push_back(*report.sequence);
      }
      merged.sequence = mergeSequences(sequences, merged.sequenceExact);
    }
  }
  return merged;
}

namespace {

std::string figuresText(const MergedFigures &f) {
  return std::to_string(f.packets) + " packets, " +
         std::to_string(f.uniquePackets) + " unique, " +
         std::to_string(f.rereadPackets) + " reread, " +
         std::to_string(f.gapOffsets) + " gap offsets";
}

Json figuresJson(const MergedFigures &f) {
  return {{"packets", f.packets},
          {"uniquePackets", f.uniquePackets},
          {"rereadPackets", f.rereadPackets},
          {"gapOffsets", f.gapOffsets}};
}

Json orNull(const std::optional<int64_t> &value) {
  return value ? Json(*value) : Json(nullptr);
}

// Offsets start at 0, so a negative one means that nothing was counted, and is written as null.
Json offsetOrNull(int64_t offset) {
  return offset >= 0 ? Json(offset) : Json(nullptr);
}

} // namespace

std::string mergedLines(const Merged &merged) {
  std::ostringstream out;
  out << "Merged " << merged.reports.size() << " reports of topic "
      << merged.topic << "\n";
  for (const MergedPartition &one : merged.partitions) {
    out << "Partition " << one.partition << ": " << figuresText(one.figures)
        << ", lag " << (one.lag ? std::to_string(*one.lag) : "unknown") << "\n";
  }
  out << "Total: " << figuresText(merged.totals) << "\n";
  if (!merged.exact) {
    out << "Bounds only: a report's ranges were cut, or held offsets without "
           "a message\n";
  }
  if (merged.sequence) {
    out << sequenceLines(*merged.sequence) << "\n";
    if (!merged.sequenceExact) {
      out << "Sequence figures are bounds: a report's ranges of values were "
             "cut\n";
    }
  }
  std::string lines = out.str();
  lines.pop_back(); // printed as lines, which end the last one
  return lines;
}

std::string mergedJson(const Merged &merged) {
  Json partitions = Json::array();
  for (const MergedPartition &one : merged.partitions) {
    // The JSON type keeps keys in the order they are inserted, so the order of these statements is
    // the order in the output.
    Json partition = {{"partition", one.partition}};
    partition.update(figuresJson(one.figures));
    partition["firstOffset"] = offsetOrNull(one.firstOffset);
    partition["lastOffset"] = offsetOrNull(one.lastOffset);
    partition["lag"] = orNull(one.lag);
    partitions.push_back(std::move(partition));
  }
  Json json = {{"topic", merged.topic}, {"reports", merged.reports}};
  json.update(figuresJson(merged.totals));
  json["exact"] = merged.exact;
  json["partitions"] = partitions;
  // Both keys are left out when there is no merged sequence; the reason in `noSequence` is not
  // part of the JSON.
  if (merged.sequence) {
    json["sequence"] = sequenceJson(*merged.sequence);
    json["sequenceExact"] = merged.sequenceExact;
  }
  // Report paths and the topic may hold bytes that are not valid UTF-8. The replace handler writes
  // a replacement character for them, where the default one would throw.
  return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}
