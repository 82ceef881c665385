#include "merge/LiveMerge.h"

#include <algorithm>
#include <limits>

LiveMerge::LiveMerge(bool byTelescope, uint64_t modulus, int64_t latenessMs)
    : modulus_(modulus), latenessMs_(latenessMs),
      check_(SequenceSettings{byTelescope ? SequenceKey::Telescope
                                          : SequenceKey::TelescopeAndSubType,
                              modulus, /*live=*/true, latenessMs,
                              /*keepRanges=*/false}),
      follower_(check_.follower()) {}

LiveMerge::~LiveMerge() = default;

void LiveMerge::add(const std::vector<ReportedSequence::Source> &sources) {
  std::map<feed::SourceInPartition, std::vector<SeenRange>> ranges;
  for (const ReportedSequence::Source &source : sources) {
    for (const SeenRange &range : source.ranges) {
      ranges[{source.telescopeId, source.subType, range.partition}].push_back(
          range);
    }
  }
  std::vector<feed::Cursor> cursors;
  for (auto &[where, all] : ranges) {
    std::vector<feed::Segment> segments =
        feed::packetsOnce(std::move(all), modulus_, exact_, covered_[where]);
    if (!segments.empty()) {
      cursors.push_back({where, std::move(segments)});
    }
  }
  feed::feedByTime(cursors, modulus_, *follower_);
}

SequenceSummary
LiveMerge::figures(const std::map<int32_t, GroupPartitionClock> &clocks,
                   int32_t topicPartitions) {
  std::vector<int32_t> held;
  for (int32_t p = 0; p < topicPartitions; ++p) {
    held.push_back(p);
  }
  for (const auto &[partition, clock] : clocks) {
    if (partition >= topicPartitions) {
      held.push_back(partition);
    }
  }
  check_.partitionsHeld(held);
  // The partitions read to their ends count as such as of the earliest
  // time any of them was known to be: a later packet of one of them may
  // not be in its account yet. One read to its end before its reader
  // stopped was read whole up to the stop: the lateness is not waited for.
  int64_t asOfMs = std::numeric_limits<int64_t>::max();
  for (const auto &[partition, one] : clocks) {
    if (one.current && one.clock.atEnd) {
      asOfMs =
          std::min(asOfMs, one.stopped ? one.asOfMs + latenessMs_ : one.asOfMs);
    }
  }
  if (asOfMs == std::numeric_limits<int64_t>::max()) {
    asOfMs = 0;
  }
  for (const auto &[partition, one] : clocks) {
    if (one.current && one.clock.atEnd) {
      follower_->partitionAtEnd(partition, one.clock.endOffset, asOfMs);
    } else {
      follower_->partitionHeldBack(partition);
    }
  }
  follower_->publish(asOfMs);
  SequenceSummary summary = check_.summary();
  if (summary.untracked > 0) {
    exact_ = false;
  }
  return summary;
}
