// How long a cache line takes to move from one CPU to another, for every
// pair of the CPUs given (all of this process's when none are): two threads,
// one pinned to each CPU of the pair, hand a counter back and forth, and
// half the time of a round trip is printed, in ns, each way of the pair and
// their mean. On a virtual machine the figures follow where the hypervisor
// has put the CPUs at the moment, and they change while it runs.
//
//   core-latency [CPU...]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace {

constexpr int kRoundTrips = 20000;

bool pinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// Half a round trip from `from` to `to` and back, in ns; below 0 when a
// thread could not be pinned.
double oneWayNs(int from, int to) {
  alignas(64) std::atomic<int> turn{0};
  std::atomic<bool> pinned{true};
  std::thread answering([&] {
    if (!pinTo(to)) {
      pinned = false;
    }
    for (int i = 0; i < kRoundTrips; ++i) {
      while (turn.load(std::memory_order_acquire) != 2 * i + 1) {
      }
      turn.store(2 * i + 2, std::memory_order_release);
    }
  });
  if (!pinTo(from)) {
    pinned = false;
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRoundTrips; ++i) {
    turn.store(2 * i + 1, std::memory_order_release);
    while (turn.load(std::memory_order_acquire) != 2 * i + 2) {
    }
  }
  const auto stop = std::chrono::steady_clock::now();
  answering.join();
  if (!pinned) {
    return -1;
  }
  return std::chrono::duration<double, std::nano>(stop - start).count() /
         kRoundTrips / 2;
}

std::vector<int> cpusGiven(int argc, char **argv) {
  std::vector<int> cpus;
  for (int i = 1; i < argc; ++i) {
    char *end = nullptr;
    const long cpu = std::strtol(argv[i], &end, 10);
    if (*argv[i] == '\0' || *end != '\0' || cpu < 0 || cpu >= CPU_SETSIZE) {
      std::fprintf(stderr, "core-latency: \"%s\" is not a CPU number\n",
                   argv[i]);
      std::exit(2);
    }
    cpus.push_back(static_cast<int>(cpu));
  }
  if (cpus.empty()) {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
      std::perror("core-latency: sched_getaffinity");
      std::exit(1);
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) {
        cpus.push_back(cpu);
      }
    }
  }
  return cpus;
}

} // namespace

int main(int argc, char **argv) {
  const std::vector<int> cpus = cpusGiven(argc, argv);
  std::printf("cpus  a->b  b->a  mean (ns)\n");
  for (size_t i = 0; i < cpus.size(); ++i) {
    for (size_t j = i + 1; j < cpus.size(); ++j) {
      const double there = oneWayNs(cpus[i], cpus[j]);
      const double back = oneWayNs(cpus[j], cpus[i]);
      if (there < 0 || back < 0) {
        std::fprintf(stderr, "core-latency: cannot run on CPUs %d and %d\n",
                     cpus[i], cpus[j]);
        return 1;
      }
      std::printf("%d,%d  %.0f  %.0f  %.0f\n", cpus[i], cpus[j], there, back,
                  (there + back) / 2);
    }
  }
  return 0;
}
