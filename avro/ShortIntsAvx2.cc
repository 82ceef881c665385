// This file alone is compiled with AVX2 enabled.
#include "ShortInts.hh"

#include <algorithm>
#include <array>
#include <bit>

namespace avro {

size_t readShortIntsAvx2(const uint8_t *&p, const uint8_t *end, int32_t *items,
                         size_t n) {
  return readShortInts<16>(p, end, items, n);
}

namespace {

// The values (2 bytes each) and the ends of one window fit in about 2.2 kB
// of stack.
constexpr size_t kWindow = kShortBlockWindow;
constexpr size_t kGroup = 16;
// How far ahead of the items being read their bytes are asked for, a
// cache line at each pass: the chunk's first lines were asked for at once
// as it was taken, and asked for at a steady pace the later ones come in
// time. It is about a medium packet, so that near a packet's end the next
// message of the fetch, which lies right after it, is on its way: packets
// from memory decoded 1 to 29 % faster, packets in the cache 0.97 to 1.04
// times as fast (the line asked for is there already).
constexpr size_t kPrefetchAhead = 2048;
// How many varints the decoding keeps ahead of the blocks it copies.
constexpr size_t kAhead = 32;

// For each 8-bit mask, the byte shuffle that moves the 16-bit lanes whose
// bits are set to the front, in order.
using LaneShuffles = std::array<std::array<uint8_t, 16>, 256>;

constexpr LaneShuffles laneShuffles() {
  LaneShuffles table{};
  for (size_t mask = 0; mask < 256; ++mask) {
    size_t k = 0;
    for (uint8_t lane = 0; lane < 8; ++lane) {
      if ((mask >> lane) & 1) {
        table[mask][2 * k] = static_cast<uint8_t>(2 * lane);
        table[mask][2 * k + 1] = static_cast<uint8_t>(2 * lane + 1);
        ++k;
      }
    }
    for (; k < 8; ++k) {
      table[mask][2 * k] = table[mask][2 * k + 1] = 0x80;
    }
  }
  return table;
}

alignas(16) constexpr LaneShuffles kLaneShuffles = laneShuffles();

// Whether `oneByteItems` of the `items` read are too many for the readers
// that take items two bytes at a time: each costs them a pass of its own,
// where readShortBlocksAvx2() takes items of any mix of lengths alike.
// Samples of 12 bits have about one in 64.
inline bool tooManyOneByteItems(size_t oneByteItems, size_t items) {
  return oneByteItems > 4 && oneByteItems * 16 > items;
}

// Stores the 16-bit lanes of `lanes` that `mask` selects, in order, at out;
// writes 8 lanes whatever the mask. Returns how many were selected.
inline size_t storeSelected(__m128i lanes, uint32_t mask, int16_t *out) {
  const __m128i shuffle = _mm_load_si128(
      reinterpret_cast<const __m128i *>(kLaneShuffles[mask].data()));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                   _mm_shuffle_epi8(lanes, shuffle));
  return static_cast<size_t>(std::popcount(mask));
}

// Decodes the varints of one or two bytes that end in the 16-byte groups
// first to last - 1 of the window at p, zigzag-decoded, into values[]
// (which must have room for 8 more); ends[g] is group g's mask of the bytes
// that end a varint. Stops before a group in which a varint takes three
// bytes or more. Returns the number of values written.
size_t decodeGroups(const uint8_t *p, size_t &first, size_t last,
                    int16_t *values, uint16_t *ends) {
  size_t n = 0;
  size_t g = first;
  for (; g < last; ++g) {
    const uint8_t *at = p + g * kGroup;
    const __m128i bytes =
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
    // Byte i - 1 beside byte i; nothing continues into the window.
    const __m128i before =
        g == 0 ? _mm_slli_si128(bytes, 1)
               : _mm_loadu_si128(reinterpret_cast<const __m128i *>(at - 1));
    const uint32_t continues = static_cast<uint32_t>(_mm_movemask_epi8(bytes));
    const uint32_t continuedBefore =
        static_cast<uint32_t>(_mm_movemask_epi8(before));
    // A byte that continues after one that continues: a longer varint.
    if ((continues & continuedBefore) != 0) {
      break;
    }
    // Lane i: byte i alone, or byte i - 1's seven bits then byte i's when
    // byte i - 1 continues; only the lanes of ending bytes are kept.
    const __m256i x = _mm256_cvtepu8_epi16(bytes);
    const __m256i y = _mm256_cvtepu8_epi16(before);
    const __m256i two = _mm256_or_si256(
        _mm256_and_si256(y, _mm256_set1_epi16(0x7f)), _mm256_slli_epi16(x, 7));
    const __m256i value = _mm256_blendv_epi8(
        x, two, _mm256_cmpgt_epi16(y, _mm256_set1_epi16(0x7f)));
    const __m256i zigzag = _mm256_xor_si256(
        _mm256_srli_epi16(value, 1),
        _mm256_sub_epi16(_mm256_setzero_si256(),
                         _mm256_and_si256(value, _mm256_set1_epi16(1))));
    const uint32_t ending = ~continues & 0xffff;
    n += storeSelected(_mm256_castsi256_si128(zigzag), ending & 0xff,
                       values + n);
    n += storeSelected(_mm256_extracti128_si256(zigzag, 1), ending >> 8,
                       values + n);
    ends[g] = static_cast<uint16_t>(ending);
  }
  first = g;
  return n;
}

// The offset just past the k-th varint (k from 1) of the groups read.
size_t endOfVarint(const uint16_t *ends, size_t k) {
  size_t g = 0;
  for (size_t inGroup; (inGroup = std::popcount(ends[g])) < k; ++g) {
    k -= inGroup;
  }
  uint32_t mask = ends[g];
  for (; k > 1; --k) {
    mask &= mask - 1;
  }
  return g * kGroup + static_cast<size_t>(std::countr_zero(mask)) + 1;
}

// Copies `count` items, 16 at a time (so up to 15 more are written).
inline void copyItems(const int16_t *from, size_t count, int32_t *to) {
  for (size_t i = 0; i < count; i += 16) {
    storeWidened(
        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + i)),
        to + i);
  }
}

