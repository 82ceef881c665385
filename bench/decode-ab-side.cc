// One side of bench/decode-ab: the decoder of one revision, compiled with
// its namespaces renamed (avro and S22 to names of this side's own, and
// DECODE_AB_SIDE to the side's name), so that two revisions link into one
// program.
#include <cstdint>
#include <vector>

#include "avro/Decoder.hh"
#include "avro/Stream.hh"
#include "schema/S22.hh"

namespace DECODE_AB_SIDE {

namespace {

const S22::S22 &decode(const std::vector<uint8_t> &packet) {
  static avro::MemoryInputStream in;
  static const avro::DecoderPtr decoder = avro::binaryDecoder();
  static S22::S22 record;
  in.reset(packet.data(), packet.size());
  decoder->init(in);
  avro::decode(*decoder, record);
  return record;
}

} // namespace

// Decodes every packet in turn, `passes` times, as packet-consumer decodes
// them: one stream, decoder and record reused. Returns the packets' PDM
// blocks, so that nothing of it is left out.
size_t decodeAll(const std::vector<std::vector<uint8_t>> &packets, int passes) {
  size_t blocks = 0;
  for (int pass = 0; pass < passes; ++pass) {
    for (const std::vector<uint8_t> &packet : packets) {
      blocks += decode(packet).pdmBlocks.size();
    }
  }
  return blocks;
}

// The sum of every sample of every packet, which both sides must agree on.
int64_t sampleSum(const std::vector<std::vector<uint8_t>> &packets) {
  int64_t sum = 0;
  for (const std::vector<uint8_t> &packet : packets) {
    for (const S22::PDMBlock &block : decode(packet).pdmBlocks) {
      for (const std::vector<int32_t> *samples :
           {&block.samples4, &block.samples5}) {
        for (const int32_t sample : *samples) {
          sum += sample;
        }
      }
    }
  }
  return sum;
}

} // namespace DECODE_AB_SIDE
