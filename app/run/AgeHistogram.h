#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

// The ages of packets, in milliseconds (receipt time less the message's
// timestamp), counted in buckets of at most 1/16 of their value: exact below
// 16 ms, then 16 buckets to each doubling, up to 2^35 ms (a year; older
// counts as that). A quantile is its bucket's middle, within 3.2 % of the
// true age (at 30 s, within 0.5 s); the oldest is kept exactly. An age
// below 0 (a timestamp ahead of this machine's clock) counts as 0.
class AgeHistogram {
public:
  static constexpr int kExact = 16;
  static constexpr int kOctaves = 31; // from 2^4 to 2^35 ms
  static constexpr int kBuckets = kExact + kOctaves * 16;

  // `packets` packets (one or more), each `ms` old.
  void add(int64_t ms, int64_t packets = 1) {
    const int index = bucketOf(ms);
    const int64_t age = std::max<int64_t>(ms, 0);
    counts_[static_cast<size_t>(index)] += packets;
    low_ = std::min(low_, index);
    high_ = std::max(high_, index);
    count_ += packets;
    sumMs_ += age * packets;
    oldestMs_ = std::max(oldestMs_, age);
  }

  // Every packet of `more` too.
  void add(const AgeHistogram &more) {
    for (int i = more.low_; i <= more.high_; ++i) {
      counts_[static_cast<size_t>(i)] += more.counts_[static_cast<size_t>(i)];
    }
    if (more.count_ > 0) {
      low_ = std::min(low_, more.low_);
      high_ = std::max(high_, more.high_);
      count_ += more.count_;
      sumMs_ += more.sumMs_;
      oldestMs_ = std::max(oldestMs_, more.oldestMs_);
    }
  }

  // The packets of this one that `earlier` (an earlier state of it) did
  // not hold; its oldest is this one's.
  AgeHistogram since(const AgeHistogram &earlier) const {
    AgeHistogram newer;
    for (int i = low_; i <= high_; ++i) {
      const int64_t n = counts_[static_cast<size_t>(i)] -
                        earlier.counts_[static_cast<size_t>(i)];
      if (n > 0) {
        newer.counts_[static_cast<size_t>(i)] = n;
        newer.low_ = std::min(newer.low_, i);
        newer.high_ = std::max(newer.high_, i);
        newer.count_ += n;
      }
    }
    newer.sumMs_ = sumMs_ - earlier.sumMs_;
    newer.oldestMs_ = newer.count_ > 0 ? oldestMs_ : 0;
    return newer;
  }

  // Back to no packet, writing only the buckets in use.
  void clear() {
    for (int i = low_; i <= high_; ++i) {
      counts_[static_cast<size_t>(i)] = 0;
    }
    low_ = kBuckets;
    high_ = -1;
    count_ = 0;
    sumMs_ = 0;
    oldestMs_ = 0;
  }

  int64_t count() const { return count_; }
  int64_t oldestMs() const { return oldestMs_; }
  // The ages added up.
  int64_t sumMs() const { return sumMs_; }

  // Calls f(bucket middle in ms, count) for every bucket in use, in order.
  template <typename F> void forEachBucket(F f) const {
    for (int i = low_; i <= high_; ++i) {
      if (counts_[static_cast<size_t>(i)] > 0) {
        f(middleOf(i), counts_[static_cast<size_t>(i)]);
      }
    }
  }

  // The age below which a share `q` (0 to 1) of the packets lie, in
  // milliseconds; 0 when there are none.
  double quantileMs(double q) const {
    if (count_ == 0) {
      return 0;
    }
    const auto rank = std::max<int64_t>(
        1, static_cast<int64_t>(q * static_cast<double>(count_) + 0.999999));
    int64_t below = 0;
    for (int i = low_; i <= high_; ++i) {
      below += counts_[static_cast<size_t>(i)];
      if (below >= rank) {
        return std::min(middleOf(i), static_cast<double>(oldestMs_));
      }
    }
    return static_cast<double>(oldestMs_);
  }

  // The bucket of an age; the bucket's lowest age and its width.
  static int bucketOf(int64_t ms) {
    if (ms < kExact) {
      return ms < 0 ? 0 : static_cast<int>(ms);
    }
    const int top = 63 - __builtin_clzll(static_cast<uint64_t>(ms));
    if (top >= 4 + kOctaves) {
      return kBuckets - 1;
    }
    const int shift = top - 4;
    return kExact + shift * 16 + static_cast<int>((ms >> shift) - 16);
  }
  static int64_t lowestOf(int index) {
    if (index < kExact) {
      return index;
    }
    const int shift = (index - kExact) / 16;
    return (int64_t{16} + (index - kExact) % 16) << shift;
  }
  static int64_t widthOf(int index) {
    return index < kExact ? 1 : int64_t{1} << ((index - kExact) / 16);
  }

private:
  static double middleOf(int index) {
    return static_cast<double>(lowestOf(index)) +
           static_cast<double>(widthOf(index)) / 2;
  }

  std::array<int64_t, kBuckets> counts_{};
  // The buckets in use lie between these; none while low_ > high_.
  int low_ = kBuckets, high_ = -1;
  int64_t count_ = 0;
  int64_t sumMs_ = 0;
  int64_t oldestMs_ = 0;
};
