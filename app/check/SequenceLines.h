// The sequence check's lines, printed after the final commit.
#pragma once

#include <string>

#include "check/SequenceFigures.h"

// One line per source, "Sequence TelescopeID T SubType S: N packets, …,
// SSC A..B" (no SubType when a source is a telescope), or its packets and
// "not checked" beyond the check's bounds; then "Sequence totals: …".
std::string sequenceLines(const SequenceSummary &summary);
