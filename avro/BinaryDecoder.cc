// Avro's binary encoding: ints and longs as zigzag varints, booleans as one
// byte, enumerations as the zigzag varint of the symbol index, arrays as
// blocks of items, each block led by its item count.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "Decoder.hh"
#include "Exception.hh"
#include "ShortInts.hh"

namespace avro {

namespace {

int64_t unzigzag64(uint64_t u) {
  return static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
}

std::string at(size_t offset) { return " at byte " + std::to_string(offset); }

using ShortIntReader = size_t (*)(const uint8_t *&p, const uint8_t *end,
                                  int32_t *items, size_t n);

size_t readShortIntsScalar(const uint8_t *&p, const uint8_t *end,
                           int32_t *items, size_t n) {
  return readShortInts<4>(p, end, items, n);
}

#if defined(__SSE2__)
size_t readShortIntsSse2(const uint8_t *&p, const uint8_t *end, int32_t *items,
                         size_t n) {
  return readShortInts<8>(p, end, items, n);
}
#endif

ShortIntReader shortIntReader(IntPath path) {
  switch (path) {
#if defined(__SSE2__)
  case IntPath::Sse2:
    return readShortIntsSse2;
#endif
#if defined(PC_HAVE_AVX2_PATH)
  case IntPath::Avx2:
    return readShortIntsAvx2;
#endif
  default:
    return readShortIntsScalar;
  }
}

// The readers of many int array blocks at once: the AVX2 path has them,
// the others read block by block.
struct BlockReaders {
  using TwoByte = TwoByteBlocks (*)(const uint8_t *p, size_t bytes,
                                    size_t count, int32_t *out, size_t room);
  using Short = ShortBlocks (*)(const uint8_t *p, size_t bytes, int32_t count,
                                int32_t *out, size_t room);
  using Long = size_t (*)(const uint8_t *p, size_t count, int32_t *out,
                          bool &oneByteItems);
  TwoByte twoByte = nullptr;
  TwoByte longer = nullptr;
  Short shortBlocks = nullptr;
  Long longBlock = nullptr;
};

BlockReaders blockReaders(IntPath path) {
  BlockReaders readers;
#if defined(PC_HAVE_AVX2_PATH)
  if (path == IntPath::Avx2) {
    readers = {readTwoByteBlocksAvx2, readLongerBlocksAvx2, readShortBlocksAvx2,
               readLongBlockAvx2};
  }
#endif
  (void)path;
  return readers;
}

class BinaryDecoder final : public Decoder {
public:
  explicit BinaryDecoder(IntPath path)
      : readShortInts_(shortIntReader(path)), blocks_(blockReaders(path)) {}

  // Takes the first chunk at once, so that the first value is read on the
  // fast path too.
  void init(InputStream &in) override {
    in_ = &in;
    chunkStart_ = cur_ = end_ = nullptr;
    chunkBase_ = 0;
    refill();
  }

  size_t byteCount() const override { return in_ == nullptr ? 0 : position(); }

  int32_t decodeInt() override { return readInt(); }

  int64_t decodeLong() override { return unzigzag64(readVarint("long")); }

