// The part of the sequence check on one thread that feeds it, followed
// without a lock.
#pragma once

#include <memory>

#include "run/PacketCheck.h"

class SequenceCheck;

// The part of the check on a thread that feeds it: each source's runs in
// the partitions whose packets come through it, followed without a lock.
// publish() hands the runs started and ended, and where the open ones
// stand, to the check.
class SequenceFollower : public PacketFollower {
public:
  explicit SequenceFollower(SequenceCheck &check);
  ~SequenceFollower() override;
  SequenceFollower(const SequenceFollower &) = delete;
  SequenceFollower &operator=(const SequenceFollower &) = delete;

  void note(const SequencePacket &packet) override;
  void partitionAtEnd(int32_t partition, int64_t nextOffset,
                      int64_t nowMs) override;
  // The partition is no longer known to be at its end (its reader no
  // longer says): it stands at its newest packet.
  void partitionHeldBack(int32_t partition);
  // Takes the check's lock. The open runs of a partition read to its end
  // whose last packet came kRunIdleMs ago or more are ended first, so that
  // what they saw reaches the figures while nothing more comes.
  void publish(int64_t nowMs) override;
  // Publishes, and hands the check where the ranges still open stand, so
  // that it holds every packet noted so far (CheckAccount).
  void publishWhole(int64_t nowMs) override;
  // Ends every open run and publishes; nothing may be noted after it.
  void finish() override;

private:
  struct State;
  std::unique_ptr<State> state_;
};
