#include "process/ConsoleLines.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Standard output's lock and the first failure to write to it. std::cout is
// synchronised with stdio and flushed after every line, so a failed write
// shows in its state at once, with errno still telling why.
struct StandardOutput {
  std::mutex mutex;
  std::string failure;
};

StandardOutput &standardOutput() {
  static StandardOutput out;
  return out;
}

} // namespace

void printLines(const std::string &text) {
  StandardOutput &out = standardOutput();
  std::lock_guard<std::mutex> lock(out.mutex);
  if (!out.failure.empty()) {
    return;
  }
  errno = 0;
  std::cout << (text + '\n') << std::flush;
  if (!std::cout) {
    const int err = errno;
    out.failure = err != 0 ? std::strerror(err) : "write error";
  }
}

void printErrorLine(const std::string &text) {
  // Standard error is the last place to say anything: a failure there is
  // left as it is.
  (void)writeWhole(STDERR_FILENO, text);
}

std::string standardOutputFailure() {
  StandardOutput &out = standardOutput();
  std::lock_guard<std::mutex> lock(out.mutex);
  return out.failure;
}

QuietOutput::QuietOutput(bool quiet) {
  if (!quiet) {
    return;
  }
  std::cout.flush();
  // The saved descriptor is closed on exec, as any the program keeps.
  saved_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved_ < 0 || devNull < 0 || dup2(devNull, STDOUT_FILENO) < 0) {
    failure_ = std::strerror(errno);
  }
  if (devNull >= 0) {
    close(devNull);
  }
}

QuietOutput::~QuietOutput() {
  if (saved_ >= 0) {
    close(saved_);
  }
}

bool writeWhole(int fd, const std::string &text) {
  const std::string line = text + '\n';
  for (size_t at = 0; at < line.size();) {
    const ssize_t n = write(fd, line.data() + at, line.size() - at);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (n == 0) {
        errno = EIO;
      }
      return false;
    }
    at += static_cast<size_t>(n);
  }
  return true;
}
