/*
 * Follows packets on the feeding thread and hands the findings to the check in batches. note()
 * moves the partition's clock, carries on or ends the source's range there, and lets follow()
 * extend the run or start another. What that yields gathers in the lists of State, mostly without
 * a lock, until publish() takes the check's lock, passes it on in a fixed order and lines the
 * sources up. publishWhole() also leaves a copy of the ranges still open, and finish() ends every
 * run and range.
 */
#include "check/SequenceFollower.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "check/SeenRanges.h"
#include "check/SequenceCheck.h"
#include "check/SequenceRuns.h"
#include "check/SourceSequence.h"

using sequence::kMaxRunSpan;
using sequence::kOrigin;
using sequence::kSampleStep;
using sequence::Run;
using sequence::Sample;
using sequence::sourceKey;

// A follower's state: per source, its runs in each partition.
struct SequenceFollower::State {
  // One source's place in one partition. The run is null once it was ended as idle, while the
  // count of runs goes on, so ordinals never repeat within a track.
  struct Track {
    int32_t partition;
    std::shared_ptr<Run> run;
    uint64_t runs = 0;
    RangeTracker ranges;
    int64_t lastReceivedMs = 0;
  };
  struct Source {
    SourceSequence *shared = nullptr; // null: beyond the check's sources
    std::vector<Track> tracks;
    // An index rather than a pointer, because adding a track can move the vector's elements.
    size_t lastTrack = 0;
    // Since the last hand-over.
    int64_t packets = 0;
    int64_t newest = std::numeric_limits<int64_t>::min();
    // An abandoned source has gone beyond its bounds: its packets are still counted, but it has no
    // tracks any more.
    bool touched = false, abandoned = false;
    // The check keeps no more of its ranges: they are no longer tracked.
    bool rangesCut = false;
  };

  State(SequenceCheck &check)
      : check(check), modulus(check.settings().modulus),
        reorderRange(check.reorderRange()), runStep(check.runStep()) {}

  Source &source(uint64_t key);
  // Whether a source's ranges go untracked: the check keeps no more of
  // them, and no account takes them beyond that. Under the check's lock.
  bool rangesUntracked(const SourceSequence *shared) const {
    return shared != nullptr && shared->rangesCut() && !check.keptForAccounts_;
  }
  void endIdleRuns();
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
  // Packets whose source the check refused, added to its own count at the next hand-over.
  int64_t untracked = 0;
  // For the next hand-over, in order.
  std::vector<std::pair<SourceSequence *, std::shared_ptr<Run>>> started, ended;
  std::vector<std::pair<SourceSequence *, SeenRange>> seen;
  // Runs with fresh samples that publish() has yet to append to the samples proper, which it does
  // under the lock.
  std::vector<std::shared_ptr<Run>> dirty;
  // Where each partition stands, for the check's watermark; the latest
  // time of receipt heard of, and when idle runs were last looked for.
  std::map<int32_t, PartitionClock> clocks;
  int64_t nowMs = 0, idleLookedMs = 0;
  // The clock of the partition of the last packet: packets come in runs of
  // one partition's.
  int32_t lastClockPartition = -1;
  PartitionClock *lastClock = nullptr;

  PartitionClock &clock(int32_t partition) {
    if (lastClock == nullptr || partition != lastClockPartition) {
      // Pointers into a std::map stay valid while it grows.
      lastClock = &clocks[partition];
      lastClockPartition = partition;
    }
    return *lastClock;
  }
};

SequenceFollower::State::Source &SequenceFollower::State::source(uint64_t key) {
  // Packets of one source often follow one another, so the last lookup is kept. The lock below is
  // then taken just once for each new key; it must not be held by the caller.
  if (last != nullptr && key == lastKey) {
    return *last;
  }
  auto found = sources.find(key);
  if (found == sources.end()) {
    Source made;
    {
      std::lock_guard<std::mutex> lock(check.lock_);
      made.shared = check.source(key);
      made.rangesCut = rangesUntracked(made.shared);
    }
    found = sources.emplace(key, std::move(made)).first;
  }
  // Pointers into an unordered_map stay valid while it grows.
  lastKey = key;
  last = &found->second;
  return *last;
}

// Makes the track at the partition's first packet. The reference returned holds only until another
// track is added to the source or its tracks are cleared.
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
  // Only a pause forward ends the run: after 5000 a packet at 6000 carries on and one at 6001 does
  // not, while an earlier timestamp passes.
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
  // A repeated or reordered packet does not end a long run, so it is still compared with the set
  // that holds the values around it.
  if (ahead > 0 && ahead <= runStep &&
      time > run.firstTime + SequenceCheck::kRunLengthMs) {
    // A long run is ended at a packet that moves it on, so that what it saw
    // reaches the figures while the source goes on.
    startRun(source, here, value, time);
    return;
  }
  // With modulus 65536 and the highest at 65535, value 2 is 3 ahead and goes to highest + 3; value
  // 65530 is 65531 ahead, which is 5 behind, and goes to highest - 5.
  if (ahead <= runStep) {
    position = run.highest + ahead;
  } else if (modulus - ahead <= reorderRange) {
    position = run.highest - (modulus - ahead);
  } else {
    startRun(source, here, value, time);
    return;
  }
  // Positions are unsigned, so the first test keeps a packet below the run's first value from
  // wrapping round to a huge span.
  if (position >= run.first && position - run.first >= kMaxRunSpan) {
    startRun(source, here, value, time);
    return;
  }
  addPacket(run, position, value, time);
  // Samples are spaced by how far the counter moved, not taken per packet, and each is later and
  // higher than the one before.
  if (time > run.lastSample.time &&
      run.highest >= run.lastSample.position + kSampleStep) {
    note(here.run, {time, run.highest});
  }
}

