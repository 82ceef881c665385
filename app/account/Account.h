// A member's account, kept in the group's account topic while the run goes
// on, so that every member can merge the whole group's: what this run of
// the member counted of the topic since its last account, as ranges of
// offsets and values, and where each partition stands in message time.
// Each publish is one record or more (each at most kMaxAccountBytes), keyed
// by the run, numbered in the run; its last record is `complete` and
// carries the partitions. Every record of every run, merged by offsets, is
// the group's answer. The format is versioned (kAccountVersion);
// doc/group-account.md describes it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/SequenceCheck.h"
#include "merge/ReportMerge.h"

inline constexpr const char *kAccountFormat = "packet-consumer-account";
inline constexpr int kAccountVersion = 1;
// No record is larger: a publish with more ranges is split.
inline constexpr size_t kMaxAccountBytes = 1000000;
// Ranges in one record, a range taking about 60 bytes at most.
inline constexpr size_t kMaxRangesInRecord = 10000;

// One partition as the run last heard it.
struct AccountPartition {
  int32_t partition = 0;
  PartitionClock clock;
  // The position committed with this account; -1: none.
  int64_t committed = -1;
};

struct Account {
  std::string group, topic;
  // The member's client.id, and this run's own name (the record's key).
  std::string member, run;
  // When it was published (ms since the epoch); how often the run publishes
  // (its commit interval) and the lateness its watermark allows.
  int64_t publishedMs = 0, intervalMs = 0, latenessMs = 0;
  // Published at the run's stop: nothing more comes from it.
  bool final = false;
  // The record's number in its run, from 1; the last record of a publish,
  // which carries the partitions.
  int64_t number = 0;
  bool complete = true;
  // Ranges were lost before this record (the cluster refused the account
  // for long): the group's figures are then bounds.
  bool cut = false;
  int32_t topicPartitions = -1;
  // How the run checks, and the ranges of values of each source.
  bool byTelescope = false;
  uint64_t modulus = 0;
  std::vector<ReportedSequence::Source> sources;
  std::vector<AccountPartition> partitions;
};

// The account of what `check` took in, for the run `run` of `member`.
Account accountOf(CheckAccount &&check, const std::string &group,
                  const std::string &topic, const std::string &member,
                  const std::string &run);

// At the stop, given the partitions' ends as the client last saw them (-1
// or none: not known): a partition read up to its end is told as read to
// it; one whose end has moved past what was read is not at its end,
// whatever its last end-of-partition said, so that what came after the
// stop is not taken for lost.
void tellEndsAtStop(Account &account,
                    const std::map<int32_t, int64_t> &endsAtStop);

// The records' values, compact JSON, numbered from `number` on: the
// ranges split so that each holds at most kMaxRangesInRecord, the last
// complete.
std::vector<std::string> accountValues(const Account &account, int64_t number);
// The same, each handed to `out` as it is made; false as soon as `out`
// returns false.
bool forEachAccountValue(const Account &account, int64_t number,
                         const std::function<bool(const std::string &)> &out);

namespace simdjson::dom {
class parser;
}

// Reads records one at a time, with the parser's buffers kept from one to
// the next (simdjson: a stop's last accounts of a million ranges are read
// within its 2 s, where a JSON value of each range left half such stops
// short).
class AccountReader {
public:
  AccountReader();
  ~AccountReader();
  AccountReader(const AccountReader &) = delete;
  AccountReader &operator=(const AccountReader &) = delete;

  // The account the record `value` holds, or why it is not one this
  // version reads.
  std::optional<Account> read(std::string_view value, std::string *problem);

private:
  std::unique_ptr<simdjson::dom::parser> parser_;
};

// The same, for one record.
std::optional<Account> readAccount(std::string_view value,
                                   std::string *problem);
