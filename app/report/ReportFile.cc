/*
 * Checks early that a report can be written and later writes it, either to standard output or to a
 * file. Both paths make a temporary file beside the target with mkstemp, so the early check
 * exercises the same folder permissions the final write depends on.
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
  struct stat status {};
  // A failing stat is no problem in itself, as the report need not exist yet.
  if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    return "it is a directory";
  }
  std::string temporary = path + ".XXXXXX";
  // mkstemp replaces the six X's in the string itself, so `temporary` then holds the real name to
  // unlink.
  const int fd = mkstemp(temporary.data());
  if (fd < 0) {
    return std::string("cannot create a file beside it: ") +
           std::strerror(errno);
  }
  close(fd);
  unlink(temporary.c_str());
  return "";
}

bool writeReport(const std::string &path, const std::string &json,
                 int standardOutput) {
  if (path == "-") {
    if (!writeWhole(standardOutput, json)) {
      printErrorLine(std::string("Cannot write the JSON report to standard "
                                 "output: ") +
                     std::strerror(errno));
      return false;
    }
    return true;
  }
  // The message is taken from errno, so clean-up calls that may change it need it saved and put
  // back first.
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
  const std::string text = json + "\n";
  size_t at = 0;
  while (at < text.size()) {
    // write may take only part of the text, so `at` moves on by what was accepted.
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      const int err = errno;
      close(fd);
      unlink(temporary.c_str());
      errno = err;
      return failed("cannot write");
    }
    at += static_cast<size_t>(n);
  }
  // Readable as any file the user makes (mkstemp's is the owner's alone).
  const mode_t mask = umask(0);
  // The mask can be read only by setting it, so it is put back at once. A mask of 022 gives the
  // file mode 0644.
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  // The data is flushed to disk before the rename, so the final name does not come to stand for
  // contents not yet stored.
  if (fsync(fd) != 0 || close(fd) != 0) {
    unlink(temporary.c_str());
    return failed("cannot write");
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(temporary.c_str());
    errno = err;
    return failed("cannot rename the new report into place");
  }
  return true;
}
