/*
 * Turns what a check took in into an account, splits that account into JSON records and reads such
 * records back. accountOf() builds the account and tellEndsAtStop() may correct its partitions
 * before forEachAccountValue() writes it out. The writer keeps its place in two indexes, a
 * source's and a range's, which pass from record to record, so that a source with many ranges goes
 * on in the next one. Reading runs the other way through AccountReader, where a missing field, a
 * wrong type or a number out of range throws and ends as a problem text. Writer and reader must
 * agree on field names and on the order of a range's eight numbers.
 */
#include "account/Account.h"

#include <charconv>
#include <exception>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>
#include <simdjson.h>

using Json = nlohmann::json;

// Moves the ranges out of `check`, so the caller must not count on them afterwards; the clocks and
// settings are copied. The times, `final`, `number` and `cut` stay at their defaults here, for the
// caller to fill in before the account is written.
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
    // No commit is known yet, so the position starts at -1, the value for none.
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
    // Assigned both ways, so an earlier true is taken back as well. With nextOffset 500, an end of
    // 500 gives atEnd true and endOffset 500; an end of 520 gives false and leaves endOffset as it
    // was.
    partition.clock.atEnd = end->second == partition.clock.nextOffset;
    if (partition.clock.atEnd) {
      partition.clock.endOffset = end->second;
    }
  }
}

