// The group's figures from every record of its accounts, kept live as the
// records come (LiveMerge), with what each run last said of its partitions
// and when.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "account/Account.h"
#include "check/SequenceFigures.h"
#include "merge/LiveMerge.h"

struct GroupFigures {
  std::string group;
  SequenceSummary sequence;
  // Runs that published within twice their interval.
  int members = 0;
  // False where ranges were lost, two accounts disagree on the values at
  // the same offsets, or an account checked sequences otherwise than this
  // run: the figures are then bounds.
  bool exact = true;
};

class GroupMerge {
public:
  // The accounts of runs reading `topic` and checking as this run does.
  GroupMerge(std::string topic, bool byTelescope, uint64_t modulus,
             int64_t latenessMs);

  // One record of the account topic, in the topic's order; a record of
  // another topic is passed over, one that checks otherwise is passed over
  // and leaves the figures inexact. The records of one publish count once
  // its last (complete) one has come.
  void add(Account record);
  // The figures as of `nowMs`: a run that has not stopped and has not
  // published for twice its interval is not current, and the partitions it
  // read last stand at their newest packet.
  GroupFigures figures(int64_t nowMs);

private:
  // What a run's latest complete record said.
  struct RunState {
    int64_t publishedMs = 0, intervalMs = 0;
    bool final = false;
    int32_t topicPartitions = -1;
    std::vector<AccountPartition> partitions;
  };

  std::string topic_;
  bool byTelescope_;
  uint64_t modulus_;
  LiveMerge merge_;
  std::map<std::string, RunState> runs_;
  // The sources of each run's publish whose last record has not come.
  std::map<std::string, std::vector<ReportedSequence::Source>> unfinished_;
  bool exact_ = true;
};
