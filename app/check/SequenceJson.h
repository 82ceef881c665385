// The sequence check's figures as JSON: the run report's "sequence", and
// the same section of a merge of reports, so that one reader reads both.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "check/SequenceFigures.h"

// The figures of one source or of all, put into `into` in the reports'
// order: packets, missing, pending, late, unseen, duplicated, reordered,
// restarts.
void putFigures(nlohmann::ordered_json &into, const SequenceFigures &f);

// Per source and in all; each source's ranges of values seen where the
// summary holds them. With `rangesMarker`, each source's "ranges" is the
// string `rangesMarker` followed by the source's index instead, for
// writeSeenRanges() to put in as the text is written: a run's report may
// hold 200,000 ranges, which as JSON values would take hundreds of MB.
nlohmann::ordered_json sequenceJson(const SequenceSummary &summary,
                                    const std::string &rangesMarker = "");

// The ranges as a JSON array, written to `out` a few kB at a time; false
// as soon as `out` fails.
bool writeSeenRanges(const std::vector<SeenRange> &ranges,
                     const std::function<bool(std::string_view)> &out);
