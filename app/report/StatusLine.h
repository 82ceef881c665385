// --status-interval: while the run goes on, every interval one line on
// standard error,
//   Status: 12.0 s, 123456 packets, 10234 packets/s, 1.23 MB/s, lag 5000,
//   partitions 2, errors 0, age median 0.031 s p99 0.120 s[, missing 3,
//   duplicated 0, reordered 0, restarts 0]
// (one line): the time since start-up, the packets counted so far, the rate
// over the interval (packets and payload megabytes a second), the messages
// behind the end of the partitions held (their ends as the client last
// fetched them), the partitions held, the error notifications so far, the
// age of the interval's packets (receipt less the message's timestamp;
// "age -" when none came), and with --check-sequence the check's totals so
// far. "lag -" while no partition's end is known.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <librdkafka/rdkafka.h>

#include "report/RunView.h"

class StatusLine {
public:
  using Clock = std::chrono::steady_clock;

  // Starts the lines, every `interval` after `start`, on a thread of its
  // own, which reads `figures` and, for the lag, the client `rk`.
  StatusLine(const RunView &figures, rd_kafka_t *rk, std::string topic,
             std::chrono::duration<double> interval, Clock::time_point start);
  // No line is written once it has returned.
  ~StatusLine();
  StatusLine(const StatusLine &) = delete;
  StatusLine &operator=(const StatusLine &) = delete;

  // The line for `now`, `before` being the figures one interval earlier.
  static std::string text(const ReportSnapshot &now,
                          const ReportSnapshot &before, double sinceStart,
                          double sinceBefore, int64_t lag);

private:
  void run();
  // The messages behind the ends of the partitions held; -1 when no end is
  // known.
  int64_t lagOf(const RunSnapshot &now) const;

  const RunView &figures_;
  rd_kafka_t *rk_;
  std::string topic_;
  Clock::duration interval_;
  Clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  std::thread thread_;
};
