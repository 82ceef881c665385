/*
 * Merges what the run's threads count into shared figures and hands out one joined copy. Tallies
 * go through add() or addTaken() into a thread's own part, while positions, ranges, assignments
 * and commits go into the shared map under mutex_. snapshot() joins the two and sums the totals
 * from the result. Where mutex_ and a part's mutex are held together, mutex_ is taken first;
 * flowMutex_ is held with neither.
 */
#include "run/RunFigures.h"

#include <algorithm>

struct RunFigures::Part {
  std::mutex mutex;
  std::map<int32_t, PartitionFigures> partitions;
};

namespace {

// Adds what `more` counted of a partition to `one`.
void addCounted(PartitionFigures &one, const PartitionFigures &more) {
  // The ranges, `held`, the position and the committed and end offsets are not added here:
  // addTaken() and the note methods write them straight into the shared map.
  one.packets += more.packets;
  one.bytes += more.bytes;
  one.undecodable += more.undecodable;
  one.trailing += more.trailing;
  one.trailingBytes += more.trailingBytes;
  if (one.firstOffset < 0) {
    one.firstOffset = more.firstOffset;
  }
  // The later tally wins even when its offset is lower: 100 to 199, then 50 to 59 read again,
  // gives first 100 and last 59.
  if (more.lastOffset >= 0) {
    one.lastOffset = more.lastOffset;
  }
  one.age.add(more.age);
  one.withoutTimestamp += more.withoutTimestamp;
  if (more.timestampType != 0) {
    one.timestampType = more.timestampType;
  }
}

// Adds a batch's packets of a partition to its ranges: to the one it
// holds, or to a new one where it was given up since. Past the bound the
// last range takes in a later holding wherever it lies, also below it (a
// partition read again): it spans both.
void addToRanges(PartitionFigures &one, const PartitionFigures &more) {
  std::vector<CountedRange> &ranges = one.ranges;
  const bool startsOne =
      ranges.empty() || (ranges.back().end != CountedRange::End::Held &&
                         ranges.size() < kMaxCountedRanges);
  if (startsOne) {
    // `packets` starts at 0, since the lines below add the batch to new and old ranges alike. A
    // held range 10 to 19 of 10 packets that gets 20 to 24 with 5 becomes 10 to 24 with 15.
    ranges.push_back(
        CountedRange{.first = more.firstOffset, .last = more.lastOffset});
  }
  CountedRange &range = ranges.back();
  // Past the bound this reopens a closed range, so that later commits and revocations apply to it
  // again.
  range.end = CountedRange::End::Held;
  range.first = std::min(range.first, more.firstOffset);
  range.last = std::max(range.last, more.lastOffset);
  range.packets += more.packets;
}

} // namespace

RunFigures::RunFigures(const ErrorTally &errors) : errors_(errors) {}

// Defined here, where Part is complete: the unique_ptrs in parts_ need that to delete their parts.
RunFigures::~RunFigures() = default;

RunFigures::Part &RunFigures::newPart() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Held by pointer, so that the references handed out stay valid when the vector grows.
  parts_.push_back(std::make_unique<Part>());
  return *parts_.back();
}

void RunFigures::add(Part &part, PartitionTally &tally) {
  if (tally.empty()) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(part.mutex);
    tally.forEach([&](int32_t partition, const PartitionFigures &more) {
      addCounted(part.partitions[partition], more);
    });
  }
  tally.clear();
}

void RunFigures::addTaken(Part &part, PartitionTally &tally) {
  if (tally.empty()) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tally.forEach([&](int32_t partition, const PartitionFigures &more) {
      if (more.lastOffset >= 0) {
        PartitionFigures &one = partitions_[partition];
        // The next offset to read: after 41 the position is 42, and an end offset of 50 leaves a
        // lag of 8.
        one.position = more.lastOffset + 1;
        addToRanges(one, more);
      }
    });
  }
  // Comes last, because add() clears the tally that the loop above reads.
  add(part, tally);
}