// Eight blocks of one item each, the layout of an encoder that writes a
// block per item: item and count alternate in the values at `from`, each
// pair one 32-bit lane. Copies the eight items to `to` when all eight
// counts are 1; false, with nothing written, otherwise.
inline bool copyEightOneItemBlocks(const int16_t *from, int32_t *to) {
  const __m256i pairs =
      _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from));
  const __m256i ones =
      _mm256_cmpeq_epi32(_mm256_srli_epi32(pairs, 16), _mm256_set1_epi32(1));
  if (_mm256_movemask_epi8(ones) != -1) {
    return false;
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(to),
                      _mm256_srai_epi32(_mm256_slli_epi32(pairs, 16), 16));
  return true;
}

// `read` with the bytes of its first `next` varints.
ShortBlocks withBytesRead(ShortBlocks read, const uint16_t *ends, size_t next) {
  read.bytes = next == 0 ? 0 : endOfVarint(ends, next);
  return read;
}

// Stores the sixteen lanes at `to`, widened to 32 bits; where fewer than
// 16 elements are left there (`room`), only as many as there are.
inline void storeLanes(__m256i lanes, int32_t *to, size_t room) {
  if (room >= 16) {
    storeWidened(lanes, to);
    return;
  }
  const __m256i left = _mm256_set1_epi32(static_cast<int32_t>(room));
  const __m256i firstEight = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i nextEight = _mm256_setr_epi32(8, 9, 10, 11, 12, 13, 14, 15);
  _mm256_maskstore_epi32(to, _mm256_cmpgt_epi32(left, firstEight),
                         _mm256_cvtepi16_epi32(_mm256_castsi256_si128(lanes)));
  _mm256_maskstore_epi32(
      to + 8, _mm256_cmpgt_epi32(left, nextEight),
      _mm256_cvtepi16_epi32(_mm256_extracti128_si256(lanes, 1)));
}

