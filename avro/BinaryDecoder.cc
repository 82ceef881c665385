// Avro's binary encoding: ints and longs as zigzag varints, booleans as one
// byte, enumerations as the zigzag varint of the symbol index, arrays as
// blocks of items, each block led by its item count.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Decoder.hh"
#include "Exception.hh"

namespace avro {

namespace {

int64_t unzigzag64(uint64_t u) {
  return static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
}

int32_t unzigzag32(uint32_t u) {
  return static_cast<int32_t>((u >> 1) ^ (~(u & 1) + 1));
}

// The length of the varint at p if it takes one or two bytes (and its raw
// value in *u), 0 if it is longer. Two bytes must lie at p.
size_t shortVarint(const uint8_t *p, uint32_t *u) {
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

// Four ints of two bytes each in the 8 bytes at p, the common case for
// samples in -8192..8191: one test of all continuation bits and no branch
// per value. False, with nothing written, when the bytes are anything else.
bool readFourTwoByteInts(const uint8_t *p, int32_t *items) {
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

#if defined(__SSE2__)
// The same for eight ints in the 16 bytes at p, with SSE2 (every x86-64 has
// it): one test of the 16 continuation bits, then all eight at once.
bool readEightTwoByteInts(const uint8_t *p, int32_t *items) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  // Every first byte continues, no second byte does.
  if (_mm_movemask_epi8(bytes) != 0x5555) {
    return false;
  }
  // In each 16-bit lane: the first byte's seven bits, then the second's.
  const __m128i low = _mm_and_si128(bytes, _mm_set1_epi16(0x7f));
  const __m128i high = _mm_slli_epi16(_mm_srli_epi16(bytes, 8), 7);
  const __m128i zigzag = _mm_or_si128(low, high);
  // (u >> 1) ^ -(u & 1), as 16-bit signed values, then widened to 32 bits.
  const __m128i negate = _mm_sub_epi16(
      _mm_setzero_si128(), _mm_and_si128(zigzag, _mm_set1_epi16(1)));
  const __m128i values = _mm_xor_si128(_mm_srli_epi16(zigzag, 1), negate);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(items),
                   _mm_srai_epi32(_mm_unpacklo_epi16(values, values), 16));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(items + 4),
                   _mm_srai_epi32(_mm_unpackhi_epi16(values, values), 16));
  return true;
}
#endif

std::string at(size_t offset) { return " at byte " + std::to_string(offset); }

class BinaryDecoder final : public Decoder {
public:
  // Takes the first chunk at once, so that the first value is read on the
  // fast path too.
  void init(InputStream &in) override {
    in_ = &in;
    chunkStart_ = cur_ = end_ = nullptr;
    chunkBase_ = 0;
    refill();
  }

  int32_t decodeInt() override { return readInt(); }

  int64_t decodeLong() override { return unzigzag64(readVarint("long")); }

  bool decodeBool() override {
    const size_t start = position();
    if (cur_ == end_ && !refill()) {
      endOfData("boolean", start);
    }
    const uint8_t byte = *cur_++;
    if (byte > 1) {
      throw Exception("Invalid boolean byte " + std::to_string(byte) +
                      at(start));
    }
    return byte == 1;
  }

  // A negative index on the wire becomes a very large one, which the
  // enumeration's bound check then rejects.
  uint64_t decodeEnum() override {
    return static_cast<uint64_t>(unzigzag64(readVarint("enum")));
  }

  size_t arrayStart() override { return readBlockCount(); }

  size_t arrayNext() override { return readBlockCount(); }

  size_t itemsInHand(size_t count) const override {
    return std::min(count, static_cast<size_t>(end_ - cur_));
  }

  // Every int takes at least one byte, so the vector grows by at most the
  // bytes in hand, never by a count taken on trust from the wire.
  void decodeIntBlock(std::vector<int32_t> &out, size_t count) override {
    while (count > 0) {
      if (cur_ == end_ && !refill()) {
        endOfData("int", position());
      }
      const size_t n = itemsInHand(count);
      const size_t old = out.size();
      out.resize(old + n);
      const size_t done = readInts(out.data() + old, n);
      out.resize(old + done);
      count -= done;
    }
  }

private:
  size_t position() const {
    return chunkBase_ + static_cast<size_t>(cur_ - chunkStart_);
  }

  // Moves on to the stream's next chunk; false at the end of the data.
  bool refill() {
    if (in_ == nullptr) {
      throw Exception("Decoder used before init()");
    }
    const uint8_t *data = nullptr;
    size_t len = 0;
    if (!in_->next(&data, &len)) {
      return false;
    }
    ++chunks_;
    chunkBase_ = in_->byteCount() - len;
    chunkStart_ = cur_ = data;
    end_ = data + len;
    return true;
  }

