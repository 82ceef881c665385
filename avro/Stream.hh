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

// A stream over `size` bytes at `data`, read in place: nothing is copied, so
// the bytes must outlive the stream.
InputStreamPtr memoryInputStream(const uint8_t *data, size_t size);

} // namespace avro
