/*
 * Follows a wrapping counter per source and tells duplicates, late values, gaps and restarts
 * apart. The check finds or creates the packet's source, reduces the counter to the modulus and
 * hands it on; the source measures the distance from its highest value and updates a ring of
 * arrival bits. A gap stays provisional while inside the window and enters the stored figures once
 * it leaves or a restart ends the stretch, so the figures are read as a copy with the open gaps
 * added.
 */
#include "SequenceCheck.h"

#include <algorithm>
#include <bit>

namespace {

constexpr uint64_t kBitsPerWord = 64;

// Going through uint32_t keeps a negative id within its own 32 bits: telescope 1 with kind -1
// gives 0x00000001FFFFFFFF, where sign extension would overwrite the telescope.
uint64_t sourceKey(SequenceKey key, int32_t telescopeId, int32_t subType) {
  const uint64_t telescope = static_cast<uint32_t>(telescopeId);
  return key == SequenceKey::Telescope
             ? telescope
             : (telescope << 32) | static_cast<uint32_t>(subType);
}

void add(SequenceFigures &sum, const SequenceFigures &one) {
  sum.packets += one.packets;
  sum.missing += one.missing;
  sum.duplicated += one.duplicated;
  sum.late += one.late;
  sum.restarts += one.restarts;
}

std::string figuresText(const SequenceFigures &f) {
  return std::to_string(f.packets) + " packets, " + std::to_string(f.missing) +
         " missing, " + std::to_string(f.duplicated) + " duplicated, " +
         std::to_string(f.late) + " late, " + std::to_string(f.restarts) +
         " restarts";
}

} // namespace

SourceSequence::SourceSequence(uint64_t modulus, uint64_t window)
    : modulus_(modulus), window_(window),
      arrived_((window + kBitsPerWord - 1) / kBitsPerWord) {}

void SourceSequence::note(uint64_t value) {
  if (figures_.packets++ == 0) {
    first_ = value;
    startStretch(value);
    return;
  }
  // How far the value lies ahead of the highest, modulo the modulus: ahead
  // by up to the window, or behind by less than it (the window is at most a
  // quarter of the modulus, so the two never overlap); anything else is a
  // restart.
  const uint64_t ahead = wrapped(value + modulus_ - highestValue_);
  // With modulus 256, window 64 and highest 250, value 3 gives 9 and advances; 245 gives 251,
  // which is 5 behind; 100 gives 106, a restart.
  if (ahead == 0) {
    ++figures_.duplicated;
  } else if (ahead <= window_) {
    advance(ahead);
  } else if (modulus_ - ahead < window_) {
    behind(modulus_ - ahead);
  } else {
    figures_.missing += windowGaps();
    ++figures_.restarts;
    startStretch(value);
  }
}

SequenceFigures SourceSequence::figures() const {
  SequenceFigures now = figures_;
  now.missing += windowGaps();
  return now;
}

void SourceSequence::startStretch(uint64_t value) {
  std::fill(arrived_.begin(), arrived_.end(), 0);
  // Positions start at the window's size, so that late values below the
  // first stay positive.
  highest_ = lowest_ = window_;
  highestValue_ = value;
  mark(highest_, true);
  arrivedInWindow_ = 1;
}

void SourceSequence::advance(uint64_t distance) {
  for (uint64_t step = 1; step <= distance; ++step) {
    // The new position takes the bit of the one that leaves the window.
    const uint64_t position = highest_ + step;
    const uint64_t leaving = position - window_;
    // A position below the lowest arrival does not count as missing when it leaves. The old bit
    // must be read before the new position clears it.
    if (leaving >= lowest_) {
      if (seen(leaving)) {
        --arrivedInWindow_;
      } else {
        ++figures_.missing;
      }
    }
    mark(position, false);
  }
  highest_ += distance;
  highestValue_ = wrapped(highestValue_ + distance);
  mark(highest_, true);
  ++arrivedInWindow_;
}

void SourceSequence::behind(uint64_t distance) {
  const uint64_t position = highest_ - distance;
  if (position >= lowest_ && seen(position)) {
    ++figures_.duplicated;
    return;
  }
  // The missing figure needs no correction: a gap still in the window was not added to it yet. A
  // new lowest can open gaps too: 10, then 7, leaves 8 and 9 missing.
  ++figures_.late;
  mark(position, true);
  ++arrivedInWindow_;
  lowest_ = std::min(lowest_, position);
}

