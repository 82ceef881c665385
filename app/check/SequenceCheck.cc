#include "check/SequenceCheck.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <tuple>

#include "check/SeenRanges.h"
#include "check/SequenceLines.h"
#include "check/ValueSet.h"

namespace {

// A run's positions are its counter values unwrapped from its first one
// and raised by kOrigin, so that values below the first stay positive.
constexpr uint64_t kOrigin = uint64_t{1} << 33;
// A run ends after this many positions, so that an open run's set stays
// small: the next one carries on where it ended.
constexpr uint64_t kMaxRunSpan = uint64_t{1} << 20;
// A run notes where it stood at a time once it has moved on this many
// positions since its last note (and the time has moved on).
constexpr uint64_t kSampleStep = 256;
// A stretch's set is recompressed after this many runs have been folded in.
constexpr int kMergesPerCompression = 64;

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

uint64_t sourceKey(SequenceKey key, int32_t telescopeId, int32_t subType) {
  const uint64_t telescope = static_cast<uint32_t>(telescopeId);
  return key == SequenceKey::Telescope
             ? telescope
             : (telescope << 32) | static_cast<uint32_t>(subType);
}

void add(SequenceFigures &sum, const SequenceFigures &one) {
  sum.packets += one.packets;
  sum.missing += one.missing;
  sum.duplicated += one.duplicated;
  sum.reordered += one.reordered;
  sum.restarts += one.restarts;
}

struct Stretch;

// Where a run stood at a time: its highest position.
struct Sample {
  int64_t time;
  uint64_t position;
};

// A source's packets in one partition that follow each other closely in
// the counter.
struct Run {
  int32_t partition = 0;
  uint64_t ordinal = 0; // the run's number in its partition
  int64_t firstTime = 0, lastTime = 0;
  uint64_t first = 0, highest = 0; // positions
  uint64_t highestValue = 0;       // the counter's value at `highest`
  int64_t packets = 0, reordered = 0;
  ValueSet seen;
  // The samples the check has, and those of the follower not yet handed
  // over; the last of all, which the follower keeps.
  std::vector<Sample> samples, fresh;
  Sample lastSample{0, 0};
  // Open until the check hears that the follower ended it: until then the
  // fields above `samples` are the follower's alone.
  bool open = true;
  bool dirty = false; // has fresh samples
  // Once lined up: its stretch (and the stretch's number, which outlives
  // it), and what takes its positions to the stretch's.
  Stretch *stretch = nullptr;
  int64_t stretchNumber = -1;
  uint64_t shift = 0;
  // The partition's run before this one, until this one is lined up.
  std::shared_ptr<Run> previous;

  Run() = default;
  Run(const Run &) = delete;
  Run &operator=(const Run &) = delete;
  // Runs waiting to be lined up hold each other in a chain through
  // `previous`, as long as the partition's runs waiting: it is released
  // link by link, not by a recursion as deep as the chain.
  ~Run() {
    std::shared_ptr<Run> link = std::move(previous);
    while (link != nullptr && link.use_count() == 1) {
      link = std::move(link->previous);
    }
  }

  uint64_t highestInStretch() const { return highest + shift; }
};

// A span of the counter between two restarts: the runs lined up on it.
struct Stretch {
  int64_t number = 0; // of the source's stretches, from 0
  ValueSet seen;
  int64_t packets = 0, reordered = 0;
  int openRuns = 0, merges = 0;
  // The first position, and the highest one the stretch's runs had
  // reached by the time last asked (see frontier()).
  uint64_t start = 0, reached = 0;
  bool hasReached = false;
  // The runs whose samples have not all been read yet, each with the next
  // to read.
  struct Reading {
    std::shared_ptr<Run> run;
    size_t next = 0;
  };
  std::vector<Reading> reading;
};

// A stretch's figures from the values it holds.
SequenceFigures stretchFigures(const Stretch &stretch) {
  SequenceFigures figures;
  if (!stretch.seen.empty()) {
    const uint64_t lowest = stretch.seen.minimum();
    const uint64_t highest = stretch.seen.maximum();
    const auto distinct = static_cast<int64_t>(stretch.seen.cardinality());
    figures.packets = stretch.packets;
    figures.missing = static_cast<int64_t>(highest - lowest + 1) - distinct;
    figures.duplicated = stretch.packets - distinct;
    figures.reordered = stretch.reordered;
  }
  return figures;
}

} // namespace

