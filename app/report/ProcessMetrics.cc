/*
 * Reads the process's CPU time, memory, start time and file descriptors from /proc and system
 * calls, and returns them as metric families. The fields of the stat file come in clock ticks and
 * pages, and are converted to seconds and bytes on the way. Nothing is kept between calls, and
 * when the stat file or the descriptor limit cannot be read, the metrics drawn from it are left
 * out.
 */
#include "report/ProcessMetrics.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

namespace {

// Makes a counter as well when asked to, in spite of its name. Names are used as given, without
// the program's prefix, so they match those of the standard clients.
MetricFamily gauge(const char *name, const char *help, double number,
                   MetricType type = MetricType::Gauge) {
  MetricFamily one;
  one.name = name;
  one.help = help;
  one.type = type;
  ClientMetric metric;
  if (type == MetricType::Counter) {
    metric.counter.value = number;
  } else {
    metric.gauge.value = number;
  }
  one.metric.push_back(metric);
  return one;
}

// The fields of /proc/self/stat after the command's name, which may hold
// spaces and parentheses: field 3 (state) is the first.
std::vector<std::string> statFields() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  // The last parenthesis closes the command's name, even if the name contains some: in "7 (a) b) S
  // 1" the fields start at "S". The 2 added below steps over the parenthesis and the space.
  const size_t end = text.rfind(')');
  std::vector<std::string> fields;
  if (end == std::string::npos) {
    return fields;
  }
  std::istringstream rest(text.substr(end + 2));
  for (std::string field; rest >> field;) {
    fields.push_back(field);
  }
  return fields;
}

// The machine's boot time, seconds since the epoch: from the clocks, not
// /proc/stat, which a service unit's ProcSubset=pid hides.
double bootTime() {
  timespec now{}, sinceBoot{};
  clock_gettime(CLOCK_REALTIME, &now);
  clock_gettime(CLOCK_BOOTTIME, &sinceBoot);
  // The nanosecond difference may be negative and still adds up: 100.2 s less 40.7 s is 60 - 0.5 =
  // 59.5.
  return static_cast<double>(now.tv_sec - sinceBoot.tv_sec) +
         static_cast<double>(now.tv_nsec - sinceBoot.tv_nsec) / 1e9;
}

double openFileDescriptors() {
  std::error_code err;
  double count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", err);
       !err && it != std::filesystem::directory_iterator(); it.increment(err)) {
    ++count;
  }
  return count - 1; // the iterator's own
}

} // namespace

std::vector<MetricFamily> processMetrics() {
  std::vector<MetricFamily> all;
  const std::vector<std::string> f = statFields();
  // Fields 14 and 15 (utime, stime) and 22 (starttime) in clock ticks,
  // 23 (vsize) in bytes, 24 (rss) in pages: at 11, 12, 19, 20 and 21 here.
  if (f.size() > 21) {
    // The highest index used is 21, so a shorter list, or the empty one of an unreadable file,
    // skips all four metrics. At 100 ticks a second, 250 user and 50 system ticks make 3 seconds.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double pageBytes = static_cast<double>(sysconf(_SC_PAGESIZE));
    all.push_back(gauge("process_cpu_seconds_total",
                        "Total user and system CPU time spent in seconds.",
                        (std::stod(f[11]) + std::stod(f[12])) / ticks,
                        MetricType::Counter));
    // The start time is counted from boot, so the boot time is added to get seconds since the
    // epoch.
    all.push_back(gauge("process_start_time_seconds",
                        "Start time of the process since unix epoch in "
                        "seconds.",
                        bootTime() + std::stod(f[19]) / ticks));
    all.push_back(gauge("process_virtual_memory_bytes",
                        "Virtual memory size in bytes.", std::stod(f[20])));
    all.push_back(gauge("process_resident_memory_bytes",
                        "Resident memory size in bytes.",
                        std::stod(f[21]) * pageBytes));
  }
  all.push_back(gauge("process_open_fds", "Number of open file descriptors.",
                      openFileDescriptors()));
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    // The soft limit, which is the one the kernel enforces.
    all.push_back(gauge("process_max_fds",
                        "Maximum number of open file descriptors.",
                        static_cast<double>(files.rlim_cur)));
  }
  return all;
}
