// The flow of packets as the loop takes them from the client: when the
// first and the last came, and how many payload bytes. Fed on the main
// thread, read once the loop has ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

class FlowMeter {
public:
  // `packets` packets of `bytes` payload bytes in all, taken now.
  void taken(int64_t packets, uint64_t bytes) {
    if (packets == 0) {
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (packets_ == 0) {
      first_ = now;
      firstWall_ = std::chrono::system_clock::now();
    }
    last_ = now;
    packets_ += packets;
    bytes_ += bytes;
  }

  int64_t packets() const { return packets_; }
  uint64_t bytes() const { return bytes_; }
  // The wall-clock times of the first and last packet; meaningful once
  // packets() > 0.
  std::chrono::system_clock::time_point firstWall() const { return firstWall_; }
  std::chrono::system_clock::time_point lastWall() const {
    return firstWall_ +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(
               last_ - first_);
  }
  // Seconds from the first packet to the last.
  double seconds() const {
    return std::chrono::duration<double>(last_ - first_).count();
  }

private:
  int64_t packets_ = 0;
  uint64_t bytes_ = 0;
  std::chrono::steady_clock::time_point first_, last_;
  std::chrono::system_clock::time_point firstWall_;
};
