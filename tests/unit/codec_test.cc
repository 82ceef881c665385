#include <algorithm>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "avro/Decoder.hh"
#include "avro/Exception.hh"
#include "avro/Stream.hh"
#include "schema/S22.hh"

namespace {

using Bytes = std::vector<uint8_t>;

// Avro binary encoding, written out by hand for the byte cases.
struct Writer {
  Bytes bytes;

  Writer &varint(uint64_t u) {
    do {
      uint8_t b = u & 0x7f;
      u >>= 7;
      bytes.push_back(u != 0 ? (b | 0x80) : b);
    } while (u != 0);
    return *this;
  }
  Writer &zigzag(int64_t v) {
    return varint((static_cast<uint64_t>(v) << 1) ^
                  static_cast<uint64_t>(v >> 63));
  }
  Writer &boolean(bool b) {
    bytes.push_back(b ? 1 : 0);
    return *this;
  }
  Writer &raw(const Bytes &b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  // Fields 0 to 13 of an S22: ten ints 0..9 from `first`, a boolean, three
  // more ints.
  Writer &header(int32_t first = 7) {
    for (int32_t i = 0; i < 10; ++i) {
      zigzag(first + i);
    }
    boolean(true);
    return zigzag(11).zigzag(12).zigzag(13);
  }
  // Fields 14 and 15.
  Writer &trailer(int64_t enumIndex = 1) {
    return zigzag(enumIndex).zigzag(15);
  }
  Writer &block(bool f0, int32_t v3, const std::vector<int32_t> &a,
                const std::vector<int32_t> &b) {
    boolean(f0).boolean(!f0).boolean(f0).zigzag(v3);
    for (const auto *items : {&a, &b}) {
      if (!items->empty()) {
        zigzag(static_cast<int64_t>(items->size()));
        for (int32_t v : *items) {
          zigzag(v);
        }
      }
      zigzag(0);
    }
    return *this;
  }
};

// The int paths this processor runs; every one must decode alike.
std::vector<avro::IntPath> pathsHere() {
  std::vector<avro::IntPath> paths;
  for (avro::IntPath path :
       {avro::IntPath::Scalar, avro::IntPath::Sse2, avro::IntPath::Avx2}) {
    if (avro::runsHere(path)) {
      paths.push_back(path);
    }
  }
  return paths;
}

const char *pathName(avro::IntPath path) {
  switch (path) {
  case avro::IntPath::Scalar:
    return "scalar";
  case avro::IntPath::Sse2:
    return "SSE2";
  case avro::IntPath::Avx2:
    return "AVX2";
  }
  return "?";
}

void decodeInto(const uint8_t *data, size_t size, S22::S22 &packet,
                avro::IntPath path) {
  avro::MemoryInputStream in(data, size);
  auto decoder = avro::binaryDecoder(path);
  decoder->init(in);
  avro::decode(*decoder, packet);
}

S22::S22 decodeBytes(const Bytes &bytes, S22::S22 packet = {},
                     avro::IntPath path = avro::fastestIntPath()) {
  decodeInto(bytes.data(), bytes.size(), packet, path);
  return packet;
}

std::string decodeError(const uint8_t *data, size_t size,
                        avro::IntPath path = avro::fastestIntPath()) {
  try {
    S22::S22 packet;
    decodeInto(data, size, packet, path);
  } catch (const avro::Exception &e) {
    return e.what();
  }
  return "(decoded without error)";
}

std::string decodeError(const Bytes &bytes) {
  return decodeError(bytes.data(), bytes.size());
}

// The whole record as numbers in wire order; an array is its size followed
// by its items. The vector files use the same form.
std::vector<int64_t> flatten(const S22::S22 &p) {
  std::vector<int64_t> out = {p.telescopeId,
                              p.crcFlag,
                              p.subType,
                              p.ssc,
                              p.field4,
                              p.field5,
                              p.field6,
                              p.field7,
                              p.field8,
                              p.field9,
                              p.flag10,
                              p.field11,
                              p.field12,
                              p.field13,
                              static_cast<int64_t>(p.triggerType),
                              p.field15,
                              static_cast<int64_t>(p.pdmBlocks.size())};
  for (const auto &b : p.pdmBlocks) {
    out.insert(out.end(), {b.flag0, b.flag1, b.flag2, b.value3});
    for (const auto *items : {&b.samples4, &b.samples5}) {
      out.push_back(static_cast<int64_t>(items->size()));
      out.insert(out.end(), items->begin(), items->end());
    }
  }
  return out;
}

Bytes fromHex(const std::string &hex) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

struct Vector {
  std::string name;
  Bytes payload;
  std::vector<int64_t> expected;
};

std::vector<Vector> loadVectors() {
  std::ifstream file(TEST_DATA_DIR "/s22-vectors.txt");
  std::vector<Vector> vectors;
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::istringstream fields(line);
    Vector v;
    std::string hex;
    fields >> v.name >> hex;
    v.payload = fromHex(hex);
    for (int64_t value; fields >> value;) {
      v.expected.push_back(value);
    }
    vectors.push_back(std::move(v));
  }
  return vectors;
}

TEST(S22Codec, DecodesVectorsEncodedByFastavro) {
  const auto vectors = loadVectors();
  ASSERT_GE(vectors.size(), 8u) << "missing " TEST_DATA_DIR "/s22-vectors.txt";
  for (avro::IntPath path : pathsHere()) {
    // Fresh records, and one record reused from packet to packet in both
    // directions, as the consumer reuses its record: each decode gives
    // exactly its packet, whatever the record held before.
    S22::S22 reused;
    for (const auto &v : vectors) {
      EXPECT_EQ(flatten(decodeBytes(v.payload, {}, path)), v.expected)
          << v.name << ", " << pathName(path);
      reused = decodeBytes(v.payload, std::move(reused), path);
      EXPECT_EQ(flatten(reused), v.expected)
          << v.name << " into a used record, " << pathName(path);
    }
    for (auto v = vectors.rbegin(); v != vectors.rend(); ++v) {
      reused = decodeBytes(v->payload, std::move(reused), path);
      EXPECT_EQ(flatten(reused), v->expected)
          << v->name << " into a used record, backwards, " << pathName(path);
    }
  }
}

// Hands out its bytes in chunks of a fixed size, so that values run across
// chunk boundaries.
class ChunkedStream : public avro::InputStream {
public:
  ChunkedStream(const Bytes &bytes, size_t chunk)
      : bytes_(bytes), chunk_(chunk) {}
  bool next(const uint8_t **data, size_t *len) override {
    if (pos_ == bytes_.size()) {
      return false;
    }
    *data = bytes_.data() + pos_;
    *len = std::min(chunk_, bytes_.size() - pos_);
    pos_ += *len;
    return true;
  }
  size_t byteCount() const override { return pos_; }

private:
  const Bytes &bytes_;
  size_t chunk_;
  size_t pos_ = 0;
};

TEST(S22Codec, DecodesAcrossChunkBoundaries) {
  for (const auto &v : loadVectors()) {
    for (size_t chunk : {1, 2, 3, 7, 64}) {
      ChunkedStream in(v.payload, chunk);
      auto decoder = avro::binaryDecoder();
      decoder->init(in);
      S22::S22 packet;
      avro::decode(*decoder, packet);
      EXPECT_EQ(flatten(packet), v.expected) << v.name << ", chunk " << chunk;
    }
  }
}

TEST(S22Codec, HeaderFieldsAndDefaults) {
  const S22::S22 fresh;
  EXPECT_EQ(flatten(fresh), std::vector<int64_t>(17, 0));

  const S22::S22 p = decodeBytes(Writer().header(7).trailer(0).zigzag(0).bytes);
  EXPECT_EQ(p.telescopeId, 7);
  EXPECT_EQ(p.crcFlag, 8);
  EXPECT_EQ(p.subType, 9);
  EXPECT_EQ(p.ssc, 10);
  EXPECT_TRUE(p.flag10);
  EXPECT_EQ(p.triggerType, S22::triggerTypeEnum::TRIGGER_0);
  EXPECT_EQ(p.field15, 15);
  EXPECT_TRUE(p.pdmBlocks.empty());
}

TEST(S22Codec, ArrayBlocks) {
  // Two blocks of two PDMBlocks, the second with a negative count and its
  // byte size, then the closing zero: one vector of four in wire order.
  Writer w;
  w.header().trailer();
  w.zigzag(2).block(true, 1, {}, {}).block(false, 2, {5}, {});
  Writer second;
  second.block(true, 3, {}, {6, 7}).block(false, 4, {}, {});
  w.zigzag(-2).zigzag(static_cast<int64_t>(second.bytes.size()));
  w.raw(second.bytes).zigzag(0);
  const S22::S22 p = decodeBytes(w.bytes);
  ASSERT_EQ(p.pdmBlocks.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(p.pdmBlocks[i].value3, i + 1);
    EXPECT_EQ(p.pdmBlocks[i].flag0, i % 2 == 0);
    EXPECT_EQ(p.pdmBlocks[i].flag1, i % 2 == 1);
  }
  EXPECT_EQ(p.pdmBlocks[1].samples4, std::vector<int32_t>{5});
  EXPECT_EQ(p.pdmBlocks[2].samples5, (std::vector<int32_t>{6, 7}));

  // An int array in two blocks of two, the second negative-counted.
  Writer ints;
  ints.header().trailer().zigzag(1).boolean(false).boolean(false).boolean(
      false);
  ints.zigzag(0);
  ints.zigzag(2).zigzag(-1).zigzag(INT32_MIN);
  ints.zigzag(-2).zigzag(7).zigzag(INT32_MAX).zigzag(4096).zigzag(0);
  ints.zigzag(0).zigzag(0); // samples5 empty; end of the blocks
  EXPECT_EQ(decodeBytes(ints.bytes).pdmBlocks.at(0).samples4,
            (std::vector<int32_t>{-1, INT32_MIN, INT32_MAX, 4096}));
}

TEST(S22Codec, DecodingReplacesWhatTheRecordHeld) {
  S22::S22 held;
  held.pdmBlocks.resize(3);
  held.pdmBlocks[0].samples4 = {1, 2, 3};
  const Bytes oneBlock = Writer()
                             .header()
                             .trailer()
                             .zigzag(1)
                             .block(true, 9, {4}, {})
                             .zigzag(0)
                             .bytes;
  const S22::S22 p = decodeBytes(oneBlock, held);
  ASSERT_EQ(p.pdmBlocks.size(), 1u);
  EXPECT_EQ(p.pdmBlocks[0].samples4, std::vector<int32_t>{4});
}

TEST(S22Codec, IgnoresBytesAfterACompleteDatum) {
  const Bytes bytes =
      Writer().header().trailer().zigzag(0).raw({0xff, 0xff, 0x02}).bytes;
  EXPECT_EQ(decodeBytes(bytes).field15, 15);
}

TEST(S22Codec, EnumerationBound) {
  EXPECT_EQ(
      decodeBytes(Writer().header().trailer(1).zigzag(0).bytes).triggerType,
      S22::triggerTypeEnum::TRIGGER_1);
  EXPECT_EQ(decodeError(Writer().header().trailer(2).zigzag(0).bytes),
            "enum value 2 is out of bound for S22::triggerTypeEnum and cannot "
            "be decoded");
  EXPECT_EQ(decodeError(Writer().header().trailer(-1).zigzag(0).bytes),
            "enum value 18446744073709551615 is out of bound for "
            "S22::triggerTypeEnum and cannot be decoded");
}

TEST(S22Codec, RejectsEveryTruncationWithoutReadingPastIt) {
  // Block counts and values of one, two and three bytes. Each prefix lies in
  // a buffer of exactly its size, so that a read past its end is a heap
  // overflow under AddressSanitizer.
  std::vector<int32_t> samples(70);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int32_t>(i * 37) - 1000;
  }
  samples[33] = 1 << 20;
  Writer w;
  w.header()
      .trailer()
      .zigzag(2)
      .block(true, 300, samples, {3})
      .block(false, 0, {}, samples);
  w.zigzag(0);
  const Bytes full = w.bytes;
  ASSERT_NO_THROW(decodeBytes(full));
  for (avro::IntPath path : pathsHere()) {
    for (size_t n = 0; n < full.size(); ++n) {
      const std::unique_ptr<uint8_t[]> cut(new uint8_t[n]);
      std::copy(full.begin(), full.begin() + static_cast<long>(n), cut.get());
      const std::string error = decodeError(cut.get(), n, path);
      EXPECT_NE(error.find(": end of data at byte "), std::string::npos)
          << "cut at " << n << ", " << pathName(path) << ": " << error;
      EXPECT_NE(error.find(" of " + std::to_string(n)), std::string::npos)
          << "cut at " << n << ", " << pathName(path) << ": " << error;
    }
  }
}

