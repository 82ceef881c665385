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
  // Values not seen between a stretch's lowest and highest that may still
  // come: above the watermark, while the run goes on.
  int64_t pending = 0;
  // Packets that came behind the watermark, into a gap already counted as
  // missing (which they took out of it again).
  int64_t late = 0;
  // Values not seen that may lie where this member could not look: in a
  // partition it did not hold, before a partition's start or after its stop.
  int64_t unseen = 0;

  bool operator==(const SequenceFigures &) const = default;
};

// Packets of one source in one partition, one after another in its offsets
// (with other sources' packets between them), whose counter moved on by
// the same step from each to the next: the values firstSsc, firstSsc +
// step, ... modulo the check's modulus, `packets` of them, from the offset
// firstOffset to lastOffset and from the timestamp firstTimeMs to
// lastTimeMs (-1: none). A range of one packet has step 0.
struct SeenRange {
  int32_t partition = 0;
  int64_t firstOffset = -1, lastOffset = -1;
  uint32_t firstSsc = 0, step = 0;
  int64_t packets = 0;
  int64_t firstTimeMs = -1, lastTimeMs = -1;

  bool operator==(const SeenRange &) const = default;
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
  // Where asked for: the packets seen, as ranges in the order of their
  // partitions and offsets; cut when the source had more than the check
  // keeps, or went beyond its bounds.
  std::vector<SeenRange> ranges;
  bool rangesCut = false;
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
