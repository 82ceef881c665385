// Reading runs of ints whose varints take one or two bytes, the common case
// for samples in -8192..8191, several at a time. Internal to the binary
// decoder; everything here has internal linkage, so each translation unit,
// whatever its instruction set, keeps its own copy.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace avro {
namespace {

inline int32_t unzigzag32(uint32_t u) {
  return static_cast<int32_t>((u >> 1) ^ (~(u & 1) + 1));
}

// The length of the varint at p if it takes one or two bytes (and its raw
// value in *u), 0 if it is longer. Two bytes must lie at p.
inline size_t shortVarint(const uint8_t *p, uint32_t *u) {
  const uint32_t b0 = p[0];
  if (b0 < 0x80) {
    *u = b0;
    return 1;
  }
  const uint32_t b1 = p[1];
  if (b1 >= 0x80) {
    return 0;
  }
  *u = (b0 & 0x7f) | (b1 << 7);
  return 2;
}

// Four ints of two bytes each in the 8 bytes at p: one test of all
// continuation bits and no branch per value. False, with nothing written,
// when the bytes are anything else.
inline bool readFourTwoByteInts(const uint8_t *p, int32_t *items) {
  if constexpr (std::endian::native != std::endian::little) {
    return false;
  }
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  // Every first byte continues, no second byte does.
  if ((w & 0x8080808080808080ULL) != 0x0080008000800080ULL) {
    return false;
  }
  // In each 16-bit lane: the first byte's seven bits, then the second's.
  const uint64_t v =
      (w & 0x007f007f007f007fULL) | ((w & 0x7f007f007f007f00ULL) >> 1);
  items[0] = unzigzag32(static_cast<uint32_t>(v & 0xffff));
  items[1] = unzigzag32(static_cast<uint32_t>((v >> 16) & 0xffff));
  items[2] = unzigzag32(static_cast<uint32_t>((v >> 32) & 0xffff));
  items[3] = unzigzag32(static_cast<uint32_t>(v >> 48));
  return true;
}

// How many of the two-byte varints that the continuation bits `mask` (bit
// i for byte i) describe come whole before anything else: each must have a
// first byte that continues and a second that does not.
inline size_t leadingTwoByteInts(uint32_t mask, uint32_t pattern,
                                 size_t lanes) {
  const uint32_t wrong = mask ^ pattern;
  return wrong == 0 ? lanes : static_cast<size_t>(std::countr_zero(wrong)) / 2;
}

#if defined(__SSE2__)
// The eight 16-bit lanes of `bytes` read as two-byte ints, zigzag-decoded:
// in each lane the first byte's seven bits, then the second's, and then
// (u >> 1) ^ -(u & 1), as 16-bit signed values.
inline __m128i twoByteLanes(__m128i bytes) {
  const __m128i low = _mm_and_si128(bytes, _mm_set1_epi16(0x7f));
  const __m128i high = _mm_slli_epi16(_mm_srli_epi16(bytes, 8), 7);
  const __m128i zigzag = _mm_or_si128(low, high);
  const __m128i negate = _mm_sub_epi16(
      _mm_setzero_si128(), _mm_and_si128(zigzag, _mm_set1_epi16(1)));
  return _mm_xor_si128(_mm_srli_epi16(zigzag, 1), negate);
}

// Eight lanes of the 16 bytes at p read as two-byte ints, all written to
// items; returns how many of them, from the first, really were two-byte
// ints (8 when all were). The caller reads on from there.
inline size_t readEightTwoByteInts(const uint8_t *p, int32_t *items) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i values = twoByteLanes(bytes);
  // Widened to 32 bits.
  _mm_storeu_si128(reinterpret_cast<__m128i *>(items),
                   _mm_srai_epi32(_mm_unpacklo_epi16(values, values), 16));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(items + 4),
                   _mm_srai_epi32(_mm_unpackhi_epi16(values, values), 16));
  return leadingTwoByteInts(static_cast<uint32_t>(_mm_movemask_epi8(bytes)),
                            0x5555u, 8);
}
#endif

#if defined(__AVX2__)
// The same for the sixteen 16-bit lanes of `bytes`.
inline __m256i twoByteLanes(__m256i bytes) {
  const __m256i low = _mm256_and_si256(bytes, _mm256_set1_epi16(0x7f));
  const __m256i high = _mm256_slli_epi16(_mm256_srli_epi16(bytes, 8), 7);
  const __m256i zigzag = _mm256_or_si256(low, high);
  // -(u & 1): the first byte's lowest bit, spread over the lane.
  const __m256i negate = _mm256_srai_epi16(_mm256_slli_epi16(bytes, 15), 15);
  return _mm256_xor_si256(_mm256_srli_epi16(zigzag, 1), negate);
}