int64_t SourceSequence::windowGaps() const {
  // Before the first packet both ends are 0, and the sum below would report a full window of gaps.
  if (figures_.packets == 0) {
    return 0;
  }
  // With 10 and then 13 seen, the span holds four positions and two arrivals, so two gaps.
  const uint64_t from = std::max(lowest_, highest_ + 1 - window_);
  return static_cast<int64_t>(highest_ + 1 - from - arrivedInWindow_);
}

uint64_t SourceSequence::wrapped(uint64_t value) const {
  return value >= modulus_ ? value - modulus_ : value;
}

bool SourceSequence::seen(uint64_t position) const {
  // The mask equals the remainder only because the window is a power of two: position 130 in a
  // window of 64 uses bit 2.
  const uint64_t bit = position & (window_ - 1);
  return (arrived_[bit / kBitsPerWord] >> (bit % kBitsPerWord)) & 1;
}

void SourceSequence::mark(uint64_t position, bool arrived) {
  const uint64_t bit = position & (window_ - 1);
  const uint64_t mask = uint64_t{1} << (bit % kBitsPerWord);
  if (arrived) {
    arrived_[bit / kBitsPerWord] |= mask;
  } else {
    arrived_[bit / kBitsPerWord] &= ~mask;
  }
}

// The lower clamp keeps a tiny modulus from giving an empty window: 2 / 4 is 0 and becomes 1,
// while 1000 gives 250, rounded down to 128.
SequenceCheck::SequenceCheck(const SequenceSettings &settings)
    : settings_(settings), window_(std::bit_floor(std::clamp<uint64_t>(
                               settings.modulus / 4, 1, kMaxWindow))) {}

void SequenceCheck::note(int32_t telescopeId, int32_t subType, int32_t ssc) {
  const uint64_t key = sourceKey(settings_.key, telescopeId, subType);
  SourceSequence *source = last_;
  // The null test is needed because lastKey_ starts at 0, which is also a possible key.
  if (source == nullptr || key != lastKey_) {
    auto found = sources_.find(key);
    if (found == sources_.end()) {
      // A full table turns away new sources only; tracked ones were found above and go on
      // counting.
      if (sources_.size() == kMaxSources) {
        ++untracked_;
        return;
      }
      found = sources_.emplace(key, SourceSequence(settings_.modulus, window_))
                  .first;
    }
    // Pointers into an unordered_map stay valid while it grows.
    source = &found->second;
    lastKey_ = key;
    last_ = source;
  }
  // The field read as unsigned; a smaller modulus takes it modulo.
  uint64_t value = static_cast<uint32_t>(ssc);
  if (value >= settings_.modulus) {
    value %= settings_.modulus;
  }
  source->note(value);
}

std::vector<SourceFigures> SequenceCheck::sources() const {
  std::vector<SourceFigures> all;
  all.reserve(sources_.size());
  for (const auto &[key, source] : sources_) {
    SourceFigures one;
    if (settings_.key == SequenceKey::Telescope) {
      one.telescopeId = static_cast<int32_t>(static_cast<uint32_t>(key));
    } else {
      one.telescopeId = static_cast<int32_t>(static_cast<uint32_t>(key >> 32));
      one.subType = static_cast<int32_t>(static_cast<uint32_t>(key));
    }
    one.figures = source.figures();
    one.firstSsc = source.firstValue();
    one.highestSsc = source.highestValue();
    all.push_back(one);
  }
  // The map's order is unspecified, so sorting keeps the report's order stable.
  std::sort(all.begin(), all.end(),
            [](const SourceFigures &a, const SourceFigures &b) {
              return a.telescopeId != b.telescopeId
                         ? a.telescopeId < b.telescopeId
                         : a.subType < b.subType;
            });
  return all;
}

SequenceFigures SequenceCheck::totals() const {
  SequenceFigures sum;
  for (const auto &[key, source] : sources_) {
    add(sum, source.figures());
  }
  return sum;
}

std::string SequenceCheck::lines() const {
  std::string text;
  for (const SourceFigures &one : sources()) {
    text += "Sequence TelescopeID " + std::to_string(one.telescopeId);
    if (settings_.key == SequenceKey::TelescopeAndSubType) {
      text += " SubType " + std::to_string(one.subType);
    }
    // The second number can be the smaller one, after a wrap or a restart.
    text += ": " + figuresText(one.figures) + ", SSC " +
            std::to_string(one.firstSsc) + ".." +
            std::to_string(one.highestSsc) + "\n";
  }
  text += "Sequence totals: " + std::to_string(sources_.size()) + " sources, " +
          figuresText(totals()) + ", " + std::to_string(untracked_) +
          " untracked";
  return text;
}
