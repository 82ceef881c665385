// The chain check of --check-sequence: per source (a telescope and a kind of
// packet, or a telescope alone), the packets that never arrived, came twice,
// came out of order or show that the source started over, from the sequence
// counter (SSC) each source advances by one from packet to packet.
//
// Kafka keeps the order of messages only within a partition, and a producer
// spreads a source's packets over partitions as it likes: in chunks, one by
// one, or all into one. So the check follows each source in each partition
// on its own, where the packets keep the producer's order, as runs: packets
// whose counter moves on by at most kRunStep, or falls back by at most the
// reorder range, from the highest of the run so far, with no pause of more
// than kRunPauseMs. Each run holds the set
// of values it saw (compressed bitmaps). The runs of a source's partitions
// are then lined up by the messages' timestamps into stretches, the spans
// between two restarts of the counter: a run that starts near where the
// source's latest stretch stood at its time, or ahead of it, goes on that
// stretch; one that starts far below it starts a new stretch (a restart).
// A stretch's figures come from the union of its runs' sets, so they do not
// depend on how the partitions' packets interleaved, nor on the order in
// which they were read.
//
// Runs are lined up in the order of their first timestamps, once the
// watermark has passed that time (every partition held has moved past it,
// so that no run can still come before them), and their sets are then
// folded into the stretch's: memory follows the gaps in the counter and
// the runs above the watermark, not the packets. While the run goes on a
// gap is missing once the watermark has passed it, pending until then
// (SequenceSettings).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "check/SequenceFigures.h"
#include "check/SequenceFollower.h"
#include "run/PacketCheck.h"

// What a source is.
enum class SequenceKey { TelescopeAndSubType, Telescope };

// The check's settings: what a source is, the modulus the counter runs
// with (2 to 2^32), and how its gaps become final. Live, the check is told
// which partitions the member holds and when each is read to its end, and a
// gap is final once every partition held has moved past it in message time
// (a partition read to its end, to `latenessMs` before the latest time of
// receipt heard of). Else (a feed that is not live: a merge of reports) it
// is final once the source's newest packet is kLineUpDelayMs later.
struct SequenceSettings {
  SequenceKey key = SequenceKey::TelescopeAndSubType;
  uint64_t modulus = uint64_t{1} << 32;
  bool live = false;
  int64_t latenessMs = 5000;
  // Whether the ranges of values seen are kept, for the JSON report and
  // the group's account; a check whose figures alone are asked for keeps
  // none.
  bool keepRanges = true;
};

// Where a partition stands in message time, as its follower heard it.
struct PartitionClock {
  // Its first message (or end) heard of: whether the partition had
  // messages before it, and its time.
  bool started = false, midStream = false;
  int64_t startMs = 0;
  // Its newest message's time; read to its end since.
  int64_t newestMs = std::numeric_limits<int64_t>::min();
  bool atEnd = false;
  int64_t endOffset = -1; // where its end was, when last read to it
  // The offset after the last message heard of (-1: none).
  int64_t nextOffset = -1;
};

// What the check took in since the last account of it, for an account that
// others can merge: the ranges of values ended since, those still open as
// they stood at their follower's last whole hand-over (again in every
// account until they end), and where each partition stands.
struct CheckAccount {
  bool byTelescope = false;
  uint64_t modulus = 0;
  struct Source {
    int32_t telescopeId = 0, subType = 0;
    std::vector<SeenRange> ranges;
  };
  std::vector<Source> sources;
  std::map<int32_t, PartitionClock> clocks;
  int32_t topicPartitions = -1; // -1: not known yet
};

class SourceSequence;

// The check over every source. The packets reach it through followers, one
// for each thread that feeds it, each partition's packets through one
// follower in their order: a follower follows its partitions' runs on its
// own thread, and hands what it found to the check now and then, which
// lines the runs up under a lock.
class SequenceCheck : public PacketCheck {
public:
  // At most this many sources are tracked; packets of further ones are
  // counted as untracked.
  static constexpr size_t kMaxSources = 4096;
  // A value at most this far below the highest of its run (and at most a
  // quarter of the modulus) is a reordered or repeated packet; farther
  // below, it starts a new run, and, where it also lies this far below its
  // stretch, a new stretch.
  static constexpr uint64_t kReorderRange = 1024;
  // A value at most this far above the highest of its run (and less than
  // half the modulus) carries the run on; farther, it starts a new run,
  // which is lined up afresh.
  static constexpr uint64_t kRunStep = 1024;
  // A packet this much later than the last of its run starts a new run,
  // lined up afresh: the partition may have missed a restart meanwhile.
  static constexpr int64_t kRunPauseMs = 1000;
  // A run this long (in message time) ends at its next packet that moves it
  // on: what it saw is lined up, and counted in the figures, while the
  // source goes on.
  static constexpr int64_t kRunLengthMs = 10000;
  // Timestamps this close count as the same time when runs are lined up.
  static constexpr int64_t kTimeSlackMs = 5;
  // Not live: runs are lined up once the source's newest packet is this
  // much later than their start.
  static constexpr int64_t kLineUpDelayMs = 60000;
  // Live: a run of a partition read to its end that received nothing for
  // this long is ended, so that its values count.
  static constexpr int64_t kRunIdleMs = 2000;
  // Live: every source is lined up at least this often, as the watermark
  // moves with the time of receipt.
  static constexpr int64_t kLineUpAllMs = 250;
  // A source's bounds: runs waiting to be lined up, and the bytes of its
  // latest stretch's set. Beyond either the source is no longer checked.
  static constexpr size_t kMaxWaitingRuns = 65536;
  static constexpr size_t kMaxStretchBytes = size_t{64} << 20;
  // The ranges of values seen (SeenRange, for a merge of reports) kept for
  // one source and for all; past either a source's list is cut.
  static constexpr size_t kMaxSeenRanges = 50000;
  static constexpr size_t kMaxSeenRangesInAll = 200000;

