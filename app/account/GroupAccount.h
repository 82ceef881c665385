// --check-sequence in a group: each member keeps its account in the
// group's account topic (Account, AccountTopic) and reads every member's,
// so that it knows the whole group's figures while the run goes on.
//
// Account and commit move together: before positions are committed, the
// account of everything counted up to them is published and acknowledged
// by every in-sync replica (acks=all); a commit whose account could not
// be published is not sent. So nothing committed is missing from the
// accounts. Each run's record is its own (keyed by the run), so a member
// frozen past its session cannot overwrite another's account; what it
// counted beyond what the group commits is read again by the partition's
// new owner, and the merge by offsets counts it once.
//
// A member reads the topic from its start on a thread of its own, feeds
// every record to the group's merge (GroupMerge) and takes the group's
// figures from it about once a second.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <librdkafka/rdkafkacpp.h>

#include "account/Account.h"
#include "account/GroupMerge.h"
#include "check/SequenceCheck.h"
#include "kafka/IntervalCommits.h"
#include "process/RunFlag.h"

// Who keeps the account, where, and how often.
struct GroupAccountSettings {
  std::string brokers;
  std::vector<std::pair<std::string, std::string>> extraProperties;
  std::string accountTopic, group, topic;
  // client.id, and this run's name.
  std::string member, run;
  int64_t intervalMs = 5000, latenessMs = 5000;
};

class GroupAccount : public CommitGate {
public:
  // How long the topic's creation and a publish (at the stop too) may
  // take; at the stop, the reading of every account published so far (the
  // stop's own waits come on top: commit, leaving the group).
  static constexpr std::chrono::milliseconds kWaitLimit{5000};
  static constexpr std::chrono::milliseconds kStopWaitLimit{2000};
  // How often the accounts read are merged.
  static constexpr std::chrono::milliseconds kMergeEvery{1000};
  static constexpr size_t kPublishAtRanges = 200000;

  // Makes the clients and the topic where missing, and starts reading.
  // Null, with the reason in `problem`, where the topic cannot be made or
  // reached; `check` must outlive the account.
  static std::unique_ptr<GroupAccount> start(GroupAccountSettings settings,
                                             SequenceCheck &check,
                                             std::string *problem);
  ~GroupAccount() override;

  // CommitGate: the account of what the check holds, published without
  // waiting; ready() once the cluster has answered.
  void prepare(const rd_kafka_topic_partition_list_t &offsets) override;
  std::optional<bool> ready() override;
  // Once kPublishAtRanges ranges have ended since the last account, the
  // next goes at once (with a commit): what each account holds, in the
  // check, in the client's queue and in every reader, stays bounded however
  // long the commit interval.
  bool overdue() const override;

  // Publishes the account now, with `offsets` (null: none) to be
  // committed after it, within kWaitLimit. At the stop (`final`), given
  // the partitions' ends as the client last saw them: a partition read up
  // to its end is told as read to it. False with the reason in `problem`
  // where it was not acknowledged.
  // `interruption` (if any) cuts the wait short.
  bool publishNow(const rd_kafka_topic_partition_list_t *offsets, bool final,
                  std::string *problem,
                  const std::map<int32_t, int64_t> &endsAtStop = {},
                  const Interruption *interruption = nullptr);

  // The group's figures as last merged; unset before the first merge.
  std::optional<GroupFigures> figures() const;
  // At the stop: reads every account published so far and merges them,
  // within kStopWaitLimit or until `interruption`.
  void catchUp(const Interruption &interruption);
  // The first problem reading or writing the accounts, if any.
  std::string problem() const;
  // Says a problem on standard error, if it is the first.
  void noteProblem(const std::string &problem);

private:
  // The clients' own log lines are not the run's: only a fatal error is
  // said (once, as every problem of the account).
  class Events : public RdKafka::EventCb {
  public:
    explicit Events(GroupAccount &account) : account_(account) {}
    void event_cb(RdKafka::Event &event) override;

  private:
    GroupAccount &account_;
  };

  // The answers to the records sent, which come in their order.
  class Delivery : public RdKafka::DeliveryReportCb {
  public:
    void dr_cb(RdKafka::Message &message) override;
    std::mutex lock;
    int64_t answered = 0; // the latest record number answered
    // Of those that failed: why, and whether the cluster refused them (no
    // ACL allows this member to write): no retry will do then.
    std::map<int64_t, std::pair<std::string, bool>> failed;
  };

  // One publish: its records' numbers, and the ranges they carry (sent
  // again with the next publish if one of them fails).
  struct Publish {
    int64_t first = 0, last = 0;
    std::vector<ReportedSequence::Source> ranges;
  };

  GroupAccount(GroupAccountSettings settings, SequenceCheck &check);
  // Sends what the check took in, with the ranges of publishes that
  // failed; the number of its last record in `last`. False (and the
  // ranges kept for the next) where it could not.
  bool send(const rd_kafka_topic_partition_list_t *offsets, bool final,
            std::string *problem, const std::map<int32_t, int64_t> &endsAtStop,
            int64_t *last);
  // Takes the answers come: a publish that failed gives its ranges to the
  // next.
  void resolve();
  // Whether the publish whose last record is `last` was delivered: unset
  // while unanswered.
  std::optional<bool> answer(int64_t last, std::string *problem);
  void keepForNext(std::vector<ReportedSequence::Source> ranges);
  void read();
  void merge();

  // Ranges waiting for a publish beyond this are dropped (the cluster has
  // refused the account for long), and the next record marked cut.
  static constexpr size_t kMaxRangesKept = 1000000;

  GroupAccountSettings settings_;
  SequenceCheck &check_;
  Delivery delivery_;
  Events events_{*this};
  std::unique_ptr<RdKafka::Producer> producer_;
  std::unique_ptr<RdKafka::KafkaConsumer> reader_;
  // The main thread's: the next record's number, the publishes not yet
  // answered and the answers not yet asked for (by their last records:
  // empty, or why not delivered), the one the gate waits for (0: none),
  // the ranges of publishes that failed.
  int64_t nextNumber_ = 1;
  std::deque<Publish> unanswered_;
  std::map<int64_t, std::string> answers_;
  int64_t gated_ = 0;
  bool refused_ = false;
  std::vector<ReportedSequence::Source> kept_;
  size_t rangesKept_ = 0;
  bool cut_ = false;

  // The reading thread's merge.
  GroupMerge merge_;
  mutable std::mutex lock_;
  std::condition_variable readTo_;
  int64_t nextOffset_ = 0; // of the account topic's partition, as read
  uint64_t merges_ = 0;
  bool mergeNow_ = false;
  std::optional<GroupFigures> figures_;
  // The stop's reading did not reach the last accounts.
  bool shortAtStop_ = false;
  std::string problem_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};