void SequenceFollower::State::addPacket(Run &run, uint64_t position,
                                        uint64_t value, int64_t time) {
  ++run.packets;
  // A value seen before raises the packet count but not the set, and a repeat below the highest is
  // not counted as reordered as well.
  const bool fresh = run.seen.add(position);
  if (position < run.highest) {
    if (fresh) {
      ++run.reordered;
    }
  } else if (position > run.highest) {
    run.highest = position;
    run.highestValue = value;
  }
  // Timestamps within a partition can step back; the maximum keeps the pause measured from the
  // latest.
  run.lastTime = std::max(run.lastTime, time);
}

void SequenceFollower::State::note(const std::shared_ptr<Run> &run,
                                   const Sample &sample) {
  run->fresh.push_back(sample);
  run->lastSample = sample;
  // The flag lists a run once per hand-over, however many samples it gains.
  if (!run->dirty) {
    run->dirty = true;
    dirty.push_back(run);
  }
}

void SequenceFollower::State::startRun(Source &source, Track &here,
                                       uint64_t value, int64_t time) {
  // The old run is ended before the new one is made. endRun() gets a copy of the pointer, so that
  // the new run can still link to it; after an idle end there is none to link.
  std::shared_ptr<Run> previous = std::move(here.run);
  if (previous != nullptr) {
    endRun(source, previous);
  }
  auto run = std::make_shared<Run>();
  run->partition = here.partition;
  run->ordinal = here.runs++;
  run->firstTime = run->lastTime = time;
  // Positions go on past the modulus, so they compare as plain numbers: with modulus 65536, value
  // 65535 followed by 2 gives kOrigin + 65535 and kOrigin + 65538.
  run->first = run->highest = kOrigin + value;
  run->highestValue = value;
  run->packets = 1;
  run->seen.add(run->first);
  run->previous = std::move(previous);
  // A run has a sample from its first packet on, so its start is known even if it never moves on.
  note(run, {time, run->first});
  here.run = run;
  started.emplace_back(source.shared, std::move(run));
}

// The run's last sample, its set compressed, and the check told at the
// next hand-over.
void SequenceFollower::State::endRun(Source &source, std::shared_ptr<Run> run) {
  // Adds the point the run reached since its last sample, unless time or counter stood still,
  // which would break the rising order of the samples.
  if (run->lastTime > run->lastSample.time &&
      run->highest > run->lastSample.position) {
    note(run, {run->lastTime, run->highest});
  }
  // Compressing waits until here because no more values are added to an ended run.
  run->seen.compress();
  ended.emplace_back(source.shared, std::move(run));
}

SequenceFollower::SequenceFollower(SequenceCheck &check)
    : state_(std::make_unique<State>(check)) {}

// After an explicit finish() this finds the tracks empty and ends nothing twice. It still
// publishes, so the check must be alive.
SequenceFollower::~SequenceFollower() { finish(); }

void SequenceFollower::note(const SequencePacket &packet) {
  const SequenceCheck &check = state_->check;
  const uint64_t key =
      sourceKey(check.settings().key, packet.telescopeId, packet.subType);
  PartitionClock &clock = state_->clock(packet.partition);
  // The clock moves before the source is looked up: packets of sources that are not tracked
  // advance the watermark too.
  if (!clock.started) {
    clock.started = true;
    clock.midStream = packet.offset > 0;
    clock.startMs = packet.timestampMs;
  }
  clock.newestMs = std::max(clock.newestMs, packet.timestampMs);
  clock.atEnd = false;
  clock.nextOffset = std::max(clock.nextOffset, packet.offset + 1);
  state_->nowMs = std::max(state_->nowMs, packet.receivedMs);
  State::Source &source = state_->source(key);
  // Returning here keeps null pointers out of the tracks and of the touched list, both of which
  // publish() relies on.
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
  // An ssc of -1 reads as 4294967295, which modulus 65536 makes 65535.
  if (value >= state_->modulus) {
    value %= state_->modulus;
  }
  State::Track &here = state_->track(source, packet.partition);
  here.lastReceivedMs = packet.receivedMs;
  // A packet without an offset cannot be placed in a range, but it still counts in the run below.
  if (packet.offset >= 0 && !source.rangesCut) {
    if (std::optional<SeenRange> ended = here.ranges.add(
            value, packet.offset, packet.timestampMs, state_->modulus)) {
      state_->seen.emplace_back(source.shared, *ended);
    }
  }
  state_->follow(source, here, value, packet.timestampMs);
}