  // The position for an error is worked out only when there is one.
  bool decodeBool() override {
    if (cur_ == end_ && !refill()) {
      endOfData("boolean", position());
    }
    const uint8_t byte = *cur_;
    if (byte > 1) {
      invalidBoolean(byte);
    }
    ++cur_;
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
  void decodeIntBlock(std::vector<int32_t> &out, size_t at,
                      size_t count) override {
    while (count > 0) {
      if (cur_ == end_ && !refill()) {
        endOfData("int", position());
      }
      const size_t n = itemsInHand(count);
      if (out.size() < at + n) {
        out.resize(at + n);
      }
      const size_t done = readInts(out.data() + at, n);
      at += done;
      count -= done;
    }
  }

  // Where the path has block readers, blocks of two-byte items go to them:
  // runs of blocks of up to 16 items to the two-byte block reader, an array
  // from a block of 17 to 63 items on (their counts take one byte) to its
  // instance for longer blocks, each longer block to the long-block reader.
  // Once items of one byte come often in an array, its other blocks go to
  // the short-block reader, which takes items of one and two bytes alike.
  // Otherwise each block's items are read together with the count of the block
  // after them, in one pass of the int path, wherever all of them lie in the
  // chunk in hand as varints of one or two bytes: short blocks cost one pass
  // each, not a pass and a count read apart. Anything else (a longer value, a
  // block that runs past the chunk or the data) is read as decodeIntBlock() and
  // readBlockCount() read it, with the same errors.
  void decodeIntArray(std::vector<int32_t> &out) override {
    size_t size = 0;
    bool mixed = false; // items of one byte come often
    size_t count = readBlockCount();
    if (count == 1 && blocks_.twoByte) {
      // One-item blocks go eight at a time, and read 10 % slower in a
      // vector that ends at their last one: room for 16 more is made once
      // for such an array, within the storage the vector has.
      out.resize(std::min(out.capacity(), out.size() + 16));
    }
    while (count != 0) {
      // The vector grows by no more than the bytes in hand.
      if (!mixed && count <= kTwoByteBlock && blocks_.twoByte) {
        if (readTwoByteBlocks(blocks_.twoByte, out, size, count, mixed) ||
            mixed) {
          continue;
        }
        // A block it does not take is read on its own, below.
      } else if (!mixed && count <= kOneByteCountBlock && blocks_.longer) {
        if (readTwoByteBlocks(blocks_.longer, out, size, count, mixed) ||
            mixed) {
          continue;
        }
      } else if (!mixed && blocks_.longBlock) {
        if (readLongBlock(out, size, count, mixed) || mixed) {
          continue;
        }
      } else if (blocks_.shortBlocks && readShortBlocks(out, size, count)) {
        continue;
      }
      if (count <= kTinyBlock && readTinyBlock(out, size, count)) {
        continue;
      }
      if (count < static_cast<size_t>(end_ - cur_)) {
        const size_t wanted = count + 1;
        if (out.size() < size + wanted) {
          out.resize(size + wanted);
        }
        const size_t got =
            readShortInts_(cur_, end_, out.data() + size, wanted);
        if (got == wanted) {
          const int32_t next = out[size + count];
          size += count;
          count = next >= 0 ? static_cast<size_t>(next)
                            : blockWithSize(static_cast<size_t>(-next));
          continue;
        }
        if (got < count) {
          decodeIntBlock(out, size + got, count - got);
        }
      } else {
        decodeIntBlock(out, size, count);
      }
      size += count;
      count = readBlockCount();
    }
    out.resize(size);
  }

private:
  // Blocks of up to this many items are read one varint at a time, the
  // next count with them: shorter than what a pass of the int path sets up.
  static constexpr size_t kTinyBlock = 4;

  // A medium packet (8 PDM blocks, about 2.1 kB) and the start of the
  // message after it. Beyond these the readers ask for the line 2 kB ahead
  // as they go: a large packet's first 16 kB asked for at once decoded 3 %
  // slower than its first 4 kB, from the cache and from memory alike.
  static constexpr size_t kPrefetched = 4096;
  static constexpr size_t kCacheLine = 64;

  // Makes room in `out` for a block of `count` items at out[size] and the
  // 16 elements a store may write past them. A vector that holds that much
  // already is left as it is: new elements are filled with zeros, a call to
  // memset each time, and an array whose blocks go to the readers in turn
  // would pay one at every turn. A shorter vector grows to as many as its
  // storage holds, so that it grows geometrically, by no more than the
  // `bytes` in hand. Returns how many elements lie from out[size] on.
  static size_t makeRoom(std::vector<int32_t> &out, size_t size, size_t count,
                         size_t bytes) {
    const size_t needed = size + count + 16;
    if (out.size() < needed) {
      const size_t most = std::min(out.capacity(), size + bytes + 16);
      out.resize(std::max(needed, most));
    }
    return out.size() - size;
  }

  // Reads the blocks of two-byte items from the current one (`count` items)
  // on into out[size...], as far as `reader` (readTwoByteBlocksAvx2() or
  // readLongerBlocksAvx2()) takes them, and the count of the block after
  // them into `count`; false, with nothing read, when it took none. Sets
  // `mixed` when it stopped as items of one byte came often.
  bool readTwoByteBlocks(BlockReaders::TwoByte reader,
                         std::vector<int32_t> &out, size_t &size, size_t &count,
                         bool &mixed) {
    const size_t bytes = static_cast<size_t>(end_ - cur_);
    if (count >= bytes) {
      return false;
    }
    // The room is made first: it may move the vector's storage. A record
    // decoded into again holds the last array's items, most often as many
    // as this one has: the reader is given what the vector holds, and
    // masks its stores at its end, so that nothing is filled with zeros.
    const size_t room = out.size() >= size + count
                            ? out.size() - size
                            : makeRoom(out, size, count, bytes);
    const TwoByteBlocks read =
        reader(cur_, bytes, count, out.data() + size, room);
    mixed = read.oneByteItems;
    if (read.bytes == 0) {
      return false;
    }
    cur_ += read.bytes;
    size += read.items;
    count = read.count == TwoByteBlocks::kCountUnread ? readBlockCount()
                                                      : read.count;
    return true;
  }

  // Reads the short blocks from the current one (`count` items) on into
  // out[size...], as far as readShortBlocksAvx2() takes them, and the count
  // of the block after them into `count`; false, with nothing read, when it
  // took none.
  bool readShortBlocks(std::vector<int32_t> &out, size_t &size, size_t &count) {
    const size_t bytes = static_cast<size_t>(end_ - cur_);
    // A block that does not lie in the reader's window is not for it.
    if (count >= std::min(bytes, kShortBlockWindow)) {
      return false;
    }
    const size_t room = makeRoom(out, size, count, bytes);
    const ShortBlocks read = blocks_.shortBlocks(
        cur_, std::min(bytes, kShortBlockWindow), static_cast<int32_t>(count),
        out.data() + size, room);
    if (read.bytes == 0) {
      return false;
    }
    cur_ += read.bytes;
    size += read.items;
    count = read.count >= 0 ? static_cast<size_t>(read.count)
                            : blockWithSize(static_cast<size_t>(-read.count));
    return true;
  }

  // Reads the long block of `count` items at hand into out[size...] with
  // readLongBlockAvx2(), and the next block's count into `count`; false,
  // with nothing read, when the block does not lie in the chunk in hand
  // with the bytes that reader needs, or holds an item of three bytes or
  // more or many of one byte; `mixed` is set in the last case, for the
  // short-block reader takes such a mix.
  bool readLongBlock(std::vector<int32_t> &out, size_t &size, size_t &count,
                     bool &mixed) {
    const size_t bytes = static_cast<size_t>(end_ - cur_);
    if (!longBlockFits(count, bytes)) {
      return false;
    }
    // The room is made first: it may move the vector's storage. The
    // long-block reader stores nothing past the block, so a vector that
    // holds the block already (as one decoded into again most often does)
    // is not resized.
    if (out.size() < size + count) {
      makeRoom(out, size, count, bytes);
    }
    const size_t read =
        blocks_.longBlock(cur_, count, out.data() + size, mixed);
    if (read == 0) {
      return false;
    }
    cur_ += read;
    size += count;
    count = readBlockCount();
    return true;
  }

  // Reads a block of `count` (up to kTinyBlock) items into out[size...] and
  // the next block's count into `count`, when all of them are varints of one
  // or two bytes wholly in the chunk; false, with nothing read, otherwise.
  bool readTinyBlock(std::vector<int32_t> &out, size_t &size, size_t &count) {
    if (static_cast<size_t>(end_ - cur_) < 2 * (kTinyBlock + 1)) {
      return false;
    }
    const uint8_t *p = cur_;
    int32_t items[kTinyBlock + 1];
    for (size_t i = 0; i <= count; ++i) {
      uint32_t u;
      const size_t length = shortVarint(p, &u);
      if (length == 0) {
        return false;
      }
      items[i] = unzigzag32(u);
      p += length;
    }
    const int32_t next = items[count];
    if (next < 0) {
      return false; // a count with a size: read on the way that reads it
    }
    if (out.size() < size + count) {
      out.resize(size + count);
    }
    std::copy_n(items, count, out.data() + size);
    cur_ = p;
    size += count;
    count = static_cast<size_t>(next);
    return true;
  }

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
    prefetch(data, len);
    return true;
  }

