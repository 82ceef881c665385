// The sequence check's figures as JSON: the run report's "sequence", and
// the same section of a merge of reports, so that one reader reads both.
#pragma once

#include <nlohmann/json.hpp>

#include "check/SequenceFigures.h"

// Per source and in all; each source's ranges of values seen where the
// summary holds them.
nlohmann::ordered_json sequenceJson(const SequenceSummary &summary);
