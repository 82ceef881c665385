// The report's three lines, the last on standard output.
#pragma once

#include <chrono>
#include <string>

#include "run/RunSnapshot.h"

// The report's three values, as printed.
struct ReportValues {
  std::string elapsed, packets, rate;
};

// "Elapsed time in seconds: E s", "Tot Packets : N", "Packets to second :
// R", E the seconds since `start` and N the packets of `figures`.
ReportValues printReport(std::chrono::steady_clock::time_point start,
                         const RunSnapshot &figures);
