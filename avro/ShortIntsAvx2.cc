// This file alone is compiled with AVX2 enabled.
#include "ShortInts.hh"

namespace avro {

size_t readShortIntsAvx2(const uint8_t *&p, const uint8_t *end, int32_t *items,
                         size_t n) {
  return readShortInts<16>(p, end, items, n);
}

} // namespace avro
