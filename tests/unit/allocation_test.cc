// How often decoding allocates, counted by the global operator new that
// tests/support/CountingNew.cc gives this test program.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "avro/Decoder.hh"
#include "avro/Stream.hh"
#include "schema/S22.hh"
#include "tests/support/CountingNew.hh"

namespace {

using Bytes = std::vector<uint8_t>;

void varint(Bytes &out, int64_t v) {
  uint64_t u = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
  while (u > 0x7f) {
    out.push_back(static_cast<uint8_t>((u & 0x7f) | 0x80));
    u >>= 7;
  }
  out.push_back(static_cast<uint8_t>(u));
}

// An S22 packet whose PDM blocks come in array blocks of `perBlock` each,
// every PDM block with two sample arrays of `samples` values.
Bytes encodedPacket(size_t blocks, size_t perBlock, size_t samples) {
  Bytes out;
  for (int i = 0; i < 14; ++i) {
    if (i == 10) {
      out.push_back(1);
    } else {
      varint(out, i);
    }
  }
  varint(out, 1); // the enumeration
  varint(out, 15);
  for (size_t done = 0; done < blocks; done += perBlock) {
    varint(out, static_cast<int64_t>(std::min(perBlock, blocks - done)));
    for (size_t b = done; b < std::min(blocks, done + perBlock); ++b) {
      out.insert(out.end(), {1, 0, 1});
      varint(out, static_cast<int64_t>(b));
      for (int a = 0; a < 2; ++a) {
        if (samples > 0) {
          varint(out, static_cast<int64_t>(samples));
          for (size_t s = 0; s < samples; ++s) {
            varint(out, static_cast<int64_t>(s * 31 % 4096));
          }
        }
        varint(out, 0);
      }
    }
  }
  varint(out, 0);
  return out;
}

// Allocations made by decoding `bytes` into `packet` with `decoder`.
size_t allocationsToDecode(const Bytes &bytes, avro::Decoder &decoder,
                           S22::S22 &packet) {
  avro::MemoryInputStream in(bytes.data(), bytes.size());
  decoder.init(in);
  const size_t before = allocationCount();
  avro::decode(decoder, packet);
  return allocationCount() - before;
}

TEST(Allocations, ManySmallArrayBlocksGrowTheVectorGeometrically) {
  // One PDM block per array block: room made for each block alone would
  // reallocate, and move the whole vector, once per block.
  const Bytes bytes = encodedPacket(10000, 1, 0);
  auto decoder = avro::binaryDecoder();
  S22::S22 fresh;
  EXPECT_LE(allocationsToDecode(bytes, *decoder, fresh), 40u);
  ASSERT_EQ(fresh.pdmBlocks.size(), 10000u);
  EXPECT_EQ(fresh.pdmBlocks.back().value3, 9999);
}

TEST(Allocations, NoneOnceTheRecordHasHeldAPacketAsLarge) {
  auto decoder = avro::binaryDecoder();
  S22::S22 packet;
  const Bytes large = encodedPacket(40, 40, 64);
  const Bytes medium = encodedPacket(8, 8, 64);
  const Bytes smaller = encodedPacket(8, 3, 10);
  EXPECT_GT(allocationsToDecode(large, *decoder, packet), 0u);
  EXPECT_EQ(allocationsToDecode(large, *decoder, packet), 0u);
  // Fewer blocks of fewer samples fit in what the record already holds.
  EXPECT_EQ(allocationsToDecode(smaller, *decoder, packet), 0u);
  EXPECT_EQ(packet.pdmBlocks.size(), 8u);
  EXPECT_EQ(packet.pdmBlocks[7].samples5.size(), 10u);
  EXPECT_EQ(allocationsToDecode(medium, *decoder, packet), 0u);
  EXPECT_EQ(packet.pdmBlocks[7].samples5.size(), 64u);
}

} // namespace
