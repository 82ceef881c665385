#include "check/SourceSequence.h"

using sequence::kMergesPerCompression;
using sequence::kNever;
using sequence::kOrigin;
using sequence::stretchFigures;

void SourceSequence::ended(Run &run) {
  run.open = false;
  if (!checked()) {
    return; // its stretch is gone
  }
  if (run.stretch != nullptr) {
    merge(run);
  }
  if (bound_ == Bound::Passed ||
      waiting_.size() > SequenceCheck::kMaxWaitingRuns) {
    giveUp();
  }
}

// Every partition still waited for has moved past this time, since those
// whose latest packet is older are not waited for.
int64_t SourceSequence::watermark() const {
  return newestTime_ - SequenceCheck::kLineUpDelayMs;
}

void SourceSequence::lineUp(int64_t until) {
  if (waiting_.size() > SequenceCheck::kMaxWaitingRuns) {
    bound_ = Bound::Passed;
  }
  if (earliestWaiting_ >= until && bound_ != Bound::Passed) {
    return; // nothing can be lined up yet
  }
  if (!sorted_) {
    std::sort(waiting_.begin(), waiting_.end(), earlier);
    sorted_ = true;
  }
  size_t placed = 0;
  while (placed < waiting_.size() && waiting_[placed]->firstTime < until) {
    place(waiting_[placed]);
    ++placed;
  }
  waiting_.erase(waiting_.begin(), waiting_.begin() + placed);
  earliestWaiting_ = waiting_.empty() ? kNever : waiting_.front()->firstTime;
  if (placed > 0) {
    closeStretches(false);
  }
  if (bound_ == Bound::Passed ||
      waiting_.size() > SequenceCheck::kMaxWaitingRuns) {
    giveUp();
  }
}

void SourceSequence::place(const std::shared_ptr<Run> &run) {
  uint64_t position = 0;
  Stretch *stretch = stretches_.empty() ? nullptr : stretches_.back().get();
  if (stretch != nullptr && fits(*stretch, *run, position)) {
    run->shift = position - run->first;
  } else {
    stretches_.push_back(std::make_unique<Stretch>());
    stretch = stretches_.back().get();
    stretch->number = stretchesMade_++;
    stretch->start = run->first;
    run->shift = 0;
  }
  run->stretch = stretch;
  run->stretchNumber = stretch->number;
  run->previous.reset();
  ++stretch->openRuns;
  stretch->reading.push_back({run, 0});
  if (!run->open) {
    merge(*run);
  }
}

bool SourceSequence::fits(Stretch &stretch, const Run &run,
                          uint64_t &position) {
  const uint64_t reached =
      frontier(stretch, run.firstTime - SequenceCheck::kTimeSlackMs);
  // The run's first value taken to the nearest position of that value,
  // from half the modulus below where the stretch stood to half above.
  const uint64_t here = valueAt(reached);
  const uint64_t value = run.first - kOrigin;
  const uint64_t ahead = value >= here ? value - here : value + modulus_ - here;
  if (ahead > modulus_ / 2) {
    const uint64_t behind = modulus_ - ahead;
    if (behind > reorderRange_) {
      return false; // far below where the source stood: a restart
    }
    position = reached - behind;
  } else {
    position = reached + ahead;
  }
  // Within a partition the counter only falls back far by a restart.
  const Run *previous = run.previous.get();
  if (previous != nullptr && previous->stretchNumber == stretch.number &&
      position + reorderRange_ < previous->highestInStretch()) {
    return false;
  }
  return true;
}

uint64_t SourceSequence::frontier(Stretch &stretch, int64_t time) {
  for (size_t i = 0; i < stretch.reading.size();) {
    Stretch::Reading &reading = stretch.reading[i];
    const std::vector<Sample> &samples = reading.run->samples;
    while (reading.next < samples.size() &&
           samples[reading.next].time <= time) {
      const uint64_t position =
          samples[reading.next].position + reading.run->shift;
      stretch.reached =
          stretch.hasReached ? std::max(stretch.reached, position) : position;
      stretch.hasReached = true;
      ++reading.next;
    }
    if (!reading.run->open && reading.next == samples.size()) {
      if (i + 1 != stretch.reading.size()) {
        reading = std::move(stretch.reading.back());
      }
      stretch.reading.pop_back();
    } else {
      ++i;
    }
  }
  return stretch.hasReached ? stretch.reached : stretch.start;
}

void SourceSequence::merge(Run &run) {
  Stretch &stretch = *run.stretch;
  stretch.seen.addShifted(run.seen, run.shift);
  stretch.packets += run.packets;
  stretch.reordered += run.reordered;
  run.seen.clear();
  --stretch.openRuns;
  if (++stretch.merges % kMergesPerCompression == 0) {
    stretch.seen.compress();
    if (stretch.seen.bytes() > SequenceCheck::kMaxStretchBytes) {
      bound_ = Bound::Passed;
    }
  }
}

void SourceSequence::closeStretches(bool all) {
  while (!stretches_.empty() && (all || (stretches_.size() > 1 &&
                                         stretches_.front()->openRuns == 0))) {
    const Stretch &stretch = *stretches_.front();
    if (!stretch.seen.empty()) {
      const uint64_t lowest = stretch.seen.minimum();
      const uint64_t highest = stretch.seen.maximum();
      const SequenceFigures closed = stretchFigures(stretch);
      done_.packets += closed.packets;
      done_.missing += closed.missing;
      done_.duplicated += closed.duplicated;
      done_.reordered += closed.reordered;
      if (!haveFirst_) {
        firstValue_ = valueAt(lowest);
        haveFirst_ = true;
      }
      highestValue_ = valueAt(highest);
    }
    stretches_.pop_front();
  }
}

SequenceFigures SourceSequence::figures() const {
  SequenceFigures all = done_;
  if (!checked()) {
    return all;
  }
  for (const std::unique_ptr<Stretch> &stretch : stretches_) {
    const SequenceFigures open = stretchFigures(*stretch);
    all.missing += open.missing;
    all.duplicated += open.duplicated;
    all.reordered += open.reordered;
  }
  all.restarts = std::max<int64_t>(stretchesMade_ - 1, 0);
  return all;
}

void SourceSequence::finish() {
  if (!checked()) {
    return;
  }
  lineUp(kNever);
  closeStretches(true);
  if (bound_ == Bound::Passed) {
    giveUp();
    return;
  }
  done_.restarts = std::max<int64_t>(stretchesMade_ - 1, 0);
}

uint64_t SourceSequence::valueAt(uint64_t position) const {
  // Positions lie within a few times 2^33 of kOrigin, either side.
  return position >= kOrigin
             ? (position - kOrigin) % modulus_
             : (modulus_ - (kOrigin - position) % modulus_) % modulus_;
}

void SourceSequence::giveUp() {
  bound_ = Bound::GivenUp;
  waiting_.clear();
  earliestWaiting_ = kNever;
  stretches_.clear();
}
