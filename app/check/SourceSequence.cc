#include "check/SourceSequence.h"

using sequence::kHistoryMs;
using sequence::kHistoryStepMs;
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

void SourceSequence::lineUp(int64_t watermark,
                            std::optional<int64_t> startEdge) {
  if (!checked()) {
    return;
  }
  if (startEdge && !startEdgeDone_ && watermark > *startEdge) {
    placeUntil(*startEdge);
    if (!checked()) {
      return;
    }
    // The frontier stands up to a sample's step below the values read by
    // then: those too may lie beside values before a partition's start.
    for (const std::unique_ptr<Stretch> &stretch : stretches_) {
      stretch->unseenFrom =
          reachedBy(*stretch, *startEdge - SequenceCheck::kTimeSlackMs) +
          sequence::kSampleStep + 1;
    }
    startEdgeDone_ = true;
  }
  placeUntil(watermark);
  if (checked()) {
    settle(watermark);
  }
}

void SourceSequence::settle(int64_t watermark) {
  if (watermark <
      std::numeric_limits<int64_t>::min() + SequenceCheck::kTimeSlackMs) {
    return; // a partition held was never heard of: nothing is final
  }
  for (const std::unique_ptr<Stretch> &stretch : stretches_) {
    if (stretch->seen.empty() && stretch->reading.empty()) {
      continue;
    }
    // Short of the watermark by the slack that a run starting at it is
    // placed with, so that its placement reads the exact frontier, not the
    // history's second-by-second bound.
    uint64_t to = reachedBy(*stretch, watermark - SequenceCheck::kTimeSlackMs);
    std::vector<Sample> &endings = stretch->endings;
    for (size_t i = 0; i < endings.size();) {
      if (endings[i].time < watermark) {
        stretch->endedReach =
            stretch->hasEndedReach
                ? std::max(stretch->endedReach, endings[i].position)
                : endings[i].position;
        stretch->hasEndedReach = true;
        endings[i] = endings.back();
        endings.pop_back();
      } else {
        ++i;
      }
    }
    if (stretch->hasEndedReach) {
      to = std::max(to, stretch->endedReach);
    }
    // While more may come, a value up to the reorder range below where
    // the stretch had reached may still come from another partition, out
    // of order.
    const bool more = !waiting_.empty() || stretch->seen.empty() ||
                      to < stretch->seen.maximum();
    if (more) {
      to -= std::min(to, reorderRange_);
    }
    // An open run's values are not in the stretch's set yet: nothing from
    // the lowest it may still bring up is final.
    for (const Stretch::Reading &reading : stretch->reading) {
      if (reading.run->open) {
        const uint64_t first = reading.run->first + reading.run->shift;
        to = std::min(to, first - std::min(first, reorderRange_ + 1));
      }
    }
    if (!stretch->hasFinal || to > stretch->finalTo) {
      stretch->finalTo = to;
      stretch->hasFinal = true;
    }
  }
}

void SourceSequence::placeUntil(int64_t until) {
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
      reachedBy(stretch, run.firstTime - SequenceCheck::kTimeSlackMs);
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
  stretch.asked = std::max(stretch.asked, time);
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
      // The history holds lower bounds: the runs are read one after
      // another, so `reached` may hold a later sample of another run.
      const int64_t sampled = samples[reading.next].time;
      if (stretch.history.empty() ||
          sampled >= stretch.history.back().time + kHistoryStepMs) {
        const uint64_t bound =
            stretch.history.empty()
                ? position
                : std::max(position, stretch.history.back().position);
        stretch.history.push_back({sampled, bound});
        if (stretch.history.front().time < sampled - kHistoryMs) {
          stretch.history.pop_front();
        }
      }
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

uint64_t SourceSequence::reachedBy(Stretch &stretch, int64_t time) {
  if (time >= stretch.asked) {
    return frontier(stretch, time);
  }
  const std::deque<Sample> &history = stretch.history;
  auto after = std::upper_bound(
      history.begin(), history.end(), time,
      [](int64_t t, const Sample &sample) { return t < sample.time; });
  return after == history.begin() ? stretch.start : std::prev(after)->position;
}

void SourceSequence::merge(Run &run) {
  Stretch &stretch = *run.stretch;
  // A value that fills a gap already counted as missing came late.
  const auto finalValues = [&stretch] {
    if (!stretch.hasFinal || stretch.finalTo < stretch.unseenFrom ||
        stretch.seen.empty()) {
      return uint64_t{0};
    }
    const uint64_t to = std::min(stretch.finalTo, stretch.seen.maximum());
    return stretch.seen.countBelow(to + 1) -
           stretch.seen.countBelow(stretch.unseenFrom);
  };
  const uint64_t before = finalValues();
  stretch.endings.push_back({run.lastTime, run.highestInStretch()});
  stretch.seen.addShifted(run.seen, run.shift);
  stretch.late += static_cast<int64_t>(finalValues() - before);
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
      // A stretch closed while the run goes on has a newer one after it:
      // its gaps are final. At the stop, those above its final ones may lie
      // beyond a partition's stop.
      SequenceFigures closed =
          all ? stretchFigures(stretch, stretch.finalTo, stretch.hasFinal)
              : stretchFigures(stretch, stretch.unseenFrom, false);
      if (all) {
        closed.unseen += closed.pending;
      } else {
        closed.missing += closed.pending;
      }
      closed.pending = 0;
      closed.restarts = 0;
      sequence::add(done_, closed);
      if (!haveFirst_) {
        firstValue_ = valueAt(lowest);
        haveFirst_ = true;
      }
      highestValue_ = valueAt(highest);
    }
    stretches_.pop_front();
  }
}

uint32_t SourceSequence::firstValue() const {
  if (!haveFirst_) {
    for (const std::unique_ptr<Stretch> &stretch : stretches_) {
      if (!stretch->seen.empty()) {
        return static_cast<uint32_t>(valueAt(stretch->seen.minimum()));
      }
    }
  }
  return static_cast<uint32_t>(firstValue_);
}

uint32_t SourceSequence::highestValue() const {
  for (auto stretch = stretches_.rbegin(); stretch != stretches_.rend();
       ++stretch) {
    if (!(*stretch)->seen.empty()) {
      return static_cast<uint32_t>(valueAt((*stretch)->seen.maximum()));
    }
  }
  return static_cast<uint32_t>(highestValue_);
}

SequenceFigures SourceSequence::figures() const {
  SequenceFigures all = done_;
  if (!checked()) {
    return all;
  }
  for (const std::unique_ptr<Stretch> &stretch : stretches_) {
    SequenceFigures open =
        stretchFigures(*stretch, stretch->finalTo, stretch->hasFinal);
    open.packets = 0; // counted once closed
    sequence::add(all, open);
  }
  all.restarts = std::max<int64_t>(stretchesMade_ - 1, 0);
  return all;
}

void SourceSequence::finish(int64_t stopEdge) {
  if (!checked()) {
    return;
  }
  placeUntil(kNever);
  for (const std::unique_ptr<Stretch> &stretch : stretches_) {
    stretch->finalTo = stopEdge == kNever ? std::numeric_limits<uint64_t>::max()
                                          : reachedBy(*stretch, stopEdge);
    stretch->hasFinal = true;
  }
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