// Stores sixteen 16-bit lanes at `to`, widened to 32 bits.
inline void storeWidened(__m256i lanes, int32_t *to) {
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(to),
                      _mm256_cvtepi16_epi32(_mm256_castsi256_si128(lanes)));
  _mm256_storeu_si256(
      reinterpret_cast<__m256i *>(to + 8),
      _mm256_cvtepi16_epi32(_mm256_extracti128_si256(lanes, 1)));
}

// Sixteen lanes of the 32 bytes at p, as readEightTwoByteInts() reads eight.
inline size_t readSixteenTwoByteInts(const uint8_t *p, int32_t *items) {
  const __m256i bytes =
      _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  storeWidened(twoByteLanes(bytes), items);
  return leadingTwoByteInts(static_cast<uint32_t>(_mm256_movemask_epi8(bytes)),
                            0x55555555u, 16);
}
#endif

// Reads up to n ints from [p, end) into items, `Lanes` at a time where the
// bytes allow it (4: plain 64-bit arithmetic, 8: SSE2, 16: AVX2). Stops
// before the first int that takes three bytes or more, or that might not lie
// wholly within the bytes (fewer than two left); p moves past what was read.
// Returns how many were read.
template <int Lanes>
[[gnu::always_inline]] inline size_t
readShortInts(const uint8_t *&p, const uint8_t *end, int32_t *items, size_t n) {
  size_t i = 0;
  while (true) {
    // Each pass takes as many ints as surely lie within the bytes even if
    // all of them are two bytes long, so the loop checks no bounds.
    const size_t safe = std::min(n - i, static_cast<size_t>(end - p) / 2);
    if (safe == 0) {
      return i;
    }
    const size_t stop = i + safe;
    // A wide read takes `lanes` two-byte ints at once wherever that many
    // bytes lie ahead, also past the last int wanted (then into a spare
    // buffer): it keeps only the two-byte ints it found first, at most as
    // many as the pass still takes. True when nothing stopped it; what did
    // is read below, one value.
    auto takeWide = [&](size_t lanes, auto read) {
      if (static_cast<size_t>(end - p) < 2 * lanes) {
        return false;
      }
      const size_t room = stop - i;
      size_t k;
      if (room >= lanes) {
        k = read(p, items + i);
      } else {
        int32_t spare[16];
        k = std::min(read(p, spare), room);
        std::copy_n(spare, k, items + i);
      }
      i += k;
      p += 2 * k;
      return k == std::min(lanes, room);
    };
    while (i < stop) {
#if defined(__AVX2__)
      if constexpr (Lanes >= 16) {
        if (takeWide(16, readSixteenTwoByteInts)) {
          continue;
        }
      }
#endif
#if defined(__SSE2__)
      if constexpr (Lanes == 8) {
        if (takeWide(8, readEightTwoByteInts)) {
          continue;
        }
      }
#endif
      if constexpr (Lanes == 4) {
        if (stop - i >= 4 && readFourTwoByteInts(p, items + i)) {
          i += 4;
          p += 8;
          continue;
        }
      }
      uint32_t u;
      const size_t length = shortVarint(p, &u);
      if (length == 0) {
        return i; // three bytes or more
      }
      items[i++] = unzigzag32(u);
      p += length;
    }
    // One-byte values left room for more.
  }
}

} // namespace

// The AVX2 instance, compiled on its own with AVX2 enabled; only called
// where the processor has it.
size_t readShortIntsAvx2(const uint8_t *&p, const uint8_t *end, int32_t *items,
                         size_t n);

// The longest block readTwoByteBlocksAvx2() takes: one 32-byte load holds
// its items.
inline constexpr size_t kTwoByteBlock = 16;

// The longest block whose count takes one byte on the wire.
inline constexpr size_t kOneByteCountBlock = 63;

// What readTwoByteBlocksAvx2() read of an int array's blocks.
struct TwoByteBlocks {
  // The `count` of a stop before a block count that is not a single byte of
  // 0 or more: the caller reads that count.
  static constexpr size_t kCountUnread = ~size_t{0};
  size_t items = 0; // items written to out
  size_t bytes = 0; // bytes read
  size_t count;     // the items of the current block still to read from
                    // there (0 at the array's end), or kCountUnread
  bool oneByteItems = false; // stopped as items of one byte came too often
};