  // Asks for the cache lines of a chunk's first kPrefetched bytes at once,
  // as it is taken. A message's bytes were written by the client's broker
  // thread on another CPU, or lie in memory by now: asked for together they
  // come in together, where read in turn each line would wait for the one
  // before.
  static void prefetch(const uint8_t *data, size_t len) {
    const size_t bytes = std::min(len, kPrefetched);
    for (size_t at = 0; at < bytes; at += kCacheLine) {
      __builtin_prefetch(data + at);
    }
  }

  // Out of line, so that no boolean read sets up for the message.
  [[noreturn, gnu::noinline]] void invalidBoolean(uint8_t byte) const {
    throw Exception("Invalid boolean byte " + std::to_string(byte) +
                    at(position()));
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
  // one of them ran on into the next chunk. Runs of values of one or two
  // bytes go to the int path; longer ones, and the chunk's last byte, to
  // readLongInt().
  size_t readInts(int32_t *items, size_t n) {
    const size_t chunk = chunks_;
    size_t i = 0;
    while (true) {
      i += readShortInts_(cur_, end_, items + i, n - i);
      if (i == n) {
        return i;
      }
      items[i++] = readLongInt();
      if (chunks_ != chunk) {
        return i;
      }
    }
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
    return readLongBlockCount();
  }

  // Out of line, as readLongInt() is: inline, this way would make every
  // count read (two an array at least) save and restore the registers it
  // needs.
  [[gnu::noinline]] size_t readLongBlockCount() {
    const size_t start = position();
    const int64_t count = unzigzag64(readVarint("array block count"));
    if (count >= 0) {
      return static_cast<size_t>(count);
    }
    if (count == std::numeric_limits<int64_t>::min()) {
      throw Exception("Invalid array block count " + std::to_string(count) +
                      at(start));
    }
    return blockWithSize(static_cast<size_t>(-count));
  }

  // A block whose negative count (here `count`, its magnitude) was read: its
  // size in bytes follows, which is read, checked and passed over.
  size_t blockWithSize(size_t count) {
    const size_t sizeStart = position();
    const int64_t size = unzigzag64(readVarint("array block size"));
    if (size < 0) {
      throw Exception("Invalid array block size " + std::to_string(size) +
                      at(sizeStart));
    }
    return count;
  }

  const ShortIntReader readShortInts_;
  const BlockReaders blocks_; // null on paths without them
  InputStream *in_ = nullptr;
  const uint8_t *chunkStart_ = nullptr;
  const uint8_t *cur_ = nullptr;
  const uint8_t *end_ = nullptr;
  size_t chunkBase_ = 0; // stream offset of chunkStart_
  size_t chunks_ = 0;    // chunks taken from the stream so far
};

} // namespace

bool runsHere(IntPath path) {
  switch (path) {
  case IntPath::Scalar:
    return true;
  case IntPath::Sse2:
#if defined(__SSE2__)
    return true;
#else
    return false;
#endif
  case IntPath::Avx2:
#if defined(PC_HAVE_AVX2_PATH)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
  }
  return false;
}

IntPath fastestIntPath() {
  for (IntPath path : {IntPath::Avx2, IntPath::Sse2}) {
    if (runsHere(path)) {
      return path;
    }
  }
  return IntPath::Scalar;
}

DecoderPtr binaryDecoder() { return binaryDecoder(fastestIntPath()); }

DecoderPtr binaryDecoder(IntPath path) {
  if (!runsHere(path)) {
    throw Exception("This processor cannot run the requested int path");
  }
  return std::make_unique<BinaryDecoder>(path);
}

} // namespace avro
