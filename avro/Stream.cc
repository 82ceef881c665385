#include "Stream.hh"

namespace avro {

namespace {

// The whole buffer is one chunk.
class MemoryInputStream final : public InputStream {
public:
  MemoryInputStream(const uint8_t *data, size_t size)
      : data_(data), size_(size) {}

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
  const uint8_t *data_;
  size_t size_;
  bool handedOut_ = false;
};

} // namespace

InputStreamPtr memoryInputStream(const uint8_t *data, size_t size) {
  return std::make_unique<MemoryInputStream>(data, size);
}

} // namespace avro
