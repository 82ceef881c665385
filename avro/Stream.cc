/*
 * Creates in-memory streams on the heap, owned by the caller through InputStreamPtr.
 */
#include "Stream.hh"

namespace avro {

InputStreamPtr memoryInputStream(const uint8_t *data, size_t size) {
  return std::make_unique<MemoryInputStream>(data, size);
}

} // namespace avro