// The 32 bytes at p decoded as sixteen two-byte items and stored at `to`
// (see storeLanes()); returns the continuation bits of the first
// `itemBytes` of them that do not fit two-byte items (0 when all do).
inline uint32_t storeTwoByteItems(const uint8_t *p, size_t itemBytes,
                                  int32_t *to, size_t room) {
  const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  storeLanes(twoByteLanes(raw), to, room);
  const uint64_t itsBytes = (uint64_t{1} << itemBytes) - 1;
  return (static_cast<uint32_t>(_mm256_movemask_epi8(raw)) ^ 0x55555555u) &
         itsBytes;
}

// Up to eight one-item blocks at p, each its count of 1 (the byte 2) and a
// two-byte item: the 28 bytes at p are read, the first 24 checked. Writes
// eight items at `to` and returns how many of the blocks, from the first,
// were such blocks.
inline size_t takeOneItemBlocks(const uint8_t *p, int32_t *to) {
  // Four blocks in the first 12 bytes of each half; their items' bytes
  // gathered.
  const __m128i front = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i back =
      _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 12));
  const __m128i itemBytes =
      _mm_setr_epi8(1, 2, 4, 5, 7, 8, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i items = _mm_unpacklo_epi64(_mm_shuffle_epi8(front, itemBytes),
                                           _mm_shuffle_epi8(back, itemBytes));
  const __m128i twos = _mm_set1_epi8(2);
  auto continuing = [](__m128i half) {
    return static_cast<uint32_t>(_mm_movemask_epi8(half)) & 0xfff;
  };
  auto countsOfOne = [&](__m128i half) {
    return static_cast<uint32_t>(
               _mm_movemask_epi8(_mm_cmpeq_epi8(half, twos))) &
           0xfff;
  };
  const uint32_t continues = continuing(front) | continuing(back) << 12;
  const uint32_t counts = countsOfOne(front) | countsOfOne(back) << 12;
  // In each block: the count byte is 2, the item's first byte continues,
  // its second does not.
  const uint32_t wrong = (continues ^ 0x492492u) | (~counts & 0x249249u);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(to),
                      _mm256_cvtepi16_epi32(twoByteLanes(items)));
  return wrong == 0 ? 8 : static_cast<size_t>(std::countr_zero(wrong)) / 3;
}

