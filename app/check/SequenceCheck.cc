/*
 * Joins what the followers hand over into figures per source. A follower's hand-over takes lock_
 * once, then calls heard(), the sources' own methods and lineUp(), so those take no lock
 * themselves. The clocks of the partitions held give the watermark, which decides how far each
 * SourceSequence may line up its runs. Public readers lock and then use the Held variants, because
 * lock_ is not recursive and summary() needs several of them at one moment. finish() comes last,
 * after every outside follower has finished.
 */
#include "check/SequenceCheck.h"

#include <algorithm>
#include <tuple>

#include "check/SequenceFollower.h"
#include "check/SequenceLines.h"
#include "check/SequenceRuns.h"
#include "check/SourceSequence.h"

// Small moduli shrink both bounds so that they cannot overlap: with modulus 16 the reorder range
// is 4 and the run step 7, so a value 1 to 7 ahead moves on and one 12 to 15 ahead counts as 4 to
// 1 behind.
SequenceCheck::SequenceCheck(const SequenceSettings &settings)
    : settings_(settings),
      reorderRange_(std::min(kReorderRange, settings.modulus / 4)),
      runStep_(std::min(kRunStep, (settings.modulus - 1) / 2)) {}

// Defined here because the header only declares SourceSequence, and destroying sources_ needs the
// whole type.
SequenceCheck::~SequenceCheck() = default;

std::unique_ptr<SequenceFollower> SequenceCheck::follower() {
  return std::make_unique<SequenceFollower>(*this);
}

std::unique_ptr<PacketFollower> SequenceCheck::newFollower() {
  return follower();
}

SourceSequence *SequenceCheck::source(uint64_t key) {
  auto found = sources_.find(key);
  if (found != sources_.end()) {
    return found->second.get();
  }
  // A source already known was found above, so at the bound only new keys are refused; the
  // follower counts their packets as untracked.
  if (sources_.size() == kMaxSources) {
    return nullptr;
  }
  SourceSequence *made =
      sources_
          .emplace(key, std::make_unique<SourceSequence>(settings_.modulus,
                                                         reorderRange_))
          .first->second.get();
  if (!settings_.keepRanges) {
    made->keepNoRanges();
  }
  return made;
}

void SequenceCheck::partitionsHeld(const std::vector<int32_t> &held) {
  std::lock_guard<std::mutex> lock(lock_);
  held_ = held;
}

void SequenceCheck::heldOfTopic(size_t held, int32_t topicPartitions) {
  std::lock_guard<std::mutex> lock(lock_);
  if (topicPartitions > 0) {
    topicPartitions_ = topicPartitions;
  }
  // This never goes back to true: holding 2 of 3 partitions once turns the gaps into unseen ones
  // for good. Holding none, or not knowing the topic's count, changes nothing.
  if (held > 0 && topicPartitions > 0 &&
      held < static_cast<size_t>(topicPartitions)) {
    whole_ = false;
  }
}

// Merges one follower's clocks under the caller's lock. A partition's start is taken once, and its
// newest time and next offset only rise, while atEnd and endOffset take the latest word, since a
// packet after the end means the partition is no longer read to it.
void SequenceCheck::heard(const std::map<int32_t, PartitionClock> &clocks,
                          int64_t nowMs) {
  if (!settings_.live) {
    return;
  }
  nowMs_ = std::max(nowMs_, nowMs);
  for (const auto &[partition, heard] : clocks) {
    PartitionClock &clock = clocks_[partition];
    if (!clock.started && heard.started) {
      clock.started = true;
      clock.midStream = heard.midStream;
      clock.startMs = heard.startMs;
    }
    clock.newestMs = std::max(clock.newestMs, heard.newestMs);
    clock.atEnd = heard.atEnd;
    clock.endOffset = heard.endOffset;
    clock.nextOffset = std::max(clock.nextOffset, heard.nextOffset);
  }
}

namespace {

// As a watermark this lets nothing count as passed.
constexpr int64_t kEarliest = std::numeric_limits<int64_t>::min();

// The lowest of where(partition's clock, partition) over the partitions
// held; the earliest time of all while one of them was never heard of.
template <typename Where>
int64_t lowestHeld(const std::vector<int32_t> &held,
                   const std::map<int32_t, PartitionClock> &clocks,
                   Where where) {
  int64_t lowest = sequence::kNever;
  for (const int32_t partition : held) {
    const auto found = clocks.find(partition);
    if (found == clocks.end()) {
      return kEarliest;
    }
    lowest = std::min(lowest, where(found->second, partition));
  }
  return lowest;
}

} // namespace

