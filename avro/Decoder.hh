#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Stream.hh"

namespace avro {

class ResolvingDecoder;

// Reads Avro values one primitive at a time. Every read raises
// avro::Exception when the data does not hold a valid value of that type.
class Decoder {
public:
  virtual ~Decoder() = default;

  // This decoder as a resolving one, or null: what the record decoders ask
  // before each record, cheaper than a dynamic_cast.
  virtual ResolvingDecoder *resolving() { return nullptr; }

  // Starts reading from `in`, which must outlive the decoding.
  virtual void init(InputStream &in) = 0;

  // How many bytes of the stream the values read so far took.
  virtual size_t byteCount() const = 0;

  virtual int32_t decodeInt() = 0;
  virtual int64_t decodeLong() = 0;
  virtual bool decodeBool() = 0;

  // The zero-based symbol index, unchecked: the caller checks it against its
  // enumeration.
  virtual uint64_t decodeEnum() = 0;

  // The item count of the array's first block; 0 ends the array.
  virtual size_t arrayStart() = 0;
  // The item count of the array's next block; 0 ends the array.
  virtual size_t arrayNext() = 0;

  // How many of an array block's `count` items can still follow, at most,
  // counting one byte for each; 0 when the decoder cannot tell. It only
  // sizes a vector before the items are read, never more than the data.
  virtual size_t itemsInHand(size_t count) const {
    (void)count;
    return 0;
  }

  // Reads a whole array of int, every block, from its first block count to
  // the count of zero that ends it, into out[0] to out[n - 1]; `out` then
  // holds exactly those n items, and keeps its storage from call to call.
  // The same as arrayStart(), decodeIntBlock() and arrayNext() in turn;
  // decoders override it to read the block counts in line with the items.
  virtual void decodeIntArray(std::vector<int32_t> &out) {
    size_t size = 0;
    for (size_t n = arrayStart(); n != 0; n = arrayNext()) {
      decodeIntBlock(out, size, n);
      size += n;
    }
    out.resize(size);
  }

  // Reads the `count` ints of the current array block into out[at] to
  // out[at + count - 1], growing `out` where it is shorter; elements past
  // those are left as they are. The same as `count` calls of decodeInt();
  // decoders override it to read a whole block in one call.
  virtual void decodeIntBlock(std::vector<int32_t> &out, size_t at,
                              size_t count) {
    for (size_t i = 0; i < count; ++i, ++at) {
      const int32_t value = decodeInt();
      if (at < out.size()) {
        out[at] = value;
      } else {
        out.push_back(value);
      }
    }
  }
};

using DecoderPtr = std::unique_ptr<Decoder>;

// A decoder that resolves the writer's schema against the reader's: it reads
// the record fields in the order that fieldOrder() gives.
class ResolvingDecoder : public Decoder {
public:
  ResolvingDecoder *resolving() final { return this; }

  // The reader's field indices in the order the writer wrote them, for the
  // record about to be read.
  virtual const std::vector<size_t> &fieldOrder() = 0;
};

// How the binary decoder reads the ints of an array block whose varints take
// one or two bytes: 4 at a time with plain 64-bit arithmetic, 8 with SSE2,
// 16 with AVX2. Every path gives the same values and the same errors.
enum class IntPath { Scalar, Sse2, Avx2 };

// Whether this build and this processor can run the path.
bool runsHere(IntPath path);

// The widest path that runs here.
IntPath fastestIntPath();

// A decoder for Avro's binary encoding, on the fastest int path.
DecoderPtr binaryDecoder();

// The same on the given path, which must run here; for comparing the paths.
DecoderPtr binaryDecoder(IntPath path);

} // namespace avro