// The loop of readTwoByteBlocksAvx2() and readLongerBlocksAvx2(). Without
// `Longer` it stops before a block of more than 16 items; with it, it takes
// blocks of up to 63 too, in passes of 16: those passes cost the loop a few
// instructions a block, which arrays of blocks of 16 or fewer, the most
// common, do not pay.
template <bool Longer>
TwoByteBlocks readTwoByteBlocksFrom(const uint8_t *p, size_t bytes,
                                    size_t count, int32_t *out, size_t room) {
  const uint8_t *const first = p;
  const uint8_t *const end = p + bytes;
  // Below `last`, 33 bytes lie at p: the 32 read at once and the count
  // after a block's items (at most 32 bytes of them).
  const uint8_t *const last = bytes > 32 ? end - 32 : p;
  TwoByteBlocks read;
  auto stop = [&](size_t countThere) {
    read.bytes = static_cast<size_t>(p - first);
    read.count = countThere;
    return read;
  };
  size_t oneByteItems = 0;
  // The rest of a block from an item of one byte on: that item on its own,
  // then the items after it as the block's were read. False at an item of
  // three bytes or more, too near the end, or once items of one byte come
  // too often (tooManyOneByteItems()): `left` its items unread.
  auto readFromOneByteItem = [&](uint32_t wrong, size_t &left) {
    while (wrong != 0) {
      const size_t twoByte = static_cast<size_t>(std::countr_zero(wrong)) / 2;
      read.items += twoByte;
      p += 2 * twoByte;
      left -= twoByte;
      if (*p >= 0x80) {
        return false; // three bytes or more
      }
      out[read.items++] = unzigzag32(*p++);
      if (--left == 0) {
        return true;
      }
      // Stopped within the block only: a stop after it would end the array.
      if (tooManyOneByteItems(++oneByteItems, read.items)) {
        read.oneByteItems = true;
        return false;
      }
      if (p >= last) {
        return false;
      }
      wrong =
          storeTwoByteItems(p, 2 * left, out + read.items, room - read.items);
    }
    read.items += left;
    p += 2 * left;
    return true;
  };
  // One pass a block of up to 16 items. A block of n items takes 2n bytes,
  // its count byte is 2n, and that byte is what the place of the next block
  // is reckoned from. While the counts repeat, as block-wise encoders write
  // them, the next block's place is known before its count is read: only
  // the check waits for it. A longer block takes a pass for each 16 of its
  // items before the last ones, which are read as a block of their own.
  size_t itemBytes = 2 * count; // the bytes of the items of the block at p
  while (true) {
    __builtin_prefetch(p + kPrefetchAhead);
    size_t left = itemBytes / 2;
    const size_t roomHere = room - read.items;
    if (p >= last || left > roomHere) {
      return stop(left);
    }
    size_t passBytes = itemBytes; // the bytes of the block's last pass
    if constexpr (Longer) {
      while (left > kTwoByteBlock) {
        size_t pass = kTwoByteBlock;
        const size_t after = left - pass;
        const uint32_t wrong =
            storeTwoByteItems(p, 2 * pass, out + read.items, room - read.items);
        if (wrong == 0) {
          read.items += pass;
          p += 2 * pass;
        } else if (!readFromOneByteItem(wrong, pass)) {
          return stop(pass + after);
        }
        left = after;
        if (p >= last) {
          return stop(left);
        }
      }
      passBytes = 2 * left;
    }
    const uint32_t wrong =
        storeTwoByteItems(p, passBytes, out + read.items, room - read.items);
    if (wrong == 0) {
      read.items += left;
      p += passBytes;
    } else if (!readFromOneByteItem(wrong, left)) {
      return stop(left);
    }
    // The next count: one byte without a continuation bit, or the caller's
    // to read. After a block of one item, one of 1 again starts a run of
    // them: eight at a time.
    size_t next = *p;
    if (next == itemBytes && next == 2) {
      size_t taken;
      while (end - p >= 28 && read.items + 8 <= room &&
             (taken = takeOneItemBlocks(p, out + read.items)) != 0) {
        read.items += taken;
        p += 3 * taken;
      }
      next = *p;
    }
    if ((next & 0x80) != 0) {
      return stop(TwoByteBlocks::kCountUnread);
    }
    if ((next & 1) != 0) [[unlikely]] {
      // A count below 0, the block's size in bytes after it: a size of one
      // byte, 0 or more, is passed over as the caller passes it; any other
      // is the caller's to read, with its errors. The count's byte is then
      // the block's items' bytes less one. A branch, not a sum: the next
      // block's place waits for no more than it did (blocks of random
      // sizes read 6 % slower with the sum).
      if (end - p < 2 || (p[1] & 0x81) != 0) {
        return stop(TwoByteBlocks::kCountUnread);
      }
      ++p;
      ++next;
    }
    ++p;
    if (next != itemBytes) {
      itemBytes = next;
      if (next == 0) {
        return stop(0);
      }
      if (!Longer && next > 2 * kTwoByteBlock) {
        return stop(next / 2);
      }
    }
  }
}

} // namespace

TwoByteBlocks readTwoByteBlocksAvx2(const uint8_t *p, size_t bytes,
                                    size_t count, int32_t *out, size_t room) {
  return readTwoByteBlocksFrom<false>(p, bytes, count, out, room);
}