// With a lateness of 5000 and nowMs_ at 100000, a partition at its end whose newest message is at
// 90000 stands at 95000; another still being read at 93000 holds the watermark to 93000.
int64_t SequenceCheck::watermark() const {
  if (held_.empty()) {
    return kEarliest;
  }
  // Before any time of receipt is heard, subtracting the lateness would overflow.
  const int64_t ended =
      nowMs_ == kEarliest ? kEarliest : nowMs_ - settings_.latenessMs;
  return lowestHeld(
      held_, clocks_, [ended](const PartitionClock &clock, int32_t) {
        return clock.atEnd ? std::max(clock.newestMs, ended) : clock.newestMs;
      });
}

std::optional<int64_t> SequenceCheck::startEdge() const {
  std::optional<int64_t> latest;
  for (const auto &[partition, clock] : clocks_) {
    if (clock.started && clock.midStream) {
      latest = std::max(latest.value_or(clock.startMs), clock.startMs);
    }
  }
  return latest;
}

int64_t
SequenceCheck::stopEdge(const std::map<int32_t, int64_t> &endsAtStop) const {
  return lowestHeld(
      held_, clocks_,
      [&endsAtStop](const PartitionClock &clock, int32_t partition) {
        const auto end = endsAtStop.find(partition);
        // A partition read to offset 500 counts as read whole if the end at the stop is 500, -1 or
        // not given; at 510 it stands at its newest message instead.
        const bool endMoved = end != endsAtStop.end() && end->second >= 0 &&
                              end->second > clock.endOffset;
        return clock.atEnd && !endMoved ? sequence::kNever : clock.newestMs;
      });
}

void SequenceCheck::lineUp(SourceSequence &source) {
  if (settings_.live) {
    source.lineUp(watermark(), startEdge());
    return;
  }
  const int64_t newest = source.newestTime();
  // The comparison keeps the subtraction below from overflowing for a time near the lowest int64.
  if (newest > std::numeric_limits<int64_t>::min() + kLineUpDelayMs) {
    source.lineUp(newest - kLineUpDelayMs, std::nullopt);
  }
}

void SequenceCheck::lineUpAllWhenDue() {
  // Until a time has been heard both values are the lowest int64 and nothing is due; after a pass
  // at 1000 the next is due from 1250.
  if (!settings_.live || nowMs_ < linedUpAllMs_ + kLineUpAllMs) {
    return;
  }
  linedUpAllMs_ = nowMs_;
  for (auto &[key, source] : sources_) {
    lineUp(*source);
  }
}

// Works on a copy, so the source keeps its own split: missing 3 and unseen 2 are reported as
// missing 0 and unseen 5. Pending values stay pending.
SequenceFigures SequenceCheck::asSeenHere(SequenceFigures figures) const {
  if (!whole_) {
    figures.unseen += figures.missing;
    figures.missing = 0;
  }
  return figures;
}

// publish() takes lock_ itself, so it must not be held here. own_ is made without the lock, so
// calls must come from one thread at a time.
void SequenceCheck::note(const SequencePacket &packet) {
  if (own_ == nullptr) {
    own_ = follower();
  }
  own_->note(packet);
  own_->publish(packet.receivedMs);
}

void SequenceCheck::finish(const std::map<int32_t, int64_t> &endsAtStop) {
  // Done before locking, since the follower's finish() publishes and takes lock_ itself.
  if (own_ != nullptr) {
    own_->finish();
    own_.reset();
  }
  std::lock_guard<std::mutex> lock(lock_);
  const int64_t stop = settings_.live ? stopEdge(endsAtStop) : sequence::kNever;
  for (auto &[key, source] : sources_) {
    source->finish(stop);
  }
}

std::vector<SourceFigures> SequenceCheck::sources(bool withRanges) const {
  std::lock_guard<std::mutex> lock(lock_);
  return sourcesHeld(withRanges);
}

