#include "account/GroupMerge.h"

#include <algorithm>
#include <utility>

GroupMerge::GroupMerge(std::string topic, bool byTelescope, uint64_t modulus,
                       int64_t latenessMs)
    : topic_(std::move(topic)), byTelescope_(byTelescope), modulus_(modulus),
      merge_(byTelescope, modulus, latenessMs) {}

void GroupMerge::add(Account record) {
  if (record.topic != topic_) {
    return;
  }
  if (record.byTelescope != byTelescope_ || record.modulus != modulus_) {
    exact_ = false;
    return;
  }
  if (record.cut) {
    exact_ = false;
  }
  // A publish's records are merged together once its last has come: its
  // sources in time order across all of them, as the run read them, so
  // that no partition seems to start where one source's first range of
  // it does.
  std::vector<ReportedSequence::Source> &publish = unfinished_[record.run];
  for (ReportedSequence::Source &source : record.sources) {
    publish.push_back(std::move(source));
  }
  if (record.complete) {
    merge_.add(publish);
    unfinished_.erase(record.run);
    RunState &run = runs_[record.run];
    run.publishedMs = record.publishedMs;
    run.intervalMs = record.intervalMs;
    run.final = record.final;
    run.topicPartitions = record.topicPartitions;
    run.partitions = std::move(record.partitions);
  }
}

namespace {

// Of two runs' clocks of one partition, whether `a` was read further, or
// as far and later.
bool readFurther(const AccountPartition &a, int64_t aMs,
                 const GroupPartitionClock &b) {
  return a.clock.nextOffset != b.clock.nextOffset
             ? a.clock.nextOffset > b.clock.nextOffset
             : aMs > b.asOfMs;
}

} // namespace

GroupFigures GroupMerge::figures(int64_t nowMs) {
  GroupFigures group;
  std::map<int32_t, GroupPartitionClock> clocks;
  int32_t topicPartitions = -1;
  for (const auto &[name, run] : runs_) {
    const bool recent = run.publishedMs + 2 * run.intervalMs >= nowMs;
    if (recent) {
      ++group.members;
    }
    topicPartitions = std::max(topicPartitions, run.topicPartitions);
    for (const AccountPartition &partition : run.partitions) {
      auto [at, made] = clocks.try_emplace(partition.partition);
      if (made || readFurther(partition, run.publishedMs, at->second)) {
        at->second = {partition.clock, run.publishedMs, run.final,
                      run.final || recent};
      }
    }
  }
  group.sequence = merge_.figures(clocks, topicPartitions);
  group.exact = exact_ && merge_.exact();
  return group;
}