TEST(S22Codec, EveryIntPathStopsAtLongerVarints) {
  // A block of two-byte values, the run the wide paths read at once, with
  // one value of another length at each position in turn; a block of 40
  // (read with the blocks after it) and one of 70 (read on its own), with
  // the next array's bytes after it, as in a packet.
  const int32_t lengths[][2] = {
      {1, 5}, {3, 70000}, {4, -20000000}, {5, INT32_MIN}, {5, INT32_MAX}};
  for (const size_t items : {40, 70}) {
    for (const auto &[bytes, odd] : lengths) {
      for (size_t at = 0; at < items; ++at) {
        std::vector<int32_t> samples(items);
        for (size_t i = 0; i < items; ++i) {
          samples[i] = static_cast<int32_t>(i) * 97 - 1800; // two bytes each
        }
        samples[at] = odd;
        const std::vector<int32_t> next(40, -1000);
        Writer w;
        w.header().trailer().zigzag(1).block(true, 1, samples, next).zigzag(0);
        for (avro::IntPath path : pathsHere()) {
          const S22::PDMBlock block =
              decodeBytes(w.bytes, {}, path).pdmBlocks.at(0);
          EXPECT_EQ(block.samples4, samples)
              << bytes << "-byte value at " << at << " of " << items << ", "
              << pathName(path);
          EXPECT_EQ(block.samples5, next);
        }
      }
    }
  }
}

