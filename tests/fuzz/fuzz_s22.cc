// Decodes arbitrary bytes as an S22 packet: the decoder must either fill the
// record or raise avro::Exception, and never read outside the payload.
#include <cstddef>
#include <cstdint>

#include "avro/Decoder.hh"
#include "avro/Exception.hh"
#include "avro/Stream.hh"
#include "schema/S22.hh"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto in = avro::memoryInputStream(data, size);
  auto decoder = avro::binaryDecoder();
  decoder->init(*in);
  S22::S22 packet;
  try {
    avro::decode(*decoder, packet);
  } catch (const avro::Exception &) {
  }
  return 0;
}