  // Once the data has run out, every byte has been handed out, so the
  // stream's count is the size of the data.
  [[noreturn]] void endOfData(const char *what, size_t start) const {
    throw Exception(std::string("Cannot decode ") + what +
                    ": end of data at byte " + std::to_string(start) + " of " +
                    std::to_string(in_ == nullptr ? 0 : in_->byteCount()));
  }

  // An unsigned varint of at most 10 bytes (64 bits), seven bits a byte,
  // least significant group first.
  uint64_t readVarint(const char *what) {
    const size_t start = position();
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (cur_ == end_ && !refill()) {
        endOfData(what, start);
      }
      const uint8_t byte = *cur_++;
      if (shift == 63 && byte > 1) {
        throw Exception(std::string("Cannot decode ") + what +
                        ((byte & 0x80) != 0
                             ? ": varint does not end within 10 bytes"
                             : ": varint does not fit in 64 bits") +
                        at(start));
      }
      value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) {
        return value;
      }
    }
    return value; // not reached: the tenth byte ends the varint or throws
  }

  // Reads up to n ints from the current chunk into items; fewer only when
  // one of them ran on into the next chunk. Values of one or two bytes are
  // read here, from local copies of the read position; longer ones, and the
  // chunk's last byte, go to readLongInt().
  size_t readInts(int32_t *items, size_t n) {
    const uint8_t *p = cur_;
    const uint8_t *const end = end_;
    const size_t chunk = chunks_;
    size_t i = 0;
    while (true) {
      // Each pass takes as many ints as surely lie within the chunk even if
      // all of them are two bytes long, so the loop checks no bounds.
      const size_t safe = std::min(n - i, static_cast<size_t>(end - p) / 2);
      const size_t stop = i + safe;
      while (i < stop) {
#if defined(__SSE2__)
        if (stop - i >= 8 && readEightTwoByteInts(p, items + i)) {
          i += 8;
          p += 16;
          continue;
        }
#endif
        if (stop - i >= 4 && readFourTwoByteInts(p, items + i)) {
          i += 4;
          p += 8;
          continue;
        }
        uint32_t u;
        const size_t length = shortVarint(p, &u);
        if (length == 0) {
          break; // three bytes or more
        }
        items[i++] = unzigzag32(u);
        p += length;
      }
      if (i == n) {
        break;
      }
      if (i == stop && safe > 0) {
        continue; // one-byte values left room for more
      }
      cur_ = p;
      items[i++] = readLongInt();
      if (chunks_ != chunk) {
        return i;
      }
      p = cur_;
    }
    cur_ = p;
    return i;
  }

  // Values of one or two bytes, the common case, are read here inline.
  int32_t readInt() {
    uint32_t u;
    if (end_ - cur_ >= 2) {
      if (const size_t length = shortVarint(cur_, &u)) {
        cur_ += length;
        return unzigzag32(u);
      }
    }
    return readLongInt();
  }

  // Out of line, so that the fast paths that fall back on it stay small.
  [[gnu::noinline]] int32_t readLongInt() {
    const size_t start = position();
    const int64_t value = unzigzag64(readVarint("int"));
    if (value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max()) {
      throw Exception("Cannot decode int: value " + std::to_string(value) +
                      " does not fit in 32 bits" + at(start));
    }
    return static_cast<int32_t>(value);
  }

  // A negative count is followed by the block's size in bytes, which is read
  // and passed over: the items are read one by one all the same.
  size_t readBlockCount() {
    // Most counts are small and positive: one or two bytes, read inline.
    uint32_t u;
    if (end_ - cur_ >= 2) {
      const size_t length = shortVarint(cur_, &u);
      if (length != 0 && (u & 1) == 0) {
        cur_ += length;
        return u >> 1;
      }
    }
    const size_t start = position();
    const int64_t count = unzigzag64(readVarint("array block count"));
    if (count >= 0) {
      return static_cast<size_t>(count);
    }
    if (count == std::numeric_limits<int64_t>::min()) {
      throw Exception("Invalid array block count " + std::to_string(count) +
                      at(start));
    }
    const size_t sizeStart = position();
    const int64_t size = unzigzag64(readVarint("array block size"));
    if (size < 0) {
      throw Exception("Invalid array block size " + std::to_string(size) +
                      at(sizeStart));
    }
    return static_cast<size_t>(-count);
  }

  InputStream *in_ = nullptr;
  const uint8_t *chunkStart_ = nullptr;
  const uint8_t *cur_ = nullptr;
  const uint8_t *end_ = nullptr;
  size_t chunkBase_ = 0; // stream offset of chunkStart_
  size_t chunks_ = 0;    // chunks taken from the stream so far
};

} // namespace

DecoderPtr binaryDecoder() { return std::make_unique<BinaryDecoder>(); }

} // namespace avro
