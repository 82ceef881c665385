// A set of 64-bit values held as compressed bitmaps (CRoaring), one for each
// span of 2^32 values: memory follows the set's gaps, not its size. The
// values added last are kept at hand as one word of 64 bits, and go into
// the bitmaps once a value beyond that word comes: a set that grows value
// by value takes one bitmap insertion for each 64 values.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

#include <roaring/roaring.hh>

class ValueSet {
public:
  ValueSet() = default;
  ValueSet(const ValueSet &) = delete;
  ValueSet &operator=(const ValueSet &) = delete;
  ValueSet(ValueSet &&other) noexcept { *this = std::move(other); }
  ValueSet &operator=(ValueSet &&other) noexcept {
    other.flush();
    spans_ = std::move(other.spans_);
    top_ = other.top_;
    other.clear();
    clearWord();
    last_ = nullptr;
    return *this;
  }

  // True when the value was not in the set before.
  bool add(uint64_t value) {
    if (value - wordBase_ < 64) {
      const uint64_t bit = uint64_t{1} << (value - wordBase_);
      const bool fresh = (word_ & bit) == 0;
      word_ |= bit;
      return fresh;
    }
    const uint64_t base = value & ~uint64_t{63};
    if (base >= top_ && (word_ == 0 || base > wordBase_)) {
      flush();
      wordBase_ = base;
      word_ = uint64_t{1} << (value - base);
      return true;
    }
    top_ = std::max(top_, value + 1);
    return span(value >> 32).addChecked(low(value));
  }
  bool contains(uint64_t value) const {
    if (value - wordBase_ < 64) {
      return (word_ >> (value - wordBase_)) & 1;
    }
    const auto found = spans_.find(static_cast<uint32_t>(value >> 32));
    return found != spans_.end() && found->second.contains(low(value));
  }

  bool empty() const;
  uint64_t cardinality() const;
  // How many values lie below `limit`.
  uint64_t countBelow(uint64_t limit) const;
  // The lowest and the highest value; the set must not be empty.
  uint64_t minimum() const;
  uint64_t maximum() const;

  // Adds every value of `other` moved up by `shift` (modulo 2^64): whole
  // bitmaps where the shift is a multiple of 2^32, value by value else.
  void addShifted(const ValueSet &other, uint64_t shift);

  // Recompresses the bitmaps (runs of values take a few bytes each).
  void compress();
  // The bytes the bitmaps take, as CRoaring counts them.
  size_t bytes() const;

  void clear() {
    spans_.clear();
    last_ = nullptr;
    top_ = 0;
    clearWord();
  }

private:
  static uint32_t low(uint64_t value) { return static_cast<uint32_t>(value); }
  // Puts the word's values into the bitmaps.
  void flush() const;
  void clearWord() const {
    wordBase_ = kNoWord;
    word_ = 0;
  }
  static constexpr uint64_t kNoWord = ~uint64_t{63};
  Roaring &span(uint64_t key) const {
    if (last_ == nullptr || key != lastKey_) {
      last_ = &spans_[static_cast<uint32_t>(key)];
      lastKey_ = key;
    }
    return *last_;
  }

  // Pointers into a std::map stay valid while it grows. The readers flush
  // the word first, so these change under const too.
  mutable std::map<uint32_t, Roaring> spans_;
  mutable uint64_t lastKey_ = 0;
  mutable Roaring *last_ = nullptr;
  // Above every value in the bitmaps.
  mutable uint64_t top_ = 0;
  // The values from wordBase_ (a multiple of 64, at or above top_) to
  // wordBase_ + 63 that are in the set, none of which is in the bitmaps.
  mutable uint64_t wordBase_ = kNoWord, word_ = 0;
};
