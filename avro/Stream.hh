#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace avro {

// A source of bytes handed out in contiguous chunks. The bytes stay owned by
// whoever owns the stream's source; a chunk is valid until the stream goes.
class InputStream {
public:
  virtual ~InputStream() = default;

  // Sets *data and *len to the next chunk (never empty) and returns true, or
  // returns false at the end of the data.
  virtual bool next(const uint8_t **data, size_t *len) = 0;

  // How many bytes have been handed out so far.
  virtual size_t byteCount() const = 0;
};

using InputStreamPtr = std::unique_ptr<InputStream>;

// A stream over bytes in memory, handed out whole as one chunk and read in
// place: nothing is copied, so the bytes must outlive their reading. reset()
// points it at other bytes, so that one stream serves packet after packet.
class MemoryInputStream final : public InputStream {
public:
  MemoryInputStream() = default;
  MemoryInputStream(const uint8_t *data, size_t size) { reset(data, size); }

  // Starts over on `size` bytes at `data`.
  void reset(const uint8_t *data, size_t size) {
    data_ = data;
    size_ = size;
    handedOut_ = false;
  }

  bool next(const uint8_t **data, size_t *len) override {
    if (handedOut_ || size_ == 0) {
      return false;
    }
    handedOut_ = true;
    *data = data_;
    *len = size_;
    return true;
  }

  size_t byteCount() const override { return handedOut_ ? size_ : 0; }

private:
  const uint8_t *data_ = nullptr;
  size_t size_ = 0;
  bool handedOut_ = false;
};

// A stream over `size` bytes at `data`, read in place.
InputStreamPtr memoryInputStream(const uint8_t *data, size_t size);

} // namespace avro
