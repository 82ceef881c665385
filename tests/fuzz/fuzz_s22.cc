// Decodes arbitrary bytes as an S22 packet on every int path this processor
// runs: each must either fill the record or raise avro::Exception, never
// read outside the payload, and all must agree on the values or the error.
// A second decode into the same record must give what the first gave.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "avro/Decoder.hh"
#include "avro/Exception.hh"
#include "avro/Stream.hh"
#include "schema/S22.hh"

namespace {

// What one decode gave: the error's text, or the record compared by value.
struct Outcome {
  std::string error;
  S22::S22 packet;
};

bool sameBlocks(const S22::PDMBlock &a, const S22::PDMBlock &b) {
  return a.flag0 == b.flag0 && a.flag1 == b.flag1 && a.flag2 == b.flag2 &&
         a.value3 == b.value3 && a.samples4 == b.samples4 &&
         a.samples5 == b.samples5;
}

bool samePackets(const S22::S22 &a, const S22::S22 &b) {
  if (a.pdmBlocks.size() != b.pdmBlocks.size()) {
    return false;
  }
  for (size_t i = 0; i < a.pdmBlocks.size(); ++i) {
    if (!sameBlocks(a.pdmBlocks[i], b.pdmBlocks[i])) {
      return false;
    }
  }
  return a.telescopeId == b.telescopeId && a.crcFlag == b.crcFlag &&
         a.subType == b.subType && a.ssc == b.ssc && a.field4 == b.field4 &&
         a.field5 == b.field5 && a.field6 == b.field6 && a.field7 == b.field7 &&
         a.field8 == b.field8 && a.field9 == b.field9 && a.flag10 == b.flag10 &&
         a.field11 == b.field11 && a.field12 == b.field12 &&
         a.field13 == b.field13 && a.triggerType == b.triggerType &&
         a.field15 == b.field15;
}

void decodeInto(avro::Decoder &decoder, const uint8_t *data, size_t size,
                Outcome &outcome) {
  avro::MemoryInputStream in(data, size);
  decoder.init(in);
  outcome.error.clear();
  try {
    avro::decode(decoder, outcome.packet);
  } catch (const avro::Exception &e) {
    outcome.error = e.what();
  }
}

bool agree(const Outcome &a, const Outcome &b) {
  return a.error == b.error &&
         (!a.error.empty() || samePackets(a.packet, b.packet));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto scalar = avro::binaryDecoder(avro::IntPath::Scalar);
  Outcome expected;
  decodeInto(*scalar, data, size, expected);
  for (avro::IntPath path : {avro::IntPath::Sse2, avro::IntPath::Avx2}) {
    if (!avro::runsHere(path)) {
      continue;
    }
    auto decoder = avro::binaryDecoder(path);
    Outcome outcome;
    decodeInto(*decoder, data, size, outcome);
    // The same decoder and record again, as the consumer reuses them.
    Outcome again = outcome;
    decodeInto(*decoder, data, size, again);
    if (!agree(expected, outcome) || !agree(outcome, again)) {
      std::abort();
    }
  }
  return 0;
}