// One source as the check sees it, under its lock: the runs waiting to be
// lined up, and its stretches.
class SourceSequence {
public:
  SourceSequence(uint64_t modulus, uint64_t reorderRange)
      : modulus_(modulus), reorderRange_(reorderRange) {}

  // A follower started `run`.
  void started(std::shared_ptr<Run> run) {
    if (overBound_) {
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
  // Lines up what no run still to come can precede.
  void lineUp() {
    if (!overBound_) {
      lineUp(watermark());
    }
  }
  void finish();

  bool checked() const { return !overBound_; }
  // Whether the followers may stop following the source; asked under the
  // check's lock, at a hand-over.
  bool abandoned() const { return overBound_; }
  int64_t packets() const { return packets_; }
  // The figures of the stretches closed, and of what the open ones hold
  // of the runs lined up and ended on them: complete once finished.
  SequenceFigures figures() const;
  uint32_t firstValue() const { return static_cast<uint32_t>(firstValue_); }
  uint32_t highestValue() const { return static_cast<uint32_t>(highestValue_); }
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
  bool rangesCut() const { return rangesCut_ || overBound_; }

private:
  // The order in which runs are lined up: by their first timestamps, then
  // by partition and by their order in it.
  static bool earlier(const std::shared_ptr<Run> &a,
                      const std::shared_ptr<Run> &b) {
    return std::tie(a->firstTime, a->partition, a->ordinal) <
           std::tie(b->firstTime, b->partition, b->ordinal);
  }
  // Lines up, in order, the waiting runs that start before `until`.
  void lineUp(int64_t until);
  int64_t watermark() const;
  void place(const std::shared_ptr<Run> &run);
  // Where `run` goes on `stretch`, if it goes there: its first position in
  // the stretch's positions.
  bool fits(Stretch &stretch, const Run &run, uint64_t &position);
  // The highest position the stretch's runs had reached by `time`.
  uint64_t frontier(Stretch &stretch, int64_t time);
  void merge(Run &run);
  // Sums up the stretches that no run can join any more, and frees them.
  void closeStretches(bool all);
  uint64_t valueAt(uint64_t position) const;
  // Frees everything once the source went beyond a bound; from then on
  // its packets are only counted.
  void giveUp();

  uint64_t modulus_, reorderRange_;
  int64_t packets_ = 0;
  bool beyondBounds_ = false, overBound_ = false;
  int64_t newestTime_ = std::numeric_limits<int64_t>::min();
  std::vector<std::shared_ptr<Run>> waiting_;
  bool sorted_ = true; // waiting_ in the order runs are lined up
  int64_t earliestWaiting_ = kNever;
  std::deque<std::unique_ptr<Stretch>> stretches_; // the latest at the back
  int64_t stretchesMade_ = 0;
  SequenceFigures done_;
  bool haveFirst_ = false;
  uint64_t firstValue_ = 0, highestValue_ = 0;
  std::vector<SeenRange> ranges_;
  bool rangesCut_ = false;
};

void SourceSequence::ended(Run &run) {
  run.open = false;
  if (overBound_) {
    return; // its stretch is gone
  }
  if (run.stretch != nullptr) {
    merge(run);
  }
  if (beyondBounds_ || waiting_.size() > SequenceCheck::kMaxWaitingRuns) {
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
    beyondBounds_ = true;
  }
  if (earliestWaiting_ >= until && !beyondBounds_) {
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
  if (beyondBounds_ || waiting_.size() > SequenceCheck::kMaxWaitingRuns) {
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
      beyondBounds_ = true;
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
  if (overBound_) {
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
  if (overBound_) {
    return;
  }
  lineUp(kNever);
  closeStretches(true);
  if (beyondBounds_) {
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
  overBound_ = true;
  waiting_.clear();
  earliestWaiting_ = kNever;
  stretches_.clear();
}

// A follower's state: per source, its runs in each partition.
struct SequenceFollower::State {
  struct Track {
    int32_t partition;
    std::shared_ptr<Run> run;
    uint64_t runs = 0;
    RangeTracker ranges;
  };
  struct Source {
    SourceSequence *shared = nullptr; // null: beyond the check's sources
    std::vector<Track> tracks;
    size_t lastTrack = 0;
    // Since the last hand-over.
    int64_t packets = 0;
    int64_t newest = std::numeric_limits<int64_t>::min();
    bool touched = false, abandoned = false;
    // The check keeps no more of its ranges: they are no longer tracked.
    bool rangesCut = false;
  };

  State(SequenceCheck &check)
      : check(check), modulus(check.settings().modulus),
        reorderRange(check.reorderRange()), runStep(check.runStep()) {}

  Source &source(uint64_t key);
  Track &track(Source &source, int32_t partition);
  void follow(Source &source, Track &here, uint64_t value, int64_t time);
  void startRun(Source &source, Track &track, uint64_t value, int64_t time);
  void addPacket(Run &run, uint64_t position, uint64_t value, int64_t time);
  void note(const std::shared_ptr<Run> &run, const Sample &sample);
  void endRun(Source &source, std::shared_ptr<Run> run);

  SequenceCheck &check;
  const uint64_t modulus, reorderRange, runStep;
  std::unordered_map<uint64_t, Source> sources;
  std::vector<Source *> touched; // since the last hand-over
  uint64_t lastKey = 0;
  Source *last = nullptr;
  int64_t untracked = 0;
  // For the next hand-over, in order.
  std::vector<std::pair<SourceSequence *, std::shared_ptr<Run>>> started, ended;
  std::vector<std::pair<SourceSequence *, SeenRange>> seen;
  std::vector<std::shared_ptr<Run>> dirty;
};

SequenceFollower::State::Source &SequenceFollower::State::source(uint64_t key) {
  if (last != nullptr && key == lastKey) {
    return *last;
  }
  auto found = sources.find(key);
  if (found == sources.end()) {
    Source made;
    {
      std::lock_guard<std::mutex> lock(check.lock_);
      made.shared = check.source(key);
    }
    found = sources.emplace(key, std::move(made)).first;
  }
  // Pointers into an unordered_map stay valid while it grows.
  lastKey = key;
  last = &found->second;
  return *last;
}

SequenceFollower::State::Track &
SequenceFollower::State::track(Source &source, int32_t partition) {
  std::vector<Track> &tracks = source.tracks;
  if (source.lastTrack < tracks.size() &&
      tracks[source.lastTrack].partition == partition) {
    return tracks[source.lastTrack];
  }
  for (size_t i = 0; i < tracks.size(); ++i) {
    if (tracks[i].partition == partition) {
      source.lastTrack = i;
      return tracks[i];
    }
  }
  tracks.push_back(Track{partition, nullptr, 0, RangeTracker(partition)});
  source.lastTrack = tracks.size() - 1;
  return tracks.back();
}

void SequenceFollower::State::follow(Source &source, Track &here,
                                     uint64_t value, int64_t time) {
  if (here.run == nullptr) {
    startRun(source, here, value, time);
    return;
  }
  Run &run = *here.run;
  if (time > run.lastTime + SequenceCheck::kRunPauseMs) {
    startRun(source, here, value, time);
    return;
  }
  // How far the value lies above the run's highest, modulo the modulus:
  // up to the run step, or below it by up to the reorder range (the two
  // never overlap); anything else starts a new run.
  const uint64_t ahead = value >= run.highestValue
                             ? value - run.highestValue
                             : value + modulus - run.highestValue;
  uint64_t position;
  if (ahead > 0 && ahead <= runStep &&
      time > run.firstTime + SequenceCheck::kRunLengthMs) {
    // A long run is ended at a packet that moves it on, so that what it saw
    // reaches the figures while the source goes on.
    startRun(source, here, value, time);
    return;
  }
  if (ahead <= runStep) {
    position = run.highest + ahead;
  } else if (modulus - ahead <= reorderRange) {
    position = run.highest - (modulus - ahead);
  } else {
    startRun(source, here, value, time);
    return;
  }
  if (position >= run.first && position - run.first >= kMaxRunSpan) {
    startRun(source, here, value, time);
    return;
  }
  addPacket(run, position, value, time);
  if (time > run.lastSample.time &&
      run.highest >= run.lastSample.position + kSampleStep) {
    note(here.run, {time, run.highest});
  }
}

void SequenceFollower::State::addPacket(Run &run, uint64_t position,
                                        uint64_t value, int64_t time) {
  ++run.packets;
  const bool fresh = run.seen.add(position);
  if (position < run.highest) {
    if (fresh) {
      ++run.reordered;
    }
  } else if (position > run.highest) {
    run.highest = position;
    run.highestValue = value;
  }
  run.lastTime = std::max(run.lastTime, time);
}

void SequenceFollower::State::note(const std::shared_ptr<Run> &run,
                                   const Sample &sample) {
  run->fresh.push_back(sample);
  run->lastSample = sample;
  if (!run->dirty) {
    run->dirty = true;
    dirty.push_back(run);
  }
}

void SequenceFollower::State::startRun(Source &source, Track &here,
                                       uint64_t value, int64_t time) {
  std::shared_ptr<Run> previous = std::move(here.run);
  if (previous != nullptr) {
    endRun(source, previous);
  }
  auto run = std::make_shared<Run>();
  run->partition = here.partition;
  run->ordinal = here.runs++;
  run->firstTime = run->lastTime = time;
  run->first = run->highest = kOrigin + value;
  run->highestValue = value;
  run->packets = 1;
  run->seen.add(run->first);
  run->previous = std::move(previous);
  note(run, {time, run->first});
  here.run = run;
  started.emplace_back(source.shared, std::move(run));
}

// The run's last sample, its set compressed, and the check told at the
// next hand-over.
void SequenceFollower::State::endRun(Source &source, std::shared_ptr<Run> run) {
  if (run->lastTime > run->lastSample.time &&
      run->highest > run->lastSample.position) {
    note(run, {run->lastTime, run->highest});
  }
  run->seen.compress();
  ended.emplace_back(source.shared, std::move(run));
}

SequenceFollower::SequenceFollower(SequenceCheck &check)
    : state_(std::make_unique<State>(check)) {}

SequenceFollower::~SequenceFollower() { finish(); }

void SequenceFollower::note(const SequencePacket &packet) {
  const SequenceCheck &check = state_->check;
  const uint64_t key =
      sourceKey(check.settings().key, packet.telescopeId, packet.subType);
  State::Source &source = state_->source(key);
  if (source.shared == nullptr) {
    ++state_->untracked;
    return;
  }
  ++source.packets;
  source.newest = std::max(source.newest, packet.timestampMs);
  if (!source.touched) {
    source.touched = true;
    state_->touched.push_back(&source);
  }
  if (source.abandoned) {
    return;
  }
  // The field read as unsigned; a smaller modulus takes it modulo.
  uint64_t value = static_cast<uint32_t>(packet.ssc);
  if (value >= state_->modulus) {
    value %= state_->modulus;
  }
  State::Track &here = state_->track(source, packet.partition);
  if (packet.offset >= 0 && !source.rangesCut) {
    if (std::optional<SeenRange> ended = here.ranges.add(
            value, packet.offset, packet.timestampMs, state_->modulus)) {
      state_->seen.emplace_back(source.shared, *ended);
    }
  }
  state_->follow(source, here, value, packet.timestampMs);
}

void SequenceFollower::publish() {
  State &state = *state_;
  std::lock_guard<std::mutex> lock(state.check.lock_);
  for (auto &[shared, run] : state.started) {
    shared->started(std::move(run));
  }
  state.started.clear();
  for (const std::shared_ptr<Run> &run : state.dirty) {
    run->samples.insert(run->samples.end(), run->fresh.begin(),
                        run->fresh.end());
    run->fresh.clear();
    run->dirty = false;
  }
  state.dirty.clear();
  for (auto &[shared, run] : state.ended) {
    shared->ended(*run);
  }
  state.ended.clear();
  size_t room =
      SequenceCheck::kMaxSeenRangesInAll - state.check.seenRangesKept_;
  for (const auto &[shared, range] : state.seen) {
    shared->seen(range, room);
  }
  state.check.seenRangesKept_ = SequenceCheck::kMaxSeenRangesInAll - room;
  state.seen.clear();
  state.check.untracked_ += state.untracked;
  state.untracked = 0;
  for (State::Source *source : state.touched) {
    source->shared->advanced(source->packets, source->newest);
    source->shared->lineUp();
    source->packets = 0;
    source->touched = false;
    source->rangesCut = source->shared->rangesCut();
    if (source->shared->abandoned() && !source->abandoned) {
      source->abandoned = true;
      source->tracks.clear();
    }
  }
  state.touched.clear();
}

void SequenceFollower::finish() {
  if (state_ == nullptr) {
    return;
  }
  for (auto &[key, source] : state_->sources) {
    for (State::Track &track : source.tracks) {
      if (track.run != nullptr) {
        state_->endRun(source, std::move(track.run));
      }
      if (std::optional<SeenRange> ended = track.ranges.end()) {
        state_->seen.emplace_back(source.shared, *ended);
      }
    }
    source.tracks.clear();
  }
  publish();
}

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
      add(sum, source->figures());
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
