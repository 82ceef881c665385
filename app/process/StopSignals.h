// The signals that stop a run, blocked on the threads a run starts so that
// their handler runs on the main thread only.
#pragma once

#include <csignal>

#include <pthread.h>

// SIGINT (Ctrl-C), SIGTERM (a service manager's stop) and SIGHUP (a closed
// terminal).
inline constexpr int kStopSignalNumbers[] = {SIGINT, SIGTERM, SIGHUP};

// While it lives, the stop signals are blocked on this thread; a thread
// started meanwhile starts with them blocked.
class StopSignalsBlocked {
public:
  StopSignalsBlocked() {
    sigset_t stops;
    sigemptyset(&stops);
    for (int number : kStopSignalNumbers) {
      sigaddset(&stops, number);
    }
    pthread_sigmask(SIG_BLOCK, &stops, &previous_);
  }
  ~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  StopSignalsBlocked(const StopSignalsBlocked &) = delete;
  StopSignalsBlocked &operator=(const StopSignalsBlocked &) = delete;

private:
  sigset_t previous_;
};
