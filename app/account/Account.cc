#include "account/Account.h"

#include <charconv>
#include <exception>
#include <functional>
#include <iterator>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

using Json = nlohmann::json;

Account accountOf(CheckAccount &&check, const std::string &group,
                  const std::string &topic, const std::string &member,
                  const std::string &run) {
  Account account;
  account.group = group;
  account.topic = topic;
  account.member = member;
  account.run = run;
  account.topicPartitions = check.topicPartitions;
  account.byTelescope = check.byTelescope;
  account.modulus = check.modulus;
  for (CheckAccount::Source &source : check.sources) {
    account.sources.push_back(
        {source.telescopeId, source.subType, std::move(source.ranges), false});
  }
  for (const auto &[partition, clock] : check.clocks) {
    account.partitions.push_back({partition, clock, -1});
  }
  return account;
}

void tellEndsAtStop(Account &account,
                    const std::map<int32_t, int64_t> &endsAtStop) {
  for (AccountPartition &partition : account.partitions) {
    const auto end = endsAtStop.find(partition.partition);
    if (end == endsAtStop.end() || end->second < 0) {
      continue;
    }
    partition.clock.atEnd = end->second == partition.clock.nextOffset;
    if (partition.clock.atEnd) {
      partition.clock.endOffset = end->second;
    }
  }
}

namespace {

// A range as its array of eight numbers, written straight: a record holds
// up to kMaxRangesInRecord of them, and a JSON value for each would cost
// the thread that publishes (the loop's) ten times as much.
void appendRange(std::string &out, const SeenRange &r) {
  char text[8 * 21 + 9];
  char *at = text;
  const auto put = [&at, &text](auto value, char after) {
    at = std::to_chars(at, std::end(text), value).ptr;
    *at++ = after;
  };
  *at++ = '[';
  put(r.partition, ',');
  put(r.firstOffset, ',');
  put(r.lastOffset, ',');
  put(r.firstSsc, ',');
  put(r.step, ',');
  put(r.packets, ',');
  put(r.firstTimeMs, ',');
  put(r.lastTimeMs, ']');
  out.append(text, at);
}

SeenRange rangeOf(const Json &j) {
  SeenRange r;
  r.partition = j.at(0).get<int32_t>();
  r.firstOffset = j.at(1).get<int64_t>();
  r.lastOffset = j.at(2).get<int64_t>();
  r.firstSsc = j.at(3).get<uint32_t>();
  r.step = j.at(4).get<uint32_t>();
  r.packets = j.at(5).get<int64_t>();
  r.firstTimeMs = j.at(6).get<int64_t>();
  r.lastTimeMs = j.at(7).get<int64_t>();
  return r;
}

Json partitionJson(const AccountPartition &p) {
  const PartitionClock &c = p.clock;
  return {{"partition", p.partition}, {"started", c.started},
          {"midStream", c.midStream}, {"startMs", c.startMs},
          {"newestMs", c.newestMs},   {"atEnd", c.atEnd},
          {"endOffset", c.endOffset}, {"nextOffset", c.nextOffset},
          {"committed", p.committed}};
}

AccountPartition partitionOf(const Json &j) {
  AccountPartition p;
  p.partition = j.at("partition").get<int32_t>();
  PartitionClock &c = p.clock;
  c.started = j.at("started").get<bool>();
  c.midStream = j.at("midStream").get<bool>();
  c.startMs = j.at("startMs").get<int64_t>();
  c.newestMs = j.at("newestMs").get<int64_t>();
  c.atEnd = j.at("atEnd").get<bool>();
  c.endOffset = j.at("endOffset").get<int64_t>();
  c.nextOffset = j.at("nextOffset").get<int64_t>();
  p.committed = j.at("committed").get<int64_t>();
  return p;
}

// A record of `a`: its sources' ranges from `from` (a source's index and a
// range's) up to `count` ranges; the partitions in the last. The record's
// other fields are a JSON value; its sources are written after them.
std::string recordValue(const Account &a, int64_t number, size_t &source,
                        size_t &range, size_t count) {
  std::string sources = "[";
  while (source < a.sources.size() && count > 0) {
    const ReportedSequence::Source &s = a.sources[source];
    if (sources.size() > 1) {
      sources += ',';
    }
    sources += "{\"telescopeId\":" + std::to_string(s.telescopeId) +
               ",\"subType\":" + std::to_string(s.subType) + ",\"ranges\":[";
    for (size_t first = range; range < s.ranges.size() && count > 0;
         ++range, --count) {
      if (range > first) {
        sources += ',';
      }
      appendRange(sources, s.ranges[range]);
    }
    sources += "]}";
    if (range == s.ranges.size()) {
      ++source;
      range = 0;
    }
  }
  sources += ']';
  const bool complete = source == a.sources.size();
  Json partitions = Json::array();
  if (complete) {
    for (const AccountPartition &p : a.partitions) {
      partitions.push_back(partitionJson(p));
    }
  }
  const Json fields = {{"format", kAccountFormat},
                       {"version", kAccountVersion},
                       {"group", a.group},
                       {"topic", a.topic},
                       {"member", a.member},
                       {"run", a.run},
                       {"number", number},
                       {"complete", complete},
                       {"publishedMs", a.publishedMs},
                       {"intervalMs", a.intervalMs},
                       {"latenessMs", a.latenessMs},
                       {"final", a.final},
                       {"cut", a.cut},
                       {"topicPartitions", a.topicPartitions},
                       {"byTelescope", a.byTelescope},
                       {"modulus", a.modulus},
                       {"partitions", std::move(partitions)}};
  std::string value = fields.dump();
  value.pop_back(); // the object's '}'
  value += ",\"sources\":" + sources + '}';
  return value;
}

} // namespace