void SequenceFollower::partitionAtEnd(int32_t partition, int64_t nextOffset,
                                      int64_t nowMs) {
  PartitionClock &clock = state_->clock(partition);
  // Nothing was read from the partition yet, so the time of the call stands in for a first
  // message; a next offset above 0 shows that messages came before.
  if (!clock.started) {
    clock.started = true;
    clock.midStream = nextOffset > 0;
    clock.startMs = nowMs;
  }
  clock.atEnd = true;
  clock.endOffset = nextOffset;
  clock.nextOffset = std::max(clock.nextOffset, nextOffset);
  state_->nowMs = std::max(state_->nowMs, nowMs);
}

void SequenceFollower::partitionHeldBack(int32_t partition) {
  // Without the end, the watermark falls back to the partition's newest message and no longer
  // moves with the time of receipt.
  state_->clock(partition).atEnd = false;
}

void SequenceFollower::State::endIdleRuns() {
  // Looking at every track on each hand-over would be costly, so it is done once per 1000 ms at
  // most.
  if (nowMs < idleLookedMs + SequenceCheck::kRunIdleMs / 2) {
    return;
  }
  idleLookedMs = nowMs;
  for (auto &[key, one] : sources) {
    for (Track &track : one.tracks) {
      if (track.run == nullptr ||
          track.lastReceivedMs + SequenceCheck::kRunIdleMs > nowMs) {
        continue;
      }
      const auto clock = clocks.find(track.partition);
      // Silence only counts at the partition's end; elsewhere packets may be waiting unread. A
      // track last fed at 10000 can be ended from 12000 on.
      if (clock != clocks.end() && clock->second.atEnd) {
        endRun(one, std::move(track.run));
        // The source may have had no packets since the last hand-over; touching it makes publish()
        // line it up with the run just ended.
        if (!one.touched) {
          one.touched = true;
          touched.push_back(&one);
        }
      }
    }
  }
}

void SequenceFollower::publish(int64_t nowMs) {
  State &state = *state_;
  state.nowMs = std::max(state.nowMs, nowMs);
  // Comes before the hand-over, so that the runs it ends go out with this batch.
  state.endIdleRuns();
  std::lock_guard<std::mutex> lock(state.check.lock_);
  // The clocks go first because the lining up below uses the watermark they give.
  state.check.heard(state.clocks, state.nowMs);
  // Started runs are passed on before ended ones: a run that did both since the last hand-over
  // must be known to its source before its end is told.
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
  // The bound is shared by all sources. With 199990 ranges kept there is room for 10, and whatever
  // room the loop leaves gives the new count. Ranges for accounts are taken regardless of it.
  size_t room =
      SequenceCheck::kMaxSeenRangesInAll - state.check.seenRangesKept_;
  for (const auto &[shared, range] : state.seen) {
    shared->seen(range, room);
    if (state.check.keptForAccounts_) {
      state.check.forAccount_.emplace_back(shared, range);
    }
  }
  state.check.rangesForAccount_.store(state.check.forAccount_.size(),
                                      std::memory_order_relaxed);
  state.check.seenRangesKept_ = SequenceCheck::kMaxSeenRangesInAll - room;
  state.seen.clear();
  state.check.untracked_ += state.untracked;
  state.untracked = 0;
  for (State::Source *source : state.touched) {
    // The source learns its newest time before it is lined up, since a check that is not live
    // lines up by that time.
    source->shared->advanced(source->packets, source->newest);
    state.check.lineUp(*source->shared);
    source->packets = 0;
    source->touched = false;
    // Accounts take every range, beyond what the report keeps.
    source->rangesCut = state.rangesUntracked(source->shared);
    // Dropping the tracks frees their runs; from here on note() only counts this source's packets.
    if (!source->shared->checked() && !source->abandoned) {
      source->abandoned = true;
      source->tracks.clear();
    }
  }
  state.touched.clear();
  // Sources without packets in this batch may have been passed by the watermark too.
  state.check.lineUpAllWhenDue();
}

void SequenceFollower::publishWhole(int64_t nowMs) {
  // Ranges that ended must reach the check before the list of open ones is replaced.
  publish(nowMs);
  std::vector<std::pair<const SourceSequence *, SeenRange>> open;
  for (const auto &[key, source] : state_->sources) {
    if (source.shared == nullptr || source.rangesCut) {
      continue;
    }
    for (const State::Track &track : source.tracks) {
      if (std::optional<SeenRange> range = track.ranges.open()) {
        open.emplace_back(source.shared, *range);
      }
    }
  }
  std::lock_guard<std::mutex> lock(state_->check.lock_);
  // Replaces this follower's earlier list whole, so ranges that have ended since drop out of it.
  state_->check.open_[this] = std::move(open);
}

void SequenceFollower::finish() {
  if (state_ == nullptr) {
    return;
  }
  // Sources are not marked as touched here; SequenceCheck::finish() lines up what is left.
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
  publish(state_->nowMs);
  {
    // The ranges once open were just handed over as ended; left in open_, they would go into every
    // later account again.
    std::lock_guard<std::mutex> lock(state_->check.lock_);
    state_->check.open_.erase(this);
  }
}