TEST(S22Codec, IntArraysInAnyBlockLayoutDecodeAlikeAndStopAtEveryCut) {
  // Values of one, two and three bytes (two of one byte in a block of eight,
  // the second its last); blocks of one, of four, of five (the
  // longest read one varint at a time, and the shortest read by a pass),
  // of eight, of random sizes up to 16 and from 17 to 63, of a random share
  // of the items left (as a block-wise encoder with a byte budget writes
  // them), some counted negative with their size, all of them so (of up to
  // 16 and of 17 to 64 items, sizes of one byte and of two), and long blocks
  // (counts of two bytes) between short ones and one after another, blocks of
  // 16 and 17 in turn, and runs of one-item blocks that another count ends. The
  // array spans more than a window of the short-block reader, whose longer
  // values fall at several places of its 16-byte groups. The same again
  // with values of one byte for the most part, which the readers of
  // two-byte items hand over to the short-block reader within a block.
  std::vector<int32_t> twoByte(700);
  for (size_t i = 0; i < twoByte.size(); ++i) {
    twoByte[i] = static_cast<int32_t>(i * 131 % 8000) - 4000;
  }
  for (size_t at : {9, 41, 47, 300, 301, 302}) {
    twoByte[at] = static_cast<int32_t>(at % 7) - 3; // one byte
  }
  std::vector<int32_t> oneByte(700);
  for (size_t i = 0; i < oneByte.size(); ++i) {
    oneByte[i] =
        static_cast<int32_t>(i * 37 % 140) - 70; // about 1 in 12 two bytes
  }
  for (std::vector<int32_t> *values : {&twoByte, &oneByte}) {
    for (size_t at : {30, 31, 250, 517, 518}) {
      (*values)[at] = static_cast<int32_t>(at) << 12; // three bytes
    }
  }
  std::mt19937 rng(3);
  const std::vector<std::function<int64_t(size_t, size_t)>> layouts = {
      [](size_t, size_t) { return 1; },
      [](size_t, size_t) { return 4; },
      [](size_t, size_t) { return 5; },
      [](size_t, size_t) { return 8; },
      [&](size_t, size_t) { return 1 + static_cast<int64_t>(rng() % 16); },
      [&](size_t, size_t) { return 17 + static_cast<int64_t>(rng() % 47); },
      [&](size_t, size_t left) {
        return 1 + static_cast<int64_t>(rng() % left);
      },
      [](size_t block, size_t) { return block % 3 == 1 ? -3 : 7; },
      [&](size_t, size_t) { return -1 - static_cast<int64_t>(rng() % 16); },
      [&](size_t, size_t) { return -17 - static_cast<int64_t>(rng() % 48); },
      [](size_t block, size_t) { return block % 4 == 0 ? 70 : 3; },
      [](size_t block, size_t) { return block % 2 == 0 ? 70 : 100; },
      [](size_t block, size_t) { return block % 2 == 0 ? 16 : 17; },
      [](size_t block, size_t) { return block % 11 == 10 ? 2 : 1; }};
  for (const std::vector<int32_t> *values : {&twoByte, &oneByte}) {
    const std::vector<int32_t> &samples = *values;
    const char *which = values == &twoByte ? "two-byte" : "one-byte";
    // Also decoded into one record kept throughout: first it holds a shorter
    // array, then the last layout's.
    S22::S22 reused;
    reused.pdmBlocks.resize(1);
    reused.pdmBlocks[0].samples4.assign(100, 5);
    for (size_t layout = 0; layout < layouts.size(); ++layout) {
      Writer w;
      w.header().trailer().zigzag(1).boolean(true).boolean(false).boolean(true);
      w.zigzag(9);
      size_t at = 0;
      for (size_t block = 0; at < samples.size(); ++block) {
        const int64_t wanted = layouts[layout](block, samples.size() - at);
        const size_t n = std::min<size_t>(static_cast<size_t>(std::abs(wanted)),
                                          samples.size() - at);
        Writer items;
        for (size_t i = 0; i < n; ++i) {
          items.zigzag(samples[at + i]);
        }
        if (wanted < 0) {
          w.zigzag(-static_cast<int64_t>(n))
              .zigzag(static_cast<int64_t>(items.bytes.size()));
        } else {
          w.zigzag(static_cast<int64_t>(n));
        }
        w.raw(items.bytes);
        at += n;
      }
      w.zigzag(0).zigzag(1).zigzag(77).zigzag(0); // samples5 [77]; the end
      w.zigzag(0);
      for (avro::IntPath path : pathsHere()) {
        const S22::S22 p = decodeBytes(w.bytes, {}, path);
        EXPECT_EQ(p.pdmBlocks.at(0).samples4, samples)
            << which << " values, layout " << layout << ", " << pathName(path);
        EXPECT_EQ(p.pdmBlocks.at(0).samples5, std::vector<int32_t>{77});
        reused = decodeBytes(w.bytes, std::move(reused), path);
        EXPECT_EQ(reused.pdmBlocks.at(0).samples4, samples)
            << which << " values, layout " << layout << " into a used record, "
            << pathName(path);
        for (size_t n = 0; n < w.bytes.size(); ++n) {
          const std::unique_ptr<uint8_t[]> cut(new uint8_t[n]);
          std::copy_n(w.bytes.begin(), n, cut.get());
          EXPECT_NE(
              decodeError(cut.get(), n, path).find(": end of data at byte "),
              std::string::npos)
              << which << " values, layout " << layout << ", cut at " << n
              << ", " << pathName(path);
        }
      }
    }
  }
}

