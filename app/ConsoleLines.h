#pragma once

#include <iostream>
#include <string>

// Writes `text` and a newline to standard output in one write of the
// stream, then flushes: lines printed from two threads never mix within a
// line. `text` may hold several lines that belong together.
inline void printLines(const std::string &text) {
  std::cout << (text + '\n') << std::flush;
}
