#pragma once

#include <cstddef>
#include <cstdint>

#include "avro/Decoder.hh"
#include "avro/Stream.hh"
#include "schema/S22.hh"

// Decodes packet after packet into one record, with one stream and one
// decoder: after the first packets of a size, decoding allocates nothing.
class PacketDecoder {
public:
  // The packet in `payload`; avro::Exception when it is not an S22 packet.
  const S22::S22 &decode(const uint8_t *payload, size_t size);

  // How many bytes the last packet decoded took.
  size_t bytesRead() const { return decoder_->byteCount(); }

private:
  avro::MemoryInputStream in_;
  avro::DecoderPtr decoder_ = avro::binaryDecoder();
  S22::S22 packet_;
};
