// One source as the check sees it, under the check's lock: the runs its
// followers started and ended, lined up in the order of their first
// timestamps onto stretches, and the figures of the stretches.
#pragma once

#include <algorithm>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "check/SequenceFigures.h"
#include "check/SequenceRuns.h"

class SourceSequence {
public:
  using Run = sequence::Run;
  using Stretch = sequence::Stretch;
  using Sample = sequence::Sample;

  SourceSequence(uint64_t modulus, uint64_t reorderRange)
      : modulus_(modulus), reorderRange_(reorderRange) {}

  // A follower started `run`.
  void started(std::shared_ptr<Run> run) {
    if (!checked()) {
      return; // followers stop at their next hand-over
    }
    if (!waiting_.empty() && earlier(run, waiting_.back())) {
      sorted_ = false;
    }
    earliestWaiting_ = std::min(earliestWaiting_, run->firstTime);
    waiting_.push_back(std::move(run));
  }
  // A follower ended `run`: its figures and samples are final.
  void ended(Run &run);
  // A follower counted `packets` more, the newest at `newest`.
  void advanced(int64_t packets, int64_t newest) {
    packets_ += packets;
    newestTime_ = std::max(newestTime_, newest);
  }
  int64_t newestTime() const { return newestTime_; }
  // Lines up the runs that start before `watermark`, the message time
  // that no run still to come can precede, and makes final the gaps of
  // what the stretches had reached by then. Values that were reached by
  // `startEdge` (if known) may lie before a partition's start: their gaps
  // are unseen, decided once.
  void lineUp(int64_t watermark, std::optional<int64_t> startEdge);
  // Lines up what is left; the gaps of what the stretches had reached by
  // `stopEdge` are final, those above unseen (kNever: every gap final).
  void finish(int64_t stopEdge);

  // False once the source went beyond a bound: its packets are only
  // counted from then on, and its followers stop following it at their
  // next hand-over.
  bool checked() const { return bound_ != Bound::GivenUp; }
  int64_t packets() const { return packets_; }
  // The figures of the stretches closed, and of what the open ones hold
  // of the runs lined up and ended on them: complete once finished.
  SequenceFigures figures() const;
  // The lowest value of the first stretch and the highest of the last, of
  // what has been lined up so far.
  uint32_t firstValue() const;
  uint32_t highestValue() const;
  // A range of values a follower saw, kept where `room` allows (it is
  // then taken from it); once one is not, the source's list is cut.
  void seen(const SeenRange &range, size_t &room) {
    if (room == 0 || ranges_.size() >= SequenceCheck::kMaxSeenRanges) {
      rangesCut_ = true;
      return;
    }
    --room;
    ranges_.push_back(range);
  }
  // The ranges kept, in the order of their partitions and offsets.
  std::vector<SeenRange> ranges() const {
    std::vector<SeenRange> sorted = ranges_;
    std::sort(sorted.begin(), sorted.end(),
              [](const SeenRange &a, const SeenRange &b) {
                return std::tie(a.partition, a.firstOffset) <
                       std::tie(b.partition, b.firstOffset);
              });
    return sorted;
  }
  bool rangesCut() const { return rangesCut_ || !checked(); }
  // No range is kept, nor followed from the start.
  void keepNoRanges() { rangesCut_ = true; }

private:
  // The order in which runs are lined up: by their first timestamps, then
  // by partition and by their order in it.
  static bool earlier(const std::shared_ptr<Run> &a,
                      const std::shared_ptr<Run> &b) {
    return std::tie(a->firstTime, a->partition, a->ordinal) <
           std::tie(b->firstTime, b->partition, b->ordinal);
  }
  // Lines up, in order, the waiting runs that start before `until`.
  void placeUntil(int64_t until);
  // Moves each stretch's final gaps up to where it had reached by
  // `watermark`, short of its open runs.
  void settle(int64_t watermark);
  void place(const std::shared_ptr<Run> &run);
  // Where `run` goes on `stretch`, if it goes there: its first position in
  // the stretch's positions.
  bool fits(Stretch &stretch, const Run &run, uint64_t &position);
  // The highest position the stretch's runs had reached by `time`.
  uint64_t frontier(Stretch &stretch, int64_t time);
  // The same for any time: from the stretch's history where `time` lies
  // before the last asked (a lower bound there).
  uint64_t reachedBy(Stretch &stretch, int64_t time);
  void merge(Run &run);
  // Sums up the stretches that no run can join any more, and frees them;
  // with `all`, every one, its gaps above its final ones unseen.
  void closeStretches(bool all);
  uint64_t valueAt(uint64_t position) const;
  // Frees everything once the source went beyond a bound; from then on
  // its packets are only counted.
  void giveUp();

  uint64_t modulus_, reorderRange_;
  int64_t packets_ = 0;
  // A bound passed in the middle of a line-up is acted on (given up) once
  // the line-up is over.
  enum class Bound { Within, Passed, GivenUp } bound_ = Bound::Within;
  int64_t newestTime_ = std::numeric_limits<int64_t>::min();
  std::vector<std::shared_ptr<Run>> waiting_;
  bool sorted_ = true; // waiting_ in the order runs are lined up
  int64_t earliestWaiting_ = sequence::kNever;
  std::deque<std::unique_ptr<Stretch>> stretches_; // the latest at the back
  int64_t stretchesMade_ = 0;
  SequenceFigures done_;
  bool haveFirst_ = false;
  uint64_t firstValue_ = 0, highestValue_ = 0;
  std::vector<SeenRange> ranges_;
  bool rangesCut_ = false;
  bool startEdgeDone_ = false;
};