// The chain check of --check-sequence: per source (a telescope and a kind of
// packet, or a telescope alone), the packets that never arrived, came twice,
// came late or show that the source started over, from the sequence counter
// (SSC) each source advances by one from packet to packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// What a source is.
enum class SequenceKey { TelescopeAndSubType, Telescope };

// The check's settings: what a source is, and the modulus the counter runs
// with (2 to 2^32).
struct SequenceSettings {
  SequenceKey key = SequenceKey::TelescopeAndSubType;
  uint64_t modulus = uint64_t{1} << 32;
};

// The figures of one source, or of all of them.
struct SequenceFigures {
  int64_t packets = 0;
  // Values that never arrived: in the window and between the lowest and the
  // highest seen, summed over the stretches between restarts.
  int64_t missing = 0;
  // A value already seen within the window.
  int64_t duplicated = 0;
  // A value that arrived after a higher one, into a gap of the window.
  int64_t late = 0;
  // A jump of more than the window forward, or back beyond it.
  int64_t restarts = 0;

  bool operator==(const SequenceFigures &) const = default;
};

// One source's figures, with its key and the counter's first value seen and
// the highest value of its last stretch.
struct SourceFigures {
  int32_t telescopeId = 0;
  int32_t subType = 0; // 0 when the key is the telescope alone
  SequenceFigures figures;
  uint32_t firstSsc = 0, highestSsc = 0;
};

// The sequence of one source: the highest value seen and which of the
// window values below it have arrived, as one bit each.
class SourceSequence {
public:
  // `window` values below the highest are tracked: a power of two, at most
  // half the modulus.
  SourceSequence(uint64_t modulus, uint64_t window);

  // One packet's counter value, already reduced modulo the modulus.
  void note(uint64_t value);

  // The figures so far; the window's gaps count as missing.
  SequenceFigures figures() const;

  uint32_t firstValue() const { return static_cast<uint32_t>(first_); }
  uint32_t highestValue() const { return static_cast<uint32_t>(highestValue_); }

private:
  void startStretch(uint64_t value);
  // Moves the highest value `distance` (1 to window) forward.
  void advance(uint64_t distance);
  // The arrival of a value `distance` (1 to window - 1) below the highest.
  void behind(uint64_t distance);
  // value (below twice the modulus) modulo the modulus.
  uint64_t wrapped(uint64_t value) const;
  bool seen(uint64_t position) const;
  void mark(uint64_t position, bool arrived);
  // The window's values from the lowest that arrived that have not.
  int64_t windowGaps() const;

  uint64_t modulus_, window_;
  SequenceFigures figures_;
  uint64_t first_ = 0;
  // Positions count values from the stretch's first, without wrapping; the
  // value at `highest_` is `highestValue_`. `lowest_` is the lowest
  // position that arrived in this stretch.
  uint64_t highest_ = 0, lowest_ = 0, highestValue_ = 0;
  // Bit (position mod window) of the window's positions, and how many of
  // those from the lowest up are set.
  std::vector<uint64_t> arrived_;
  uint64_t arrivedInWindow_ = 0;
};

// The check over every source: fed with each packet that decoded, on one
// thread, in the order the packets were handled.
class SequenceCheck {
public:
  // At most this many sources are tracked; packets of further ones are
  // counted as untracked.
  static constexpr size_t kMaxSources = 4096;
  // Values tracked below a source's highest one: a quarter of the modulus
  // rounded down to a power of two (at least 1), at most this. A jump forward
  // by up to the window, or back by less, is a gap or a late packet; any other
  // jump, from a quarter to three quarters of the way round, is a restart.
  static constexpr uint64_t kMaxWindow = 65536;

  explicit SequenceCheck(const SequenceSettings &settings);

  void note(int32_t telescopeId, int32_t subType, int32_t ssc);

  const SequenceSettings &settings() const { return settings_; }
  uint64_t window() const { return window_; }
  // Every source, in order of telescope and kind.
  std::vector<SourceFigures> sources() const;
  SequenceFigures totals() const;
  int64_t untracked() const { return untracked_; }

  // The lines printed after the final commit: one per source, then the
  // totals.
  std::string lines() const;

private:
  SequenceSettings settings_;
  uint64_t window_;
  std::unordered_map<uint64_t, SourceSequence> sources_;
  // The source of the last packet, which the next one most likely shares.
  uint64_t lastKey_ = 0;
  SourceSequence *last_ = nullptr;
  int64_t untracked_ = 0;
};
