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
