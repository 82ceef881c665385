/*
 * Works out the elapsed time and packet rate, prints them with the packet count, and returns the
 * same texts so that other reports can repeat them exactly.
 */
#include "report/ReportLines.h"

#include <sstream>

#include "process/ConsoleLines.h"

ReportValues printReport(std::chrono::steady_clock::time_point start,
                         const RunSnapshot &figures) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  const double elapsed = static_cast<double>(micros) / 1000000;
  std::ostringstream elapsedText, rateText;
  elapsedText << elapsed;
  // A stream prints six significant digits by default, so 12.345678 becomes 12.3457. An elapsed
  // time of zero gives "inf" or "nan" as text.
  rateText << static_cast<double>(figures.packets) / elapsed;
  const ReportValues values{elapsedText.str(), std::to_string(figures.packets),
                            rateText.str()};
  printLines("Elapsed time in seconds: " + values.elapsed + " s\n" +
             "Tot Packets : " + values.packets + "\n" +
             "Packets to second : " + values.rate);
  return values;
}
