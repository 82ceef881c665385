// A group's sequence figures kept live from its members' accounts as they
// come: a sequence check fed once with every packet the accounts' ranges
// hold, as one member reading every partition of the topic would have seen
// it, however many accounts hold a packet (a partition read twice counts
// once; a value the chain sent twice, at other offsets, stays a
// duplicate). Its watermark comes from where the accounts say each
// partition stands.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "check/SequenceCheck.h"
#include "merge/PacketFeed.h"
#include "merge/ReportMerge.h"

// Where the group stands in one partition, as its accounts tell it.
struct GroupPartitionClock {
  PartitionClock clock;
  // Its latest reader's account was published then; it had stopped by
  // then (a partition it read to its end was read whole up to its stop).
  int64_t asOfMs = 0;
  bool stopped = false;
  // Its reader published within twice its interval, or has stopped; else
  // the partition stands at its newest packet, read to its end or not.
  bool current = true;
};

class LiveMerge {
public:
  LiveMerge(bool byTelescope, uint64_t modulus, int64_t latenessMs);
  ~LiveMerge();

  // The ranges of one account: the packets beyond those already fed of
  // each source in each partition are fed, the earliest first.
  void add(const std::vector<ReportedSequence::Source> &sources);
  // The figures, with the watermark set by `clocks`; every partition of
  // the topic (`topicPartitions`, -1: not known) that no account tells of
  // holds it back.
  SequenceSummary figures(const std::map<int32_t, GroupPartitionClock> &clocks,
                          int32_t topicPartitions);
  // False where two accounts disagree on the values at the same offsets,
  // or a source went beyond the check's bounds.
  bool exact() const { return exact_; }

private:
  const uint64_t modulus_;
  const int64_t latenessMs_;
  SequenceCheck check_;
  std::unique_ptr<SequenceFollower> follower_;
  std::map<feed::SourceInPartition, feed::Covered> covered_;
  bool exact_ = true;
};
