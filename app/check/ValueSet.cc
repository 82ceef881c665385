/*
 * Moves a set's pending word into its per-span bitmaps and answers queries over them. Each public
 * method here flushes first, so that its loop over the ordered map sees the newest values too.
 * Merging another set works on its bitmaps directly or feeds its values back through add,
 * depending on the shift.
 */
#include "check/ValueSet.h"

#include <algorithm>
#include <bit>
#include <vector>

namespace {

// Values gathered from one bitmap, then added in order.
struct ShiftedValues {
  uint64_t base; // the bitmap's span, shifted
  std::vector<uint64_t> values;
};

bool gather(uint32_t value, void *context) {
  auto *shifted = static_cast<ShiftedValues *>(context);
  shifted->values.push_back(shifted->base + value);
  // Returning true lets roaring_iterate go on to the next value.
  return true;
}

} // namespace

void ValueSet::flush() const {
  if (word_ == 0) {
    return;
  }
  Roaring &bitmap = span(wordBase_ >> 32);
  if (word_ == ~uint64_t{0}) {
    // The end is exclusive and computed in 64 bits: for a span's last word it is 2^32, which 32
    // bits cannot hold.
    bitmap.addRange(low(wordBase_), uint64_t{low(wordBase_)} + 64);
  } else {
    // Each round clears the lowest set bit: a word of binary 1010 at base 128 adds 129, then 131.
    for (uint64_t bits = word_; bits != 0; bits &= bits - 1) {
      bitmap.add(low(wordBase_) +
                 static_cast<uint32_t>(std::countr_zero(bits)));
    }
  }
  top_ = std::max(top_, wordBase_ + 64);
  clearWord();
}

bool ValueSet::empty() const {
  flush();
  for (const auto &[key, bitmap] : spans_) {
    if (!bitmap.isEmpty()) {
      return false;
    }
  }
  return true;
}

uint64_t ValueSet::cardinality() const {
  flush();
  uint64_t sum = 0;
  for (const auto &[key, bitmap] : spans_) {
    sum += bitmap.cardinality();
  }
  return sum;
}

uint64_t ValueSet::countBelow(uint64_t limit) const {
  flush();
  if (limit == 0) {
    return 0;
  }
  // With a limit of 2^32, `last` is 0xffffffff in span 0, so rank counts that whole span.
  const uint64_t last = limit - 1;
  const auto key = static_cast<uint32_t>(last >> 32);
  uint64_t sum = 0;
  for (const auto &[spanKey, bitmap] : spans_) {
    if (spanKey < key) {
      sum += bitmap.cardinality();
    } else if (spanKey == key) {
      sum += bitmap.rank(low(last)); // the values at or below `last`
    } else {
      break;
    }
  }
  return sum;
}

uint64_t ValueSet::minimum() const {
  flush();
  for (const auto &[key, bitmap] : spans_) {
    if (!bitmap.isEmpty()) {
      return (uint64_t{key} << 32) | bitmap.minimum();
    }
  }
  return 0;
}

uint64_t ValueSet::maximum() const {
  flush();
  for (auto it = spans_.rbegin(); it != spans_.rend(); ++it) {
    if (!it->second.isEmpty()) {
      return (uint64_t{it->first} << 32) | it->second.maximum();
    }
  }
  return 0;
}

void ValueSet::addShifted(const ValueSet &other, uint64_t shift) {
  other.flush();
  flush();
  if ((shift & 0xffffffffu) == 0) {
    for (const auto &[key, bitmap] : other.spans_) {
      spans_[static_cast<uint32_t>(key + (shift >> 32))] |= bitmap;
    }
    last_ = nullptr;
    // The merge bypassed add, so the bound add relies on is worked out anew.
    top_ = empty() ? 0 : maximum() + 1;
    return;
  }
  ShiftedValues shifted;
  for (const auto &[key, bitmap] : other.spans_) {
    // The sum may carry into the next span: 0xffffffff shifted by 1 lands in span 1.
    shifted.base = (uint64_t{key} << 32) + shift;
    shifted.values.clear();
    shifted.values.reserve(bitmap.cardinality());
    roaring_iterate(&bitmap.roaring, gather, &shifted);
    for (uint64_t value : shifted.values) {
      add(value);
    }
  }
}

void ValueSet::compress() {
  flush();
  for (auto &[key, bitmap] : spans_) {
    bitmap.runOptimize();
    bitmap.shrinkToFit();
  }
}

size_t ValueSet::bytes() const {
  flush();
  size_t sum = 0;
  for (const auto &[key, bitmap] : spans_) {
    sum += bitmap.getSizeInBytes() + sizeof(bitmap) + 32;
  }
  return sum;
}
