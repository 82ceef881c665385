#pragma once

#include <iostream>
#include <string>

// Writes `text` and a newline to standard output in one insertion, then
// flushes. std::cout is synchronised with stdio, so the insertion is one
// fwrite() on stdout, which takes stdout's lock: lines printed from two
// threads never mix within a line. `text` may hold several lines that
// belong together.
inline void printLines(const std::string &text) {
  std::cout << (text + '\n') << std::flush;
}