// The telescope is in the upper 32 bits and the kind in the lower, or the telescope alone in the
// lower. Going through uint32_t brings negative ids back: a lower half of 0xFFFFFFFF gives -1.
std::pair<int32_t, int32_t> SequenceCheck::idsOf(uint64_t key) const {
  if (settings_.key == SequenceKey::Telescope) {
    return {static_cast<int32_t>(static_cast<uint32_t>(key)), 0};
  }
  return {static_cast<int32_t>(static_cast<uint32_t>(key >> 32)),
          static_cast<int32_t>(static_cast<uint32_t>(key))};
}

std::vector<SourceFigures> SequenceCheck::sourcesHeld(bool withRanges) const {
  std::vector<SourceFigures> all;
  all.reserve(sources_.size());
  for (const auto &[key, source] : sources_) {
    SourceFigures one;
    std::tie(one.telescopeId, one.subType) = idsOf(key);
    one.checked = source->checked();
    one.figures = asSeenHere(source->figures());
    one.figures.packets = source->packets();
    one.firstSsc = source->firstValue();
    one.highestSsc = source->highestValue();
    one.rangesCut = source->rangesCut();
    if (withRanges) {
      one.ranges = source->ranges();
    }
    all.push_back(std::move(one));
  }
  // sources_ is a hash map without an order of its own; sorting makes the reports repeatable.
  std::sort(all.begin(), all.end(),
            [](const SourceFigures &a, const SourceFigures &b) {
              return a.telescopeId != b.telescopeId
                         ? a.telescopeId < b.telescopeId
                         : a.subType < b.subType;
            });
  return all;
}

SequenceFigures SequenceCheck::totals() const {
  std::lock_guard<std::mutex> lock(lock_);
  return totalsHeld();
}

SequenceFigures SequenceCheck::totalsHeld() const {
  SequenceFigures sum;
  for (const auto &[key, source] : sources_) {
    if (source->checked()) {
      // A source's packets as they stand, as each source's figures give
      // them: the stretches' own count only reaches them once closed.
      SequenceFigures one = asSeenHere(source->figures());
      one.packets = source->packets();
      sequence::add(sum, one);
    }
  }
  return sum;
}

int64_t SequenceCheck::untracked() const {
  std::lock_guard<std::mutex> lock(lock_);
  return untrackedHeld();
}

// Adds the packets of sources that went beyond their bounds to those refused a source.
// totalsHeld() skips the same sources, so no packet is counted in both.
int64_t SequenceCheck::untrackedHeld() const {
  int64_t sum = untracked_;
  for (const auto &[key, source] : sources_) {
    if (!source->checked()) {
      sum += source->packets();
    }
  }
  return sum;
}

SequenceSummary SequenceCheck::summary(bool withRanges) const {
  std::lock_guard<std::mutex> lock(lock_);
  // Filled by position: the order must follow the fields of SequenceSummary.
  return {settings_.key == SequenceKey::Telescope,
          settings_.modulus,
          reorderRange_,
          runStep_,
          kMaxSources,
          totalsHeld(),
          untrackedHeld(),
          sourcesHeld(withRanges)};
}

std::string SequenceCheck::lines() const { return sequenceLines(summary()); }

void SequenceCheck::keepForAccounts() {
  std::lock_guard<std::mutex> lock(lock_);
  keptForAccounts_ = true;
}

CheckAccount SequenceCheck::takeAccount() {
  std::lock_guard<std::mutex> lock(lock_);
  std::unordered_map<const SourceSequence *, std::vector<SeenRange>> ranges;
  for (const auto &[source, range] : forAccount_) {
    ranges[source].push_back(range);
  }
  // Only ended ranges are drained. Open ones stay in open_ and come again in the next account, so
  // a range may first appear with 40 packets and later, from the same first offset, with 65.
  forAccount_.clear();
  rangesForAccount_.store(0, std::memory_order_relaxed);
  for (const auto &[follower, open] : open_) {
    for (const auto &[source, range] : open) {
      ranges[source].push_back(range);
    }
  }
  CheckAccount account;
  account.byTelescope = settings_.key == SequenceKey::Telescope;
  account.modulus = settings_.modulus;
  for (const auto &[key, source] : sources_) {
    // A source without ranges since the last account is left out, even if it has figures.
    const auto found = ranges.find(source.get());
    if (found == ranges.end()) {
      continue;
    }
    CheckAccount::Source one;
    std::tie(one.telescopeId, one.subType) = idsOf(key);
    one.ranges = std::move(found->second);
    account.sources.push_back(std::move(one));
  }
  account.clocks = clocks_;
  account.topicPartitions = topicPartitions_;
  return account;
}
