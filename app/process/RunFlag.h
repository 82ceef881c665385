// The run flag, the one state the signal handler shares with the program:
// how many times a stop was asked (Ctrl-C, SIGTERM, SIGHUP), and by which
// signal first. The first ends the run; a further one cuts the shutdown's
// waits (the final commit, leaving the group) short.
#pragma once

#include <atomic>

class RunFlag {
public:
  // From the signal handler: lock-free, so async-signal-safe.
  void press(int signal) {
    int none = 0;
    first_.compare_exchange_strong(none, signal);
    presses_.fetch_add(1);
  }

  // The signal that stopped the run, 0 while none has.
  int firstSignal() const { return first_.load(); }

  // True until the first Ctrl-C.
  bool running() const { return presses_.load() == 0; }

  // The presses so far, to tell later whether another came.
  int presses() const { return presses_.load(); }

private:
  std::atomic<int> presses_{0};
  std::atomic<int> first_{0};
  static_assert(std::atomic<int>::is_always_lock_free,
                "the run flag is written from a signal handler");
};

// What cuts the shutdown's waits short: a Ctrl-C pressed after the run
// stopped, when the flag stood at `presses`.
class Interruption {
public:
  Interruption(const RunFlag &flag, int presses)
      : flag_(flag), atStart_(presses) {}
  bool happened() const { return flag_.presses() != atStart_; }

private:
  const RunFlag &flag_;
  int atStart_;
};
