/*
 * Prints a status line on standard error at every interval, from a thread that the constructor
 * starts and the destructor joins. The loop keeps the snapshot of the line before, so that rates
 * and ages cover the time between two lines while the counts cover the whole run. The mutex guards
 * the stop flag alone, and the condition variable lets the destructor cut a wait short.
 */
#include "report/StatusLine.h"

#include <cstdio>
#include <utility>

#include "kafka/EndOffsets.h"
#include "process/ConsoleLines.h"
#include "process/StopSignals.h"

namespace {

std::string formatted(const char *format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

} // namespace

StatusLine::StatusLine(const RunView &figures, rd_kafka_t *rk,
                       std::string topic,
                       std::chrono::duration<double> interval,
                       Clock::time_point start)
    : figures_(figures), rk_(rk), topic_(std::move(topic)),
      interval_(std::chrono::duration_cast<Clock::duration>(interval)),
      start_(start) {
  // A new thread inherits its creator's signal mask, so this must be in place before the thread is
  // made.
  const StopSignalsBlocked blocked;
  thread_ = std::thread([this] { run(); });
}

StatusLine::~StatusLine() {
  {
    // Setting the flag under the lock keeps the wake-up from falling between the thread's check of
    // it and its wait.
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  stopping_.notify_all();
  thread_.join();
}

void StatusLine::run() {
  ReportSnapshot before = figures_.snapshot();
  Clock::time_point beforeAt = Clock::now();
  // Deadlines step from start_, not from the last print, so delays do not add up: with 10 s, a
  // line printed at 10.2 s is still followed by one due at 20 s.
  for (Clock::time_point next = start_ + interval_;; next += interval_) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // True as soon as stopped_ is set, even if the deadline has passed too. The lock is dropped
      // before the figures are read and printed.
      if (stopping_.wait_until(lock, next, [&] { return stopped_; })) {
        return;
      }
    }
    ReportSnapshot now = figures_.snapshot();
    const Clock::time_point at = Clock::now();
    const double sinceStart =
        std::chrono::duration<double>(at - start_).count();
    const double sinceBefore =
        std::chrono::duration<double>(at - beforeAt).count();
    printErrorLine(text(now, before, sinceStart, sinceBefore, lagOf(now)));
    before = std::move(now);
    beforeAt = at;
  }
}

int64_t StatusLine::lagOf(const RunSnapshot &now) const {
  int64_t lag = 0;
  bool known = false;
  for (const auto &[partition, one] : now.partitions) {
    // Partitions not held, or whose end is unknown, add nothing: 30, unknown and 12 make 42. A
    // known lag of 0 still counts as known.
    const int64_t behind =
        one.held ? one.lagBehind(knownEndOffset(rk_, topic_, partition)) : -1;
    if (behind >= 0) {
      lag += behind;
      known = true;
    }
  }
  return known ? lag : -1;
}

namespace {

size_t partitionsHeld(const RunSnapshot &now) {
  size_t held = 0;
  for (const auto &[partition, one] : now.partitions) {
    held += one.held ? 1 : 0;
  }
  return held;
}

} // namespace

std::string StatusLine::text(const ReportSnapshot &now,
                             const ReportSnapshot &before, double sinceStart,
                             double sinceBefore, int64_t lag) {
  const double seconds = sinceBefore > 0 ? sinceBefore : 1;
  const auto packets = static_cast<double>(now.packets - before.packets);
  uint64_t bytes = 0;
  for (const auto &[partition, one] : now.partitions) {
    bytes += one.bytes;
  }
  // What remains is the interval's bytes: 5,000,000 now less 3,000,000 before, over 2 s, prints
  // 1.00 MB/s.
  for (const auto &[partition, one] : before.partitions) {
    bytes -= one.bytes;
  }
  std::string line =
      "Status: " + formatted("%.1f", sinceStart) + " s, " +
      std::to_string(now.packets) + " packets, " +
      formatted("%.0f", packets / seconds) + " packets/s, " +
      formatted("%.2f", static_cast<double>(bytes) / 1e6 / seconds) +
      " MB/s, lag " + (lag >= 0 ? std::to_string(lag) : std::string("-")) +
      ", partitions " + std::to_string(partitionsHeld(now)) + ", errors " +
      std::to_string(now.errors);
  const AgeHistogram ages = now.age.since(before.age);
  if (ages.count() > 0) {
    line += ", age median " + formatted("%.3f", ages.quantileMs(0.5) / 1000) +
            " s p99 " + formatted("%.3f", ages.quantileMs(0.99) / 1000) + " s";
  } else {
    line += ", age -";
  }
  if (now.sequence) {
    const SequenceFigures &totals = now.sequence->totals;
    line += ", missing " + std::to_string(totals.missing) + ", pending " +
            std::to_string(totals.pending) + ", late " +
            std::to_string(totals.late) + ", unseen " +
            std::to_string(totals.unseen) + ", duplicated " +
            std::to_string(totals.duplicated) + ", reordered " +
            std::to_string(totals.reordered) + ", restarts " +
            std::to_string(totals.restarts);
  }
  if (now.group) {
    const SequenceFigures &group = now.group->sequence.totals;
    line += ", group missing " + std::to_string(group.missing) + ", pending " +
            std::to_string(group.pending) + ", late " +
            std::to_string(group.late) + ", members " +
            std::to_string(now.group->members);
  }
  return line;
}
