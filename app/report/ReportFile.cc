/*
 * Checks that a report path can be used, and writes the JSON report to standard output or to a
 * file. A file's content passes through a buffer into a temporary file in the same directory, is
 * synced to disk and then renamed into place, so a reader finds the old report or the whole new
 * one. The path check creates and removes such a temporary file, to find a bad path before there
 * is a report to write.
 */
#include "report/ReportFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "process/ConsoleLines.h"

std::string reportPathProblem(const std::string &path) {
  if (path == "-") {
    return "";
  }
  // Asked first, because a file can be created beside a directory, but the rename onto it would
  // fail.
  struct stat status {};
  if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    return "it is a directory";
  }
  std::string temporary = path + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) {
    return std::string("cannot create a file beside it: ") +
           std::strerror(errno);
  }
  close(fd);
  unlink(temporary.c_str());
  return "";
}

namespace {

// Writes all of `piece` to `fd`; false, with errno set, when it cannot.
bool writeAll(int fd, std::string_view piece) {
  // write() may take only part of the piece, so the loop goes on with what is left.
  while (!piece.empty()) {
    const ssize_t n = write(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    piece.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

} // namespace

bool writeReport(const std::string &path, const std::string &json,
                 int standardOutput) {
  return writeReport(
      path, [&json](const ReportPieces &out) { return out(json); },
      standardOutput);
}

bool writeReport(const std::string &path,
                 const std::function<bool(const ReportPieces &)> &produce,
                 int standardOutput) {
  // Pieces are gathered up to this many bytes before each write.
  constexpr size_t kBuffer = 1 << 16;
  std::string buffer;
  auto into = [&buffer](int fd) {
    return [&buffer, fd](std::string_view piece) {
      // The buffer goes out before the piece, which keeps the order: with 60,000 bytes held, a
      // piece of 10,000 exceeds 65,536 and both are written. What remains at the end is the
      // caller's to write.
      if (buffer.size() + piece.size() > kBuffer) {
        if (!writeAll(fd, buffer) || !writeAll(fd, piece)) {
          return false;
        }
        buffer.clear();
        return true;
      }
      buffer.append(piece);
      return true;
    };
  };
  if (path == "-") {
    if (!produce(into(standardOutput)) ||
        !writeAll(standardOutput, buffer + "\n")) {
      printErrorLine(std::string("Cannot write the JSON report to standard "
                                 "output: ") +
                     std::strerror(errno));
      return false;
    }
    return true;
  }
  auto failed = [&](const std::string &what) {
    printErrorLine("Cannot write the JSON report " + path + ": " + what + ": " +
                   std::strerror(errno));
    return false;
  };
  std::string temporary = path + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) {
    return failed("cannot create a file beside it");
  }
  if (!produce(into(fd)) || !writeAll(fd, buffer + "\n")) {
    // close() and unlink() may change errno, which failed() turns into the message.
    const int err = errno;
    close(fd);
    unlink(temporary.c_str());
    errno = err;
    return failed("cannot write");
  }
  // Readable as any file the user makes (mkstemp's is the owner's alone).
  const mode_t mask = umask(0);
  umask(mask);
  // With a mask of 022 the mode becomes 0644.
  fchmod(fd, 0666 & ~mask);
  if (fsync(fd) != 0 || close(fd) != 0) {
    unlink(temporary.c_str());
    return failed("cannot write");
  }
  // The rename replaces an existing report in one step; a failure leaves that one as it was.
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(temporary.c_str());
    errno = err;
    return failed("cannot rename the new report into place");
  }
  return true;
}
