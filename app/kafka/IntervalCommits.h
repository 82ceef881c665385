// --commit-interval: while the run goes on, the positions counted so far
// are committed every interval, so that a run that crashes leaves its group
// at most that far behind what it counted, and every lag tool sees the
// group. The final commit and the commits at a revocation stay as they are.
//
// A commit is sent without waiting (rd_kafka_commit_queue, with a queue of
// its own) and its answer read at a later look, so the loop never waits for
// the coordinator; at most one is on its way at a time. Each position it
// could not commit is reported on standard error as "Failed to commit
// T[P:OFFSET]: REASON"; the run goes on, and the next commit, or the final
// one, tries again.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <librdkafka/rdkafka.h>

#include "kafka/ClientHandles.h"
#include "kafka/CommitAndShutdown.h"
#include "kafka/PartitionPositions.h"

// What must hold before positions are committed while the run goes on (an
// account of what was counted up to them, kept elsewhere first): told of
// the positions, it says later whether they may be committed.
class CommitGate {
public:
  virtual ~CommitGate() = default;
  // Every message counted up to `offsets` has been handled, and the check
  // holds it whole (PacketFollower::publishWhole).
  virtual void prepare(const rd_kafka_topic_partition_list_t &offsets) = 0;
  // Unset while not known yet; true: commit them; false: do not.
  virtual std::optional<bool> ready() = 0;
  // What the gate keeps has grown to its bound: the next commit is due
  // now, whatever the interval.
  virtual bool overdue() const { return false; }
};

class IntervalCommits {
public:
  // Commits what `positions` counts of the client `rk`, every `interval`
  // from `start`; while the run goes on, with an `interval` of zero, only
  // when the gate is overdue.
  IntervalCommits(rd_kafka_t *rk, PartitionPositions &positions,
                  Clock::duration interval, Clock::time_point start);
  IntervalCommits(const IntervalCommits &) = delete;
  IntervalCommits &operator=(const IntervalCommits &) = delete;

  // Whether a commit is due at `now`: an interval has passed since the last
  // one was sent (or the gate is overdue), and that one has been answered.
  bool due(Clock::time_point now) const;
  // Sends the positions counted so far (PartitionPositions::toCommit()):
  // every message counted must have been handled by then. Nothing is sent
  // while no partition held has been read from.
  void send(Clock::time_point now);
  // Reads the answer to the commit on its way, if it has come: each
  // position committed is noted in the positions, and the answer, with
  // every partition's outcome in its err field, told to `afterCommit`.
  void collect();

  // Drops the positions waiting for the gate (partitions are being
  // revoked: what they hold may no longer be this member's to commit).
  void dropGated() { gated_.reset(); }

  std::function<void(const rd_kafka_topic_partition_list_t &)> afterCommit;
  // Null, or asked before every commit while the run goes on.
  CommitGate *gate = nullptr;

private:
  void commit(PartitionListPtr offsets);

  rd_kafka_t *rk_;
  PartitionPositions &positions_;
  Clock::duration interval_;
  Clock::time_point next_;
  QueuePtr answers_;
  // The positions on their way; null when none is. The positions waiting
  // for the gate, before that.
  PartitionListPtr sent_, gated_;
};
