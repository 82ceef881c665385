// The figures of a chain check over the sources' sequence counters, as the
// reports read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The figures of one source, or of all of them.
struct SequenceFigures {
  int64_t packets = 0;
  // Values never seen between a stretch's lowest and highest value.
  int64_t missing = 0;
  // A value seen again within a stretch.
  int64_t duplicated = 0;
  // A value that arrived after a higher one of its stretch in the same
  // partition.
  int64_t reordered = 0;
  // The source started its counter over.
  int64_t restarts = 0;

  bool operator==(const SequenceFigures &) const = default;
};

// One source's figures, with its key, the lowest value of its first stretch
// and the highest of its last.
struct SourceFigures {
  int32_t telescopeId = 0;
  int32_t subType = 0; // 0 when the key is the telescope alone
  SequenceFigures figures;
  uint32_t firstSsc = 0, highestSsc = 0;
  // False when the source went beyond the check's bounds: its packets are
  // counted, its other figures are not known.
  bool checked = true;
};

// The whole check at one moment: how it counts, its totals, every source.
struct SequenceSummary {
  // A source is a telescope alone, or a telescope and a kind of packet.
  bool byTelescope = false;
  uint64_t modulus = 0, reorderRange = 0, runStep = 0;
  size_t maxSources = 0;
  // The figures of the sources checked.
  SequenceFigures totals;
  // Packets of sources beyond maxSources, or beyond a source's bounds.
  int64_t untracked = 0;
  // Every source, in order of telescope and kind.
  std::vector<SourceFigures> sources;
};