// Reads an int array's blocks of 1 to kTwoByteBlock items whose counts are
// single bytes, from the items of a block of `count` (1 to kTwoByteBlock)
// at p, as long as 33 bytes lie at a block's items within the `bytes` at p
// and its items fit in out[0] to out[room - 1]. A block's 32 bytes are
// decoded at once as two-byte varints, their continuation bits checked for
// its items alone, and its count read from the byte after them: a block
// costs a load, a check and a store. An item of one byte is taken on its
// own, and the rest of its block the same way; runs of one-item blocks go
// eight at a time. Stops before a longer block, at an item of three bytes
// or more (the rest of its block left), once items of one byte come more
// often than one in 16 (`oneByteItems`: the rest is for
// readShortBlocksAvx2()), after a count of 0, or before a count of more
// than one byte, or below 0 with a size that is not one byte of 0 or more
// (a block counted below 0 with a size of one byte is read on, its size
// passed over); the caller reads on from there, with the same errors as
// ever. Writes at most 16 elements past an item,
// never at out[room] or beyond. Only called where the processor has AVX2.
TwoByteBlocks readTwoByteBlocksAvx2(const uint8_t *p, size_t bytes,
                                    size_t count, int32_t *out, size_t room);

// The same, from the items of a block of `count` (1 to kOneByteCountBlock)
// at p, taking blocks of up to kOneByteCountBlock items as well, 16 items a
// pass; for arrays whose blocks are longer than 16 items here and there.
// Stops before a count of more than one byte, as readTwoByteBlocksAvx2()
// does, and never before a block because of its count alone.
TwoByteBlocks readLongerBlocksAvx2(const uint8_t *p, size_t bytes, size_t count,
                                   int32_t *out, size_t room);

// Whether the `bytes` at a block's place are enough for readLongBlockAvx2()
// to read a block of `count` items: the items at two bytes each, and a
// whole load from the place of the last one. A count from the wire may be
// anything, so nothing is multiplied.
inline constexpr bool longBlockFits(size_t count, size_t bytes) {
  return bytes >= 32 && count <= (bytes - 32) / 2;
}

// Reads the `count` items (1 or more) of an int array's block at p, all of
// them varints of one or two bytes, into out[0] to out[count - 1], and
// nothing past them: the last pass's stores are masked. The bytes at
// p must fit the block (longBlockFits()). Sixteen items go at a time while
// they all take two bytes: a load, a check of their continuation bits and a
// store, and nothing waits for the check. An item of one byte is taken on
// its own, and the sixteen after it the same way again. Returns the bytes
// the items took, or 0 at an item of three bytes or more or once items of
// one byte come more often than one in 16 (then `oneByteItems` is set:
// readShortBlocksAvx2() takes such a mix): the caller then reads the block
// its own way, with the errors of that way. Only called where the
// processor has AVX2.
size_t readLongBlockAvx2(const uint8_t *p, size_t count, int32_t *out,
                         bool &oneByteItems);

// The most bytes readShortBlocksAvx2() reads in one call.
inline constexpr size_t kShortBlockWindow = 1024;

// What readShortBlocksAvx2() read of an int array's short blocks.
struct ShortBlocks {
  size_t items = 0; // items written to out
  size_t bytes = 0; // bytes read, through the last block count
  int32_t count;    // that count: the block after them (0 ends the array,
                    // below 0 a block whose size in bytes follows)
};

// Reads an int array's blocks whose items and counts are all varints of one
// or two bytes, from the items of a block of `count` (above 0) at p, as
// long as a block and the count after it lie wholly in the `bytes` at p
// (at most kShortBlockWindow of them are looked at) and its items fit in
// out[0] to out[room - 17]: the items into out[0...], 16 more elements of
// which may be written; the counts are taken in turn, up to one of 0 or
// below, which is the last one read. A window's varints are decoded
// together (their ends are the bytes without a continuation bit), then each
// block's items are copied out 16 at a time, so a block costs its count
// read and a copy. Reads nothing (items and bytes 0, `count` as given) when
// the first block does not lie wholly in the bytes that way; the caller
// reads it one value at a time. Only called where the processor has AVX2.
ShortBlocks readShortBlocksAvx2(const uint8_t *p, size_t bytes, int32_t count,
                                int32_t *out, size_t room);

} // namespace avro