  explicit SequenceCheck(const SequenceSettings &settings);
  ~SequenceCheck();
  SequenceCheck(const SequenceCheck &) = delete;
  SequenceCheck &operator=(const SequenceCheck &) = delete;

  // A follower for a thread that feeds the check; it must be finished, or
  // destroyed, before finish() is called.
  std::unique_ptr<SequenceFollower> follower();
  std::unique_ptr<PacketFollower> newFollower() override;
  void partitionsHeld(const std::vector<int32_t> &held) override;
  void heldOfTopic(size_t held, int32_t topicPartitions) override;

  // One packet through a follower of the check's own, handed over at once.
  void note(const SequencePacket &packet);
  // Lines up what is left once every follower has finished; the figures
  // below are complete from then on. Live, given the end offsets of the
  // partitions held at the stop (-1 or none: not known): a partition read
  // to an end that has not moved since was read whole; of one that was
  // not, the values above where the source had reached at its newest
  // packet may lie after the stop (they are unseen).
  void finish(const std::map<int32_t, int64_t> &endsAtStop);
  void finish() override { finish({}); }

  const SequenceSettings &settings() const { return settings_; }
  // The reorder range and run step for this modulus.
  uint64_t reorderRange() const { return reorderRange_; }
  uint64_t runStep() const { return runStep_; }
  // Every source, in order of telescope and kind; with the ranges of values
  // seen where asked for.
  std::vector<SourceFigures> sources(bool withRanges = false) const;
  // The figures of the sources checked.
  SequenceFigures totals() const;
  // Packets of sources beyond kMaxSources, or beyond a source's bounds.
  int64_t untracked() const;
  // All of the above at one moment.
  SequenceSummary summary(bool withRanges = false) const;

  // The lines printed after the final commit: one per source, then the
  // totals.
  std::string lines() const;

  // From now on (before the first follower is made) the ranges of values
  // seen are also kept for accounts, beyond the report's bound, until
  // taken.
  void keepForAccounts();
  // What was taken in since the last call: with every packet noted so far
  // once each follower's last hand-over was a whole one
  // (SequenceFollower::publishWhole), or once the check has finished.
  CheckAccount takeAccount();
  // How many ranges have ended since the last account was taken; read
  // without the lock, from any thread.
  size_t rangesForAccount() const {
    return rangesForAccount_.load(std::memory_order_relaxed);
  }

private:
  friend class SequenceFollower;

  // The source of `key`, made if need be; null beyond kMaxSources. Under
  // the lock, as are the calls below.
  SourceSequence *source(uint64_t key);
  // A follower's partitions, as of `nowMs`.
  void heard(const std::map<int32_t, PartitionClock> &clocks, int64_t nowMs);
  // Lines up `source` to the watermark; every source, when due.
  void lineUp(SourceSequence &source);
  void lineUpAllWhenDue();
  // Live: the lowest over the partitions held of where each stands; the
  // latest start of a partition that had messages before it; the lowest
  // time of a partition held not read to its end (kNever: none).
  int64_t watermark() const;
  std::optional<int64_t> startEdge() const;
  int64_t stopEdge(const std::map<int32_t, int64_t> &endsAtStop) const;
  // A member that does not hold every partition cannot tell a value lost
  // from one in a partition of another's: its gaps are unseen.
  SequenceFigures asSeenHere(SequenceFigures figures) const;
  // The figures above, under the lock.
  std::vector<SourceFigures> sourcesHeld(bool withRanges) const;
  // A source's telescope and kind.
  std::pair<int32_t, int32_t> idsOf(uint64_t key) const;
  SequenceFigures totalsHeld() const;
  int64_t untrackedHeld() const;

  SequenceSettings settings_;
  uint64_t reorderRange_, runStep_;
  mutable std::mutex lock_;
  std::unordered_map<uint64_t, std::unique_ptr<SourceSequence>> sources_;
  int64_t untracked_ = 0;
  size_t seenRangesKept_ = 0;
  std::unique_ptr<SequenceFollower> own_;
  // For accounts: the ranges ended since the last one was taken, and
  // those still open in each follower at its last whole hand-over.
  bool keptForAccounts_ = false;
  std::vector<std::pair<const SourceSequence *, SeenRange>> forAccount_;
  std::atomic<size_t> rangesForAccount_{0};
  std::map<const SequenceFollower *,
           std::vector<std::pair<const SourceSequence *, SeenRange>>>
      open_;
  // Live: each partition's clock, the partitions held and whether this
  // member held every partition of the topic whenever it held any.
  std::map<int32_t, PartitionClock> clocks_;
  std::vector<int32_t> held_;
  bool whole_ = true;
  int32_t topicPartitions_ = -1;
  int64_t nowMs_ = std::numeric_limits<int64_t>::min();
  int64_t linedUpAllMs_ = std::numeric_limits<int64_t>::min();
};