void RunFigures::taken(int64_t packets, uint64_t bytes) {
  if (packets == 0) {
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(flowMutex_);
  if (flow_.packets == 0) {
    flow_.first = now;
    // The wall clock is read for the first batch alone; lastWall() adds the steady clock's
    // difference to it, so a clock set during the run does not distort the span.
    flow_.firstWall = std::chrono::system_clock::now();
  }
  flow_.last = now;
  flow_.packets += packets;
  flow_.bytes += bytes;
}

void RunFigures::noteAssigned(
    const rd_kafka_topic_partition_list_t &partitions) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++assignments_;
  for (int i = 0; i < partitions.cnt; ++i) {
    PartitionFigures &one = partitions_[partitions.elems[i].partition];
    one.held = true;
    // librdkafka's negative offsets are logical ones (beginning, end, stored, invalid), not
    // positions, so they become -1 and the lag stays unknown until packets are taken.
    one.position = partitions.elems[i].offset >= 0 ? partitions.elems[i].offset
                                                   : int64_t{-1};
  }
}

void RunFigures::noteRevoked(const rd_kafka_topic_partition_list_t &partitions,
                             bool lost) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++revocations_;
  for (int i = 0; i < partitions.cnt; ++i) {
    PartitionFigures &one = partitions_[partitions.elems[i].partition];
    one.held = false;
    // A range that has already ended keeps its end: a holding that took no packets opened none of
    // its own.
    if (!one.ranges.empty() &&
        one.ranges.back().end == CountedRange::End::Held) {
      one.ranges.back().end =
          lost ? CountedRange::End::Lost : CountedRange::End::Revoked;
    }
  }
}

void RunFigures::noteCommitted(const rd_kafka_topic_partition_list_t &offsets) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool all = true;
  for (int i = 0; i < offsets.cnt; ++i) {
    const rd_kafka_topic_partition_t &one = offsets.elems[i];
    if (one.err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      PartitionFigures &figures = partitions_[one.partition];
      figures.committed = one.offset;
      if (!figures.ranges.empty() &&
          figures.ranges.back().end == CountedRange::End::Held) {
        // A commit's answer may come after a later commit's was read.
        CountedRange &range = figures.ranges.back();
        range.committedTo = std::max(range.committedTo, one.offset);
      }
    } else {
      all = false;
    }
  }
  // One failed position makes the whole commit count as failed, though the positions that
  // succeeded were recorded above.
  if (offsets.cnt > 0) {
    ++(all ? commitsSucceeded_ : commitsFailed_);
  }
}

void RunFigures::noteEndOffsets(const std::map<int32_t, int64_t> &ends) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto &[partition, end] : ends) {
    partitions_[partition].endOffset = end;
  }
}

void RunFigures::noteGroupCommitted(
    const std::map<int32_t, int64_t> &committed) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto &[partition, offset] : committed) {
    partitions_[partition].groupCommitted = offset;
  }
}

RunSnapshot RunFigures::snapshot() const {
  RunSnapshot now;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The shared map carries no packet counts, so adding the parts to this copy counts each packet
    // once.
    now.partitions = partitions_;
    now.assignments = assignments_;
    now.revocations = revocations_;
    now.commitsSucceeded = commitsSucceeded_;
    now.commitsFailed = commitsFailed_;
    for (const std::unique_ptr<Part> &part : parts_) {
      std::lock_guard<std::mutex> partLock(part->mutex);
      for (const auto &[partition, counted] : part->partitions) {
        addCounted(now.partitions[partition], counted);
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(flowMutex_);
    now.flow = flow_;
  }
  // Summed from the merged copy, so the totals agree with the partitions in the same snapshot.
  for (const auto &[partition, one] : now.partitions) {
    now.age.add(one.age);
    now.withoutTimestamp += one.withoutTimestamp;
    now.packets += one.packets;
    now.undecodable += one.undecodable;
    now.trailing += one.trailing;
    now.trailingBytes += one.trailingBytes;
  }
  now.errorsByText = errors_.byText();
  for (const auto &[text, count] : now.errorsByText) {
    now.errors += count;
  }
  return now;
}