namespace {

// A range as its array of eight numbers, written straight: a record holds
// up to kMaxRangesInRecord of them, and a JSON value for each, made on the
// thread that publishes (the loop's), cost a run of 2,000,000 packets whose
// sources share one counter 8 % of its time and 15 % of its CPU.
void appendRange(std::string &out, const SeenRange &r) {
  // An int64_t takes at most 20 characters with its sign, 21 with the comma or bracket after it,
  // so eight numbers and the opening bracket need 169 of these 177 bytes. to_chars() writes no
  // terminator, hence the append up to `at`.
  char text[8 * 21 + 9];
  char *at = text;
  const auto put = [&at, &text](auto value, char after) {
    at = std::to_chars(at, std::end(text), value).ptr;
    *at++ = after;
  };
  *at++ = '[';
  // rangeOf() reads these numbers by position: a change of order or count here needs the same
  // change there, and a new format version.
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

// The names must match those partitionOf() asks for; a name missing on either side makes the whole
// record unreadable.
Json partitionJson(const AccountPartition &p) {
  const PartitionClock &c = p.clock;
  return {{"partition", p.partition}, {"started", c.started},
          {"midStream", c.midStream}, {"startMs", c.startMs},
          {"newestMs", c.newestMs},   {"atEnd", c.atEnd},
          {"endOffset", c.endOffset}, {"nextOffset", c.nextOffset},
          {"committed", p.committed}};
}

// A record of `a`: its sources' ranges from `from` (a source's index and a
// range's) up to `count` ranges; the partitions in the last. The record's
// other fields are a JSON value; its sources are written after them.
std::string recordValue(const Account &a, int64_t number, size_t &source,
                        size_t &range, size_t count) {
  std::string sources = "[";
  // `source` and `range` belong to the caller and say where the next record goes on. With 10000
  // ranges to a record and sources of 15000 and 3000 ranges, the first record takes 10000 of
  // source 0 and leaves range at 10000; the second takes its other 5000, then the 3000 of source
  // 1, and is complete.
  while (source < a.sources.size() && count > 0) {
    const ReportedSequence::Source &s = a.sources[source];
    if (sources.size() > 1) {
      sources += ',';
    }
    sources += "{\"telescopeId\":" + std::to_string(s.telescopeId) +
               ",\"subType\":" + std::to_string(s.subType) + ",\"ranges\":[";
    // `first` is where this record takes the source up, so the comma test holds for a continued
    // source too: at range 10000 of a second record no comma is written before the first element.
    for (size_t first = range; range < s.ranges.size() && count > 0;
         ++range, --count) {
      if (range > first) {
        sources += ',';
      }
      appendRange(sources, s.ranges[range]);
    }
    sources += "]}";
    // Also true for a source without ranges, which is written with an empty array and passed. When
    // the count runs out exactly at a source's end the source still advances, so 10000 ranges of a
    // single source make one complete record and no empty one after it.
    if (range == s.ranges.size()) {
      ++source;
      range = 0;
    }
  }
  sources += ']';
  const bool complete = source == a.sources.size();
  // Made an array explicitly: a default JSON value is null, which the reader would refuse as
  // `partitions` in a record that is not complete.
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
  // The object is reopened to add the sources as text. It has fields before this point, so the
  // comma that follows is valid JSON.
  value.pop_back(); // the object's '}'
  value += ",\"sources\":" + sources + '}';
  return value;
}

} // namespace

bool forEachAccountValue(const Account &account, int64_t number,
                         const std::function<bool(const std::string &)> &out) {
  size_t source = 0, range = 0;
  // Runs at least once, so an account without sources still gives one complete record with its
  // partitions. Each turn starts with room for ranges and so moves `source` or `range` on, which
  // is what ends the loop.
  do {
    if (!out(recordValue(account, number++, source, range,
                         kMaxRangesInRecord))) {
      return false;
    }
  } while (source < account.sources.size());
  return true;
}

// Holds all the records in memory at once; forEachAccountValue() holds one at a time.
std::vector<std::string> accountValues(const Account &account, int64_t number) {
  std::vector<std::string> values;
  forEachAccountValue(account, number, [&values](const std::string &value) {
    values.push_back(value);
    return true;
  });
  return values;
}

namespace {

using simdjson::dom::element;

// The array `e` is, or the error thrown: held by value, as a range-for
// over value() of a temporary result would not hold it.
simdjson::dom::array arrayOf(element e) {
  simdjson::dom::array array = e.get_array().value();
  return array;
}

// A number of type T, refused where it lies outside T.
template <typename T> T numberOf(element e) {
  // Read as unsigned, since the upper half of uint64_t does not fit the int64_t the other types go
  // through.
  if constexpr (std::is_same_v<T, uint64_t>) {
    return e.get_uint64().value();
  } else {
    // A fraction, a string or a number beyond int64_t throws here; the check below then catches
    // what the cast would cut, such as 3000000000 for an int32_t.
    const int64_t n = e.get_int64().value();
    if (!std::in_range<T>(n)) {
      throw std::out_of_range("number " + std::to_string(n) + " out of range");
    }
    return static_cast<T>(n);
  }
}

// The member `name` of `object` as a T. value() throws when the member is absent or of another
// type, so no field is optional and none falls back to a default.
template <typename T> T field(element object, const char *name) {
  const element e = object.at_key(name).value();
  if constexpr (std::is_same_v<T, bool>) {
    return e.get_bool().value();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return std::string(e.get_string().value());
  } else {
    return numberOf<T>(e);
  }
}

// The inverse of appendRange(): exactly eight integers, in its order.
SeenRange rangeOf(element e) {
  int64_t n[8];
  size_t count = 0;
  for (const element one : arrayOf(e)) {
    // Tested before the store, so that a ninth number cannot be written past the end of `n`.
    if (count == 8) {
      throw std::out_of_range("a range of more than 8 numbers");
    }
    n[count++] = one.get_int64().value();
  }
  if (count != 8) {
    throw std::out_of_range("a range of " + std::to_string(count) +
                            " numbers, not 8");
  }
  // Only these three are narrower than the int64_t they were read as; the casts below would
  // otherwise change their values silently.
  if (!std::in_range<int32_t>(n[0]) || !std::in_range<uint32_t>(n[3]) ||
      !std::in_range<uint32_t>(n[4])) {
    throw std::out_of_range("a range's partition, value or step out of range");
  }
  return SeenRange{
      static_cast<int32_t>(n[0]),  n[1], n[2], static_cast<uint32_t>(n[3]),
      static_cast<uint32_t>(n[4]), n[5], n[6], n[7]};
}

AccountPartition partitionOf(element e) {
  AccountPartition p;
  p.partition = field<int32_t>(e, "partition");
  PartitionClock &c = p.clock;
  c.started = field<bool>(e, "started");
  c.midStream = field<bool>(e, "midStream");
  c.startMs = field<int64_t>(e, "startMs");
  c.newestMs = field<int64_t>(e, "newestMs");
  c.atEnd = field<bool>(e, "atEnd");
  c.endOffset = field<int64_t>(e, "endOffset");
  c.nextOffset = field<int64_t>(e, "nextOffset");
  p.committed = field<int64_t>(e, "committed");
  return p;
}

} // namespace

// Constructor and destructor are defined here because the header only declares the parser:
// unique_ptr needs the complete type to delete it.
AccountReader::AccountReader()
    : parser_(std::make_unique<simdjson::dom::parser>()) {}

AccountReader::~AccountReader() = default;

std::optional<Account> AccountReader::read(std::string_view value,
                                           std::string *problem) {
  // The errors of simdjson and those thrown by the helpers above all derive from std::exception,
  // so one bad record gives a problem text and the reader can go on to the next.
  try {
    // parse() copies the bytes into a buffer of its own, with the padding
    // it reads past their end.
    const element j = parser_->parse(value.data(), value.size()).value();
    // Format and version come before the other fields, so that another version's record is told as
    // such and not as one with a field missing.
    if (field<std::string>(j, "format") != kAccountFormat) {
      *problem = "not an account of packet-consumer";
      return std::nullopt;
    }
    if (const int version = field<int>(j, "version");
        version != kAccountVersion) {
      *problem = "an account of version " + std::to_string(version) +
                 ", this program reads version " +
                 std::to_string(kAccountVersion);
      return std::nullopt;
    }
    // `j` points into the parser's buffers, which the next read() reuses. The account takes copies
    // of the strings and numbers, so it stays valid after that.
    Account a;
    a.group = field<std::string>(j, "group");
    a.topic = field<std::string>(j, "topic");
    a.member = field<std::string>(j, "member");
    a.run = field<std::string>(j, "run");
    a.publishedMs = field<int64_t>(j, "publishedMs");
    a.intervalMs = field<int64_t>(j, "intervalMs");
    a.latenessMs = field<int64_t>(j, "latenessMs");
    a.final = field<bool>(j, "final");
    a.number = field<int64_t>(j, "number");
    a.complete = field<bool>(j, "complete");
    a.cut = field<bool>(j, "cut");
    a.topicPartitions = field<int32_t>(j, "topicPartitions");
    a.byTelescope = field<bool>(j, "byTelescope");
    a.modulus = field<uint64_t>(j, "modulus");
    for (const element p : arrayOf(j.at_key("partitions").value())) {
      a.partitions.push_back(partitionOf(p));
    }
    for (const element s : arrayOf(j.at_key("sources").value())) {
      ReportedSequence::Source source;
      source.telescopeId = field<int32_t>(s, "telescopeId");
      source.subType = field<int32_t>(s, "subType");
      for (const element r : arrayOf(s.at_key("ranges").value())) {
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

// Makes a parser for this one call, so for many records an AccountReader kept between them saves
// its buffers' allocation.
std::optional<Account> readAccount(std::string_view value,
                                   std::string *problem) {
  return AccountReader().read(value, problem);
}
