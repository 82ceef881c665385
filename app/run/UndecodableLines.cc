/*
 * Caps the lines printed per window; a window opens with the first line that comes a second or
 * more after the last one opened, not on the clock's second.
 */
#include "run/UndecodableLines.h"

#include "process/ConsoleLines.h"

void UndecodableLines::sayLeftOut() {
  if (leftOut_ > 0) {
    printLines("[+] " + std::to_string(leftOut_) +
               " more packets could not be decoded (lines left out)");
    // Zeroed so that finish() does not report them again.
    leftOut_ = 0;
  }
}

void UndecodableLines::print(const std::string &line) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  if (now - second_ >= std::chrono::seconds(1)) {
    sayLeftOut();
    second_ = now;
    shown_ = 0;
  }
  if (shown_ < kPerSecond) {
    ++shown_;
    printLines(line);
  } else {
    ++leftOut_;
  }
}

void UndecodableLines::finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  sayLeftOut();
}
