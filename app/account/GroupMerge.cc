#include "account/GroupMerge.h"

#include <algorithm>
#include <utility>

GroupMerge::GroupMerge(std::string topic, bool byTelescope, uint64_t modulus,
                       int64_t latenessMs)
    : topic_(std::move(topic)), byTelescope_(byTelescope), modulus_(modulus),
      merge_(byTelescope, modulus, latenessMs) {}

void GroupMerge::add(const Account &record) {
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
  merge_.add(record.sources);
  if (record.complete) {
    RunState &run = runs_[record.run];
    run.publishedMs = record.publishedMs;
    run.intervalMs = record.intervalMs;
    run.final = record.final;
    run.topicPartitions = record.topicPartitions;
    run.partitions = record.partitions;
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