TEST(S22Codec, MalformedValuesSayWhatAndWhere) {
  struct Case {
    const char *what;
    Bytes bytes;
    std::string error;
  };
  const Bytes header = Writer().header().bytes; // fields 0-13, a byte each
  const Bytes tenInts(header.begin(), header.begin() + 10);
  const Case cases[] = {
      {"int at the end of the data", Bytes{0x0e},
       "Cannot decode int: end of data at byte 1 of 1"},
      {"varint of 11 bytes", Writer().raw(Bytes(10, 0xff)).raw({0x01}).bytes,
       "Cannot decode int: varint does not end within 10 bytes at byte 0"},
      {"varint beyond 64 bits", Writer().raw(Bytes(9, 0xff)).raw({0x02}).bytes,
       "Cannot decode int: varint does not fit in 64 bits at byte 0"},
      {"int beyond 32 bits", Writer().zigzag(int64_t{1} << 31).bytes,
       "Cannot decode int: value 2147483648 does not fit in 32 bits at byte 0"},
      {"int below 32 bits", Writer().zigzag(-(int64_t{1} << 31) - 1).bytes,
       "Cannot decode int: value -2147483649 does not fit in 32 bits at byte "
       "0"},
      {"boolean byte 2", Writer().raw(tenInts).raw({0x02}).bytes,
       "Invalid boolean byte 2 at byte 10"},
      {"most negative block count",
       Writer().header().trailer().zigzag(INT64_MIN).bytes,
       "Invalid array block count -9223372036854775808 at byte 16"},
      {"negative block size",
       Writer().header().trailer().zigzag(-1).zigzag(-4).bytes,
       "Invalid array block size -4 at byte 17"},
      {"negative block size after a block of two-byte items",
       Writer()
           .header()
           .trailer()
           .zigzag(1)
           .raw({0, 0, 0, 0})
           .zigzag(2)
           .zigzag(1000)
           .zigzag(-1000)
           .zigzag(-2)
           .zigzag(-3)
           .raw(Bytes(40, 0))
           .bytes,
       "Invalid array block size -3 at byte 27"},
      {"block count far beyond the payload",
       Writer().header().trailer().zigzag(int64_t{1} << 62).bytes,
       "Cannot decode boolean: end of data at byte 26 of 26"},
      {"int array count far beyond the payload",
       Writer()
           .header()
           .trailer()
           .zigzag(1)
           .raw({0, 0, 0, 0})
           .zigzag(int64_t{1} << 62)
           .raw({2, 4})
           .bytes,
       "Cannot decode int: end of data at byte 33 of 33"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(decodeError(c.bytes), c.error) << c.what;
  }
}

// A resolving decoder over the binary one that hands out prepared field
// orders, one per record read.
class PermutingDecoder : public avro::ResolvingDecoder {
public:
  explicit PermutingDecoder(std::deque<std::vector<size_t>> orders)
      : orders_(std::move(orders)) {}

  void init(avro::InputStream &in) override { base_->init(in); }
  size_t byteCount() const override { return base_->byteCount(); }
  int32_t decodeInt() override { return base_->decodeInt(); }
  int64_t decodeLong() override { return base_->decodeLong(); }
  bool decodeBool() override { return base_->decodeBool(); }
  uint64_t decodeEnum() override { return base_->decodeEnum(); }
  size_t arrayStart() override { return base_->arrayStart(); }
  size_t arrayNext() override { return base_->arrayNext(); }

  const std::vector<size_t> &fieldOrder() override {
    current_ = orders_.front();
    orders_.pop_front();
    return current_;
  }

private:
  avro::DecoderPtr base_ = avro::binaryDecoder();
  std::deque<std::vector<size_t>> orders_;
  std::vector<size_t> current_;
};

TEST(S22Codec, ResolvingDecoderGivesTheFieldOrder) {
  // S22: ssc first, an index beyond the last field (read as nothing), then
  // the array, then the rest backwards. PDMBlock: its int arrays first.
  std::vector<size_t> s22Order = {3, 17, 16};
  for (size_t i = 15; i != 3; --i) {
    s22Order.push_back(i);
  }
  s22Order.insert(s22Order.end(), {2, 1, 0});
  const std::vector<size_t> blockOrder = {5, 4, 6, 3, 0, 1, 2};

  Writer w;
  w.zigzag(42);                               // 3: ssc
  w.zigzag(1).zigzag(1).zigzag(-9).zigzag(0); // 16: one block; 5: [-9]
  w.zigzag(0).zigzag(77).boolean(true).boolean(false).boolean(
      true);                      // 4, 3, 0-2
  w.zigzag(0);                    // end of the blocks
  w.zigzag(15).zigzag(1);         // 15, 14
  for (int i = 13; i >= 0; --i) { // 13 .. 0, bool at 10
    if (i == 10) {
      w.boolean(true);
    } else if (i != 3) {
      w.zigzag(100 + i);
    }
  }
  auto in = avro::memoryInputStream(w.bytes.data(), w.bytes.size());
  PermutingDecoder decoder({s22Order, blockOrder});
  decoder.init(*in);
  S22::S22 p;
  avro::decode(decoder, p);

  // Every field, each from its place in the permuted order: fields 0 to
  // 15, one PDM block, and that block's flags, value3, an empty samples4
  // and samples5 = [-9].
  const std::vector<int64_t> expected = {100, 101, 102, 42,  104, 105, 106, 107,
                                         108, 109, 1,   111, 112, 113, 1,   15,
                                         1,   1,   0,   1,   77,  0,   1,   -9};
  EXPECT_EQ(flatten(p), expected);
}

} // namespace
