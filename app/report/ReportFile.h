// The JSON report's file: checked at start-up, written whole at the end.
#pragma once

#include <functional>
#include <string>
#include <string_view>

// Writes `json` to `path` whole or not at all: into a temporary file in the
// same folder, then renamed over the path, so that a reader never sees half
// a report and a run killed before the end leaves an older one as it was.
// "-" writes it to `standardOutput`. False, with a line on standard error,
// when it could not be written.
bool writeReport(const std::string &path, const std::string &json,
                 int standardOutput);

// The same, with the text handed over a piece at a time by `produce`,
// which calls its argument with each piece (and returns false when that
// fails).
using ReportPieces = std::function<bool(std::string_view)>;
bool writeReport(const std::string &path,
                 const std::function<bool(const ReportPieces &)> &produce,
                 int standardOutput);

// Why the report could not be written to `path` at the end, checked at
// start-up: a directory, a folder that does not exist, or one where no file
// can be made beside it (the temporary one the write uses); empty when it
// can ("-" always can).
std::string reportPathProblem(const std::string &path);
