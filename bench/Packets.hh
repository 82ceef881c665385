// S22 packets written as an encoder writes them, for the benchmarks of the
// decoder: header fields, PDM blocks of two sample arrays, and the arrays
// in array blocks of any layout an encoder may choose.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace bench {

using Bytes = std::vector<uint8_t>;

inline void putVarint(Bytes &out, int64_t v) {
  uint64_t u = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
  while (u > 0x7f) {
    out.push_back(static_cast<uint8_t>((u & 0x7f) | 0x80));
    u >>= 7;
  }
  out.push_back(static_cast<uint8_t>(u));
}

// How the sample arrays are split into array blocks: all 64 items in one,
// blocks of 8, blocks of random sizes from 1 to 16, one item a block,
// blocks that each take a random share of the items left (1 to all of
// them), as a block-wise encoder with a byte budget writes them, blocks
// of random sizes from 17 to 63, or blocks of random sizes from 1 to 16,
// each with its count negative and its size in bytes after it.
enum class Layout { One, Eights, Random, Ones, Shares, Mid, Sized };

// Writes `items` as an int array in blocks of the layout.
inline void putIntArray(Bytes &out, const std::vector<int32_t> &items,
                        Layout layout, std::mt19937 &rng) {
  size_t at = 0;
  while (at < items.size()) {
    size_t n = items.size() - at;
    switch (layout) {
    case Layout::One:
      break;
    case Layout::Eights:
      n = std::min<size_t>(n, 8);
      break;
    case Layout::Random:
      n = std::min<size_t>(n, 1 + rng() % 16);
      break;
    case Layout::Ones:
      n = 1;
      break;
    case Layout::Shares:
      n = 1 + rng() % n;
      break;
    case Layout::Mid:
      n = std::min<size_t>(n, 17 + rng() % 47);
      break;
    case Layout::Sized:
      n = std::min<size_t>(n, 1 + rng() % 16);
      break;
    }
    Bytes block;
    for (size_t i = 0; i < n; ++i) {
      putVarint(block, items[at + i]);
    }
    if (layout == Layout::Sized) {
      putVarint(out, -static_cast<int64_t>(n));
      putVarint(out, static_cast<int64_t>(block.size()));
    } else {
      putVarint(out, static_cast<int64_t>(n));
    }
    out.insert(out.end(), block.begin(), block.end());
    at += n;
  }
  putVarint(out, 0);
}

// Avro binary of a synthetic packet; the same layout tools/s22-produce
// writes, with the PDM blocks in array blocks of `perBlock` (0: all in one),
// the sample arrays in blocks of `layout` and samples from 0 to 4095, or
// from -`small` to `small` where that is given.
inline Bytes packet(int blocks, uint32_t seed, int perBlock = 0,
                    Layout layout = Layout::One, int32_t small = 0) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> sample(small > 0 ? -small : 0,
                                                small > 0 ? small : 4095);
  Bytes out;
  for (int i = 0; i < 10; ++i) {
    putVarint(out, i == 3 ? 123456 : i);
  }
  out.push_back(1);
  for (int i = 0; i < 3; ++i) {
    putVarint(out, 0);
  }
  putVarint(out, 1); // triggerType
  putVarint(out, 0);
  const int step = perBlock > 0 ? perBlock : blocks;
  for (int b = 0; b < blocks; ++b) {
    if (b % step == 0) {
      putVarint(out, std::min(step, blocks - b));
    }
    out.insert(out.end(), {1, 0, 1});
    putVarint(out, sample(rng));
    for (int a = 0; a < 2; ++a) {
      std::vector<int32_t> samples(64);
      for (int32_t &s : samples) {
        s = sample(rng);
      }
      putIntArray(out, samples, layout, rng);
    }
  }
  putVarint(out, 0);
  return out;
}

// A pool of distinct packets, cycled through so that no single packet stays
// hot in the branch predictor.
inline std::vector<Bytes> pool(int blocks, int perBlock = 0, uint32_t size = 64,
                               Layout layout = Layout::One, int32_t small = 0) {
  std::vector<Bytes> packets;
  for (uint32_t i = 0; i < size; ++i) {
    packets.push_back(packet(blocks, i + 1, perBlock, layout, small));
  }
  return packets;
}

} // namespace bench
