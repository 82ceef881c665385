// Whole lines to standard output and standard error, from any thread, and
// what became of writing them.
#pragma once

#include <string>

// Writes `text` and a newline to standard output in one insertion, then
// flushes; lines printed from two threads never mix within a line. `text`
// may hold several lines that belong together. Once a write has failed
// (a reader that closed the pipe, a full disk) nothing more is written.
void printLines(const std::string &text);

// Writes `text` and a newline to standard error in one write(2), so that a
// log line from the client's threads cannot land inside it.
void printErrorLine(const std::string &text);

// Why writing to standard output failed, as the system's text for the
// error; empty while every line has gone out.
std::string standardOutputFailure();

// -q: from its making to its end, standard output goes to /dev/null (the
// lines above, and the client's, and Ctrl-C's), and what it was stays open
// for the JSON report of --report-json -. Without -q it changes nothing.
class QuietOutput {
public:
  explicit QuietOutput(bool quiet);
  ~QuietOutput();
  QuietOutput(const QuietOutput &) = delete;
  QuietOutput &operator=(const QuietOutput &) = delete;

  // Empty once in place; else why standard output could not be set aside.
  const std::string &failure() const { return failure_; }
  // Where the JSON report of "-" goes.
  int reportFd() const { return saved_ >= 0 ? saved_ : 1; }

private:
  int saved_ = -1;
  std::string failure_;
};

// Writes `text` and a newline whole to `fd`; false, with errno set, when it
// could not.
bool writeWhole(int fd, const std::string &text);