bool forEachAccountValue(const Account &account, int64_t number,
                         const std::function<bool(const std::string &)> &out) {
  size_t source = 0, range = 0;
  do {
    if (!out(recordValue(account, number++, source, range,
                         kMaxRangesInRecord))) {
      return false;
    }
  } while (source < account.sources.size());
  return true;
}

std::vector<std::string> accountValues(const Account &account, int64_t number) {
  std::vector<std::string> values;
  forEachAccountValue(account, number, [&values](const std::string &value) {
    values.push_back(value);
    return true;
  });
  return values;
}

std::optional<Account> readAccount(const std::string &value,
                                   std::string *problem) {
  try {
    const Json j = Json::parse(value);
    if (j.at("format").get<std::string>() != kAccountFormat) {
      *problem = "not an account of packet-consumer";
      return std::nullopt;
    }
    if (const int version = j.at("version").get<int>();
        version != kAccountVersion) {
      *problem = "an account of version " + std::to_string(version) +
                 ", this program reads version " +
                 std::to_string(kAccountVersion);
      return std::nullopt;
    }
    Account a;
    a.group = j.at("group").get<std::string>();
    a.topic = j.at("topic").get<std::string>();
    a.member = j.at("member").get<std::string>();
    a.run = j.at("run").get<std::string>();
    a.publishedMs = j.at("publishedMs").get<int64_t>();
    a.intervalMs = j.at("intervalMs").get<int64_t>();
    a.latenessMs = j.at("latenessMs").get<int64_t>();
    a.final = j.at("final").get<bool>();
    a.number = j.at("number").get<int64_t>();
    a.complete = j.at("complete").get<bool>();
    a.cut = j.at("cut").get<bool>();
    a.topicPartitions = j.at("topicPartitions").get<int32_t>();
    a.byTelescope = j.at("byTelescope").get<bool>();
    a.modulus = j.at("modulus").get<uint64_t>();
    for (const Json &p : j.at("partitions")) {
      a.partitions.push_back(partitionOf(p));
    }
    for (const Json &s : j.at("sources")) {
      ReportedSequence::Source source;
      source.telescopeId = s.at("telescopeId").get<int32_t>();
      source.subType = s.at("subType").get<int32_t>();
      for (const Json &r : s.at("ranges")) {
        source.ranges.push_back(rangeOf(r));
      }
      a.sources.push_back(std::move(source));
    }
    return a;
  } catch (const std::exception &e) {
    *problem = std::string("not an account: ") + e.what();
    return std::nullopt;
  }
}
