// The run flag, the one state the SIGINT handler shares with the program:
// how many times Ctrl-C has been pressed. The first press ends the run; a
// further one cuts the shutdown's waits (the final commit, leaving the
// group) short.
#pragma once

#include <atomic>

class RunFlag {
public:
  // From the signal handler: lock-free, so async-signal-safe.
  void press() { presses_.fetch_add(1); }

  // True until the first Ctrl-C.
  bool running() const { return presses_.load() == 0; }

  // The presses so far, to tell later whether another came.
  int presses() const { return presses_.load(); }

private:
  std::atomic<int> presses_{0};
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
