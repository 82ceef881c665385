// GET / and GET /status.json at the metrics address: a page of its own for
// a person, and the same snapshot as the metrics for it and for scripts
// (schema/status.schema.json). The page is self-contained (no request
// leaves the machine: no script, style or font from elsewhere) and reads
// /status.json every 2 s: each source's sequence figures, each partition's
// packets, lag and age, and the rate and the missing packets over the last
// hour as charts.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "report/RunView.h"

// The figures the charts draw, sampled every kEvery for the last hour.
class StatusHistory {
public:
  static constexpr std::chrono::seconds kEvery{10};
  static constexpr size_t kSamples = 360;

  // Takes a sample from `now` if kEvery has passed since the last one.
  void sampleIfDue(const ReportSnapshot &now);
  // The samples as JSON: [{"time": seconds since 1970, "packets": N,
  // "missing": N or null}, ...], oldest first.
  nlohmann::json json() const;

private:
  struct Sample {
    double time;
    int64_t packets;
    int64_t missing; // -1 without the sequence check
  };
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point last_{};
  std::deque<Sample> samples_;
};

// /status.json for `now`: `endOf(partition)` is the partition's end as the
// client last fetched it (-1 while unknown).
std::string statusJson(const ReportSnapshot &now, const std::string &topic,
                       const std::function<int64_t(int32_t)> &endOf,
                       const StatusHistory &history);

// The page at /.
const std::string &statusPage();
