#include "check/SequenceCheck.h"

#include <algorithm>

#include "check/SequenceFollower.h"
#include "check/SequenceLines.h"
#include "check/SequenceRuns.h"
#include "check/SourceSequence.h"

SequenceCheck::SequenceCheck(const SequenceSettings &settings)
    : settings_(settings),
      reorderRange_(std::min(kReorderRange, settings.modulus / 4)),
      runStep_(std::min(kRunStep, (settings.modulus - 1) / 2)) {}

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
  if (sources_.size() == kMaxSources) {
    return nullptr;
  }
  return sources_
      .emplace(key, std::make_unique<SourceSequence>(settings_.modulus,
                                                     reorderRange_))
      .first->second.get();
}

void SequenceCheck::note(const SequencePacket &packet) {
  if (own_ == nullptr) {
    own_ = follower();
  }
  own_->note(packet);
  own_->publish();
}

void SequenceCheck::finish() {
  if (own_ != nullptr) {
    own_->finish();
    own_.reset();
  }
  std::lock_guard<std::mutex> lock(lock_);
  for (auto &[key, source] : sources_) {
    source->finish();
  }
}

std::vector<SourceFigures> SequenceCheck::sources(bool withRanges) const {
  std::lock_guard<std::mutex> lock(lock_);
  return sourcesHeld(withRanges);
}

std::vector<SourceFigures> SequenceCheck::sourcesHeld(bool withRanges) const {
  std::vector<SourceFigures> all;
  all.reserve(sources_.size());
  for (const auto &[key, source] : sources_) {
    SourceFigures one;
    if (settings_.key == SequenceKey::Telescope) {
      one.telescopeId = static_cast<int32_t>(static_cast<uint32_t>(key));
    } else {
      one.telescopeId = static_cast<int32_t>(static_cast<uint32_t>(key >> 32));
      one.subType = static_cast<int32_t>(static_cast<uint32_t>(key));
    }
    one.checked = source->checked();
    one.figures = source->figures();
    one.figures.packets = source->packets();
    one.firstSsc = source->firstValue();
    one.highestSsc = source->highestValue();
    one.rangesCut = source->rangesCut();
    if (withRanges) {
      one.ranges = source->ranges();
    }
    all.push_back(std::move(one));
  }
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
      SequenceFigures one = source->figures();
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
