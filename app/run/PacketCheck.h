// A check that the decoding threads feed with every packet that decoded.
// The loop knows it by this interface alone; what a check finds is its own,
// and the reports read it from the check.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// One packet that decoded, as a check sees it: its source, its counter,
// its partition, its message's timestamp (milliseconds since the epoch, -1
// when the message has none), its offset (-1: not known) and when it was
// received (milliseconds since the epoch; 0: not known).
struct SequencePacket {
  int32_t telescopeId, subType, ssc;
  int32_t partition;
  int64_t timestampMs;
  int64_t offset = -1;
  int64_t receivedMs = 0;
};

// The part of a check on one decoding thread, fed without a lock: every
// packet of the thread's partitions in their order, then publish() once a
// batch (and now and then while nothing comes), and finish() when the
// thread ends.
class PacketFollower {
public:
  virtual ~PacketFollower() = default;
  virtual void note(const SequencePacket &packet) = 0;
  // The partition was read to its end, the offset after its last message
  // being `nextOffset`, as of `nowMs` (milliseconds since the epoch): in
  // its order among the partition's packets.
  virtual void partitionAtEnd(int32_t partition, int64_t nextOffset,
                              int64_t nowMs) = 0;
  // Hands what the follower found to its check, as of `nowMs`
  // (milliseconds since the epoch); may take the check's lock.
  virtual void publish(int64_t nowMs) = 0;
  // Publishes, with the parts of what was noted that publish() keeps back
  // for later (a range still open), so that the check holds all of it.
  virtual void publishWhole(int64_t nowMs) = 0;
  // Publishes what is left; nothing may be noted after it.
  virtual void finish() = 0;
};

class PacketCheck {
public:
  virtual ~PacketCheck() = default;
  // A follower for one decoding thread; finished before the check is.
  virtual std::unique_ptr<PacketFollower> newFollower() = 0;
  // The partitions of the topic this member holds now.
  virtual void partitionsHeld(const std::vector<int32_t> &held) = 0;
  // The member held `held` partitions when the topic had `topicPartitions`
  // (told later: the cluster is asked on another thread).
  virtual void heldOfTopic(size_t held, int32_t topicPartitions) = 0;
  // Once every follower has finished: the figures are complete from then.
  virtual void finish() = 0;
};