TwoByteBlocks readLongerBlocksAvx2(const uint8_t *p, size_t bytes, size_t count,
                                   int32_t *out, size_t room) {
  return readTwoByteBlocksFrom<true>(p, bytes, count, out, room);
}

size_t readLongBlockAvx2(const uint8_t *p, size_t count, int32_t *out,
                         bool &oneByteItems) {
  const uint8_t *const first = p;
  size_t items = 0;
  size_t oneByteItemsRead = 0;
  while (items < count) {
    __builtin_prefetch(p + kPrefetchAhead);
    // Nothing is stored past the block's last item.
    const uint32_t wrong = storeTwoByteItems(
        p, 32, out + items, std::min<size_t>(16, count - items));
    if (wrong == 0) {
      items += 16;
      p += 32;
      continue;
    }
    // The items before the first byte out of the pattern took two bytes
    // each; that byte is an item of one byte, or the first byte of a longer
    // one, or lies past the block.
    const size_t twoByte = static_cast<size_t>(std::countr_zero(wrong)) / 2;
    items += twoByte;
    p += 2 * twoByte;
    if (items >= count) {
      break;
    }
    if (*p >= 0x80) {
      return 0; // three bytes or more
    }
    out[items++] = unzigzag32(*p++);
    if (tooManyOneByteItems(++oneByteItemsRead, items)) {
      oneByteItems = true;
      return 0;
    }
  }
  // The last sixteen may have run past the block's items, all of them two
  // bytes long: the block ends that many before.
  p -= 2 * (items - count);
  return static_cast<size_t>(p - first);
}

ShortBlocks readShortBlocksAvx2(const uint8_t *p, size_t bytes, int32_t count,
                                int32_t *out, size_t room) {
  // values: the window's varints, and room for what a copy reads past them.
  alignas(32) int16_t values[kWindow + 32];
  uint16_t ends[kWindow / kGroup];
  const size_t groups = std::min(bytes, kWindow) / kGroup;
  size_t decoded = 0; // groups decoded
  bool stopped = false;
  size_t n = 0; // values decoded
  // The groups are decoded a few at a time, as the blocks need them: an
  // array's end is known only once its blocks are read.
  auto decodeMore = [&] {
    if (stopped || decoded == groups) {
      return false;
    }
    const size_t wanted = std::min(decoded + 4, groups);
    n += decodeGroups(p, decoded, wanted, values + n, ends);
    stopped = decoded < wanted;
    return true;
  };
  ShortBlocks read;
  read.count = count;
  size_t next = 0; // the varint after the last count read
  // Each block whose items and the count after them lie in the window and
  // whose items fit in out. While the counts repeat, as block-wise encoders
  // write them, `items` stays the count already known: the next block's
  // place does not wait for its count to be read, only the check does.
  while (read.count > 0) {
    const size_t items = static_cast<size_t>(read.count);
    int32_t following;
    do {
      while (items == 1 && read.items + 8 + 16 <= room) {
        while (next + 16 + kAhead >= n && decodeMore()) {
        }
        if (next + 16 >= n ||
            !copyEightOneItemBlocks(values + next, out + read.items)) {
          break;
        }
        read.items += 8;
        next += 16;
      }
      if (read.items + items + 16 > room) {
        return withBytesRead(read, ends, next);
      }
      // Decoded a little ahead of the block copied, so that the copy reads
      // values stored a while before: a value stored a moment ago is not
      // forwarded to a wider load, which waits for it.
      while (next + items + kAhead >= n && decodeMore()) {
      }
      if (next + items >= n) {
        return withBytesRead(read, ends, next);
      }
      copyItems(values + next, items, out + read.items);
      read.items += items;
      next += items;
      following = values[next++];
    } while (following == read.count);
    read.count = following;
  }
  return withBytesRead(read, ends, next);
}

} // namespace avro
