/*
 * Turns the facts of a finished run into an indented JSON report, handed to a callback in pieces.
 * Small helpers each build one part of a tree, giving null for a figure that is unknown, so that a
 * reader can tell it from zero. The ranges seen per source stay out of the tree: it holds a marker
 * string for each, and writeReportJson() replaces these with the ranges while it sends the text.
 * reportJson() runs the same path and gathers the pieces in one string.
 */
#include "report/JsonReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <utility>

#include <librdkafka/rdkafka.h>
#include <nlohmann/json.hpp>

#include "check/SequenceJson.h"

// Fields in the order the schema lists them, for a reader's eye.
using Json = nlohmann::ordered_json;

namespace {

// A number as the report line prints it; null where that is not a number
// JSON knows (nan, inf).
Json printedNumber(const std::string &text) {
  char *end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The whole text has to be a number: "12.5" gives 12.5, while "", "12.5x" and "nan" give null.
  if (end == text.c_str() || *end != '\0' || !std::isfinite(value)) {
    return nullptr;
  }
  return value;
}

Json finiteOrNull(double value) {
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

// 0 is a real offset, the first of a partition; only negative values stand for an unknown one.
Json offsetOrNull(int64_t offset) {
  return offset >= 0 ? Json(offset) : Json(nullptr);
}

std::string isoTime(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      when.time_since_epoch())
                      .count();
  // 1500 ms after the epoch splits into second 1 and 500 ms, printed as
  // "1970-01-01T00:00:01.500Z".
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

Json parametersJson(const ConsumerConfigurator &configurator) {
  const auto &params = configurator.params;
  return {{"groupID", params.at("groupID")},
          {"kafkaIp", params.at("kafkaIp")},
          {"kafkaPort", params.at("kafkaPort")},
          {"topic", params.at("topic")}};
}

// The extra client properties, secrets masked as the banner shows them.
Json propertiesJson(const ConsumerConfigurator &configurator) {
  // Made an object explicitly: a default Json would print as null, not {}, when there are no
  // properties.
  Json properties = Json::object();
  for (const auto &[name, value] : configurator.clientProperties) {
    properties[name] = shownValue(name, value);
  }
  return properties;
}

Json secondsOrNull(bool known, double ms) {
  return known ? Json(ms / 1000) : Json(nullptr);
}

// The packets' ages; with `timestampType`, the kind of their timestamps.
Json ageJson(const AgeHistogram &age, int64_t withoutTimestamp,
             const int *timestampType = nullptr) {
  // Without a single timestamp the quantiles and the maximum mean nothing and become null, while
  // the two counts are still given.
  const bool any = age.count() > 0;
  Json out = Json::object();
  // The key appears only when the caller passes a type, as partitionsJson() does; the age of the
  // whole run has none. A type that is neither of the two gives null.
  if (timestampType != nullptr) {
    out["timestampType"] =
        *timestampType == RD_KAFKA_TIMESTAMP_CREATE_TIME ? Json("create-time")
        : *timestampType == RD_KAFKA_TIMESTAMP_LOG_APPEND_TIME
            ? Json("log-append-time")
            : Json(nullptr);
  }
  out["withTimestamp"] = age.count();
  out["withoutTimestamp"] = withoutTimestamp;
  out["medianSeconds"] = secondsOrNull(any, age.quantileMs(0.5));
  out["p99Seconds"] = secondsOrNull(any, age.quantileMs(0.99));
  out["maxSeconds"] = secondsOrNull(any, static_cast<double>(age.oldestMs()));
  return out;
}

const char *rangeEnd(CountedRange::End end) {
  switch (end) {
  case CountedRange::End::Held:
    return "held";
  case CountedRange::End::Revoked:
    return "revoked";
  case CountedRange::End::Lost:
    return "lost";
  }
  return "held";
}

// The offsets counted, range by range: what a merge of several reports
// lines up.
Json rangesJson(const std::vector<CountedRange> &ranges) {
  Json out = Json::array();
  for (const CountedRange &range : ranges) {
    // nlohmann reads a list of pairs that each begin with a string as an object, so this appends
    // one object per range.
    out.push_back({{"firstOffset", range.first},
                   {"lastOffset", range.last},
                   {"packets", range.packets},
                   {"committed", range.committed()},
                   {"ended", rangeEnd(range.end)}});
  }
  return out;
}

Json partitionsJson(const RunSnapshot &figures) {
  Json partitions = Json::array();
  for (const auto &[partition, one] : figures.partitions) {
    // The group's lag: what no member has committed yet.
    const bool lagKnown = one.endOffset >= 0 && one.groupCommitted >= 0;
    // An end offset of 120 with 100 committed by the group gives a lag of 20. If the commit is
    // ahead of the end offset held here, the lag is 0 rather than negative; if either is unknown,
    // it is null. A list that reaches kMaxCountedRanges already sets `rangesCut`.
    partitions.push_back(
        {{"partition", partition},
         {"held", one.held},
         {"firstOffset", offsetOrNull(one.firstOffset)},
         {"lastOffset", offsetOrNull(one.lastOffset)},
         {"packets", one.packets},
         {"committed", offsetOrNull(one.committed)},
         {"groupCommitted", offsetOrNull(one.groupCommitted)},
         {"endOffset", offsetOrNull(one.endOffset)},
         {"lag", lagKnown ? Json(std::max<int64_t>(
                                one.endOffset - one.groupCommitted, 0))
                          : Json(nullptr)},
         {"ranges", rangesJson(one.ranges)},
         {"rangesCut", one.ranges.size() >= kMaxCountedRanges},
         {"age", ageJson(one.age, one.withoutTimestamp, &one.timestampType)}});
  }
  return partitions;
}

Json flowJson(const FlowFigures &flow) {
  // Keeps the keys of the normal case, so a reader finds the same shape for a run without packets.
  if (flow.packets == 0) {
    return {{"firstPacket", nullptr},
            {"lastPacket", nullptr},
            {"packetsPerSecond", nullptr},
            {"payloadBytes", 0},
            {"megabytesPerSecond", nullptr}};
  }
  const double seconds = flow.seconds();
  // 3000 packets of 6,000,000 bytes in all over 2 s give 1500 packets and 3 megabytes (of 10^6
  // bytes) a second. With no time between first and last packet the rate is NAN here, which
  // finiteOrNull() turns into null.
  const double rate =
      seconds > 0 ? static_cast<double>(flow.packets) / seconds : NAN;
  const double mbps =
      seconds > 0 ? static_cast<double>(flow.bytes) / 1e6 / seconds : NAN;
  return {{"firstPacket", isoTime(flow.firstWall)},
          {"lastPacket", isoTime(flow.lastWall())},
          {"packetsPerSecond", finiteOrNull(rate)},
          {"payloadBytes", flow.bytes},
          {"megabytesPerSecond", finiteOrNull(mbps)}};
}

Json errorsJson(const RunSnapshot &figures) {
  Json reasons = Json::array();
  for (const auto &[text, count] : figures.errorsByText) {
    reasons.push_back({{"reason", text}, {"count", count}});
  }
  return {{"count", figures.errors}, {"reasons", reasons}};
}

// What --fail-on named, and what of it the run saw, with how many.
Json failOnJson(const RunFacts &facts) {
  const FailOn &failOn = facts.configurator.run.failOn;
  // Same order as in failuresSeen(), so both lists read alike. With missing and errors asked for
  // and 3 values missing, `asked` names both and `seen` holds only missing with 3.
  const std::pair<bool, const char *> names[] = {
      {failOn.undecodable, "undecodable"}, {failOn.missing, "missing"},
      {failOn.duplicated, "duplicated"},   {failOn.restarts, "restarts"},
      {failOn.reordered, "reordered"},     {failOn.errors, "errors"}};
  Json asked = Json::array(), seen = Json::array();
  for (const auto &[on, name] : names) {
    if (on) {
      asked.push_back(name);
    }
  }
  for (const FailedOn &failure : facts.outcome.failures) {
    seen.push_back({{"what", failure.what}, {"count", failure.count}});
  }
  return {{"asked", asked}, {"seen", seen}};
}

// The group's figures, of the sequence's shape without the ranges, with
// how many members were current; or why the run has none.
Json groupJson(const ReportSnapshot &figures) {
  // Stays null unless there are figures or a problem, which the caller checks first. Both can be
  // present, and then `problem` stands beside the figures.
  Json group;
  if (figures.group) {
    group = sequenceJson(figures.group->sequence);
    for (Json &source : group["sources"]) {
      source.erase("ranges");
      source.erase("rangesCut");
    }
    group["name"] = figures.group->group;
    group["members"] = figures.group->members;
    group["exact"] = figures.group->exact;
  }
  if (!figures.groupProblem.empty()) {
    group["problem"] = figures.groupProblem;
  }
  return group;
}

} // namespace

// The pieces are views into a local string, so `out` must use or copy each before it returns. Once
// it returns false no further piece is sent from here, and the result is false.
bool writeReportJson(const RunFacts &facts,
                     const std::function<bool(std::string_view)> &out) {
  const ReportSnapshot &figures = facts.figures;
  // Where each source's ranges go in the text: a string no other value of
  // the report can hold, for the nonce.
  const std::string marker =
      "@ranges:" + std::to_string(std::random_device{}()) + ":";
  // The order of these assignments is the order of the fields in the text, as ordered_json keeps
  // insertion order.
  Json report;
  report["parameters"] = parametersJson(facts.configurator);
  report["properties"] = propertiesJson(facts.configurator);
  report["start"] = isoTime(facts.start);
  report["end"] = isoTime(facts.end);
  report["elapsedSeconds"] = printedNumber(facts.elapsedSeconds);
  // Needs text that begins with a number; std::stoll throws otherwise.
  report["packets"] = std::stoll(facts.packets);
  report["packetsPerSecond"] = printedNumber(facts.packetsPerSecond);
  report["flow"] = flowJson(figures.flow);
  report["age"] = ageJson(figures.age, figures.withoutTimestamp);
  report["undecodable"] = figures.undecodable;
  report["trailingBytes"] = {{"packets", figures.trailing},
                             {"bytes", figures.trailingBytes}};
  report["errors"] = errorsJson(figures);
  report["stop"] = {{"by", facts.outcome.stoppedBy},
                    {"text", facts.outcome.stopText}};
  report["partitions"] = partitionsJson(figures);
  if (figures.sequence) {
    report["sequence"] = sequenceJson(*figures.sequence, marker);
  }
  if (figures.group || !figures.groupProblem.empty()) {
    report["group"] = groupJson(figures);
  }
  report["committed"] = facts.outcome.committed;
  if (facts.configurator.run.failOn.any()) {
    report["failOn"] = failOnJson(facts);
  }
  report["exitStatus"] = facts.outcome.exitStatus;
  // The client's texts are not always UTF-8: a byte that is not becomes
  // U+FFFD rather than failing the report.
  const std::string text =
      report.dump(2, ' ', false, Json::error_handler_t::replace);
  // Everything before `from` has been sent or replaced.
  size_t from = 0;
  if (figures.sequence) {
    const std::vector<SourceFigures> &sources = figures.sequence->sources;
    for (size_t i = 0; i < sources.size(); ++i) {
      // The quotes belong to the placeholder: they go with it, so the ranges do not end up inside
      // a string, and the closing one keeps source 1 from matching source 10.
      const std::string placeholder = "\"" + marker + std::to_string(i) + "\"";
      const size_t at = text.find(placeholder, from);
      if (at == std::string::npos) {
        // A source without a placeholder is passed over; `from` stays, so no text is lost.
        continue;
      }
      if (!out(std::string_view(text).substr(from, at - from)) ||
          !writeSeenRanges(sources[i].ranges, out)) {
        return false;
      }
      // With a marker of "@ranges:7:" the placeholder for source 0 is 13 characters long, quotes
      // included; found at 500, it makes the next piece start at 513.
      from = at + placeholder.size();
    }
  }
  // The rest after the last placeholder, or the whole report when the run has no sequence figures.
  return out(std::string_view(text).substr(from));
}

std::string reportJson(const RunFacts &facts) {
  std::string all;
  // This callback never refuses a piece, so the result need not be looked at.
  writeReportJson(facts, [&all](std::string_view piece) {
    all += piece;
    return true;
  });
  return all;
}
