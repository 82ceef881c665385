// The "[+] Cannot decode packet …" lines, at most kPerSecond a second from
// every decoding thread together, so that a topic of junk cannot flood the
// output (or a service's journal). Past that in a second, a message is
// counted as usual and its line left out; the first line of a later second,
// or the end of the run, says how many were left out:
//   [+] 19900 more packets could not be decoded (lines left out)
// Lines of one partition keep their order.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

class UndecodableLines {
public:
  static constexpr int64_t kPerSecond = 100;

  // Prints `line`, or counts it as left out; from any thread.
  void print(const std::string &line);
  // Says how many were left out, if any; once every thread has finished.
  void finish();

private:
  // Under the lock: the line of those left out, if any, and a new second.
  void sayLeftOut();

  std::mutex mutex_;
  std::chrono::steady_clock::time_point second_{};
  int64_t shown_ = 0, leftOut_ = 0;
};
