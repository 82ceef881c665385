/*
 * Decodes into one reused record, so each call overwrites the last result.
 */
#include "run/PacketDecoder.h"

const S22::S22 &PacketDecoder::decode(const uint8_t *payload, size_t size) {
  in_.reset(payload, size);
  decoder_->init(in_);
  avro::decode(*decoder_, packet_);
  return packet_;
}
