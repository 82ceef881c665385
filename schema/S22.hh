// The S22 telescope data packet, in the shape the Avro code generator gives
// schema/S22.avsc: plain structures in the namespace of the schema and one
// avro::codec_traits specialisation per type, decoding in wire order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "avro/Decoder.hh"
#include "avro/Exception.hh"
#include "avro/Specific.hh"

namespace S22 {

// Fills a packet record in place from an Avro decoder. Decoding starts at the traits of the outer
// record, which read its fields one by one through avro::decode; the array of PDM blocks leads on
// to the traits of the nested record. A plain decoder gets the fields in declaration order, while
// a resolving one dictates the order as indexes. The member order, the case numbers and the
// straight run of reads therefore have to change together.
enum class triggerTypeEnum : unsigned {
  TRIGGER_0,
  TRIGGER_1,
};

struct PDMBlock {
  bool flag0 = false;
  bool flag1 = false;
  bool flag2 = false;
  int32_t value3 = 0;
  std::vector<int32_t> samples4;
  std::vector<int32_t> samples5;
};

// The zeros are only the state before a decode. A field that a resolving decoder leaves out of its
// order keeps what the record held, which in a reused record is the value of an earlier packet.
struct S22 {
  int32_t telescopeId = 0;
  int32_t crcFlag = 0;
  int32_t subType = 0;
  int32_t ssc = 0;
  int32_t field4 = 0;
  int32_t field5 = 0;
  int32_t field6 = 0;
  int32_t field7 = 0;
  int32_t field8 = 0;
  int32_t field9 = 0;
  bool flag10 = false;
  int32_t field11 = 0;
  int32_t field12 = 0;
  int32_t field13 = 0;
  triggerTypeEnum triggerType = triggerTypeEnum::TRIGGER_0;
  int32_t field15 = 0;
  std::vector<PDMBlock> pdmBlocks;
};

} // namespace S22

namespace avro {

template <> struct codec_traits<S22::triggerTypeEnum> {
  static void decode(Decoder &d, S22::triggerTypeEnum &value) {
    const uint64_t index = d.decodeEnum();
    // The index is unsigned, so one comparison also catches negative input: -1 arrives as
    // 18446744073709551615. The bound is the last enumerator and has to grow with the enumeration.
    // Throwing before the assignment leaves the old value in place.
    if (index > 1) {
      throw Exception("enum value " + std::to_string(index) +
                      " is out of bound for S22::triggerTypeEnum and cannot "
                      "be decoded");
    }
    value = static_cast<S22::triggerTypeEnum>(index);
  }
};

template <> struct codec_traits<S22::PDMBlock> {
  static void decodeField(Decoder &d, S22::PDMBlock &v, size_t index) {
    switch (index) {
    case 0:
      avro::decode(d, v.flag0);
      break;
    case 1:
      avro::decode(d, v.flag1);
      break;
    case 2:
      avro::decode(d, v.flag2);
      break;
    case 3:
      avro::decode(d, v.value3);
      break;
    case 4:
      avro::decode(d, v.samples4);
      break;
    case 5:
      avro::decode(d, v.samples5);
      break;
    // An index past the last field, such as 6, consumes no input and the loop goes on with the
    // next one.
    default:
      break;
    }
  }

  static void decode(Decoder &d, S22::PDMBlock &v) {
    if (ResolvingDecoder *rd = d.resolving()) {
      // A copy: decoding a nested record asks the decoder for its order.
      const std::vector<size_t> order = rd->fieldOrder();
      for (size_t index : order) {
        decodeField(d, v, index);
      }
      return;
    }
    // The binary form carries no field names or tags, so position alone tells what a value is; two
    // ints swapped here would trade values without an error.
    avro::decode(d, v.flag0);
    avro::decode(d, v.flag1);
    avro::decode(d, v.flag2);
    avro::decode(d, v.value3);
    avro::decode(d, v.samples4);
    avro::decode(d, v.samples5);
  }
};

template <> struct codec_traits<S22::S22> {
  static void decodeField(Decoder &d, S22::S22 &v, size_t index) {
    switch (index) {
    case 0:
      avro::decode(d, v.telescopeId);
      break;
    case 1:
      avro::decode(d, v.crcFlag);
      break;
    case 2:
      avro::decode(d, v.subType);
      break;
    case 3:
      avro::decode(d, v.ssc);
      break;
    case 4:
      avro::decode(d, v.field4);
      break;
    case 5:
      avro::decode(d, v.field5);
      break;
    case 6:
      avro::decode(d, v.field6);
      break;
    case 7:
      avro::decode(d, v.field7);
      break;
    case 8:
      avro::decode(d, v.field8);
      break;
    case 9:
      avro::decode(d, v.field9);
      break;
    case 10:
      avro::decode(d, v.flag10);
      break;
    case 11:
      avro::decode(d, v.field11);
      break;
    case 12:
      avro::decode(d, v.field12);
      break;
    case 13:
      avro::decode(d, v.field13);
      break;
    case 14:
      avro::decode(d, v.triggerType);
      break;
    case 15:
      avro::decode(d, v.field15);
      break;
    case 16:
      // Each item goes through the PDMBlock traits, which fetch a field order of their own when
      // the decoder resolves.
      avro::decode(d, v.pdmBlocks);
      break;
    default:
      break;
    }
  }

  static void decode(Decoder &d, S22::S22 &v) {
    if (ResolvingDecoder *rd = d.resolving()) {
      // A copy: decoding a nested record asks the decoder for its order.
      const std::vector<size_t> order = rd->fieldOrder();
      // With an order starting 3, 17, 16, ssc is read first, 17 reads nothing and the PDM blocks
      // come next, before the other header fields.
      for (size_t index : order) {
        decodeField(d, v, index);
      }
      return;
    }
    avro::decode(d, v.telescopeId);
    avro::decode(d, v.crcFlag);
    avro::decode(d, v.subType);
    avro::decode(d, v.ssc);
    avro::decode(d, v.field4);
    avro::decode(d, v.field5);
    avro::decode(d, v.field6);
    avro::decode(d, v.field7);
    avro::decode(d, v.field8);
    avro::decode(d, v.field9);
    avro::decode(d, v.flag10);
    avro::decode(d, v.field11);
    avro::decode(d, v.field12);
    avro::decode(d, v.field13);
    avro::decode(d, v.triggerType);
    avro::decode(d, v.field15);
    // The array ends at a block count of zero, and the record ends with it: bytes that follow in
    // the payload are left unread.
    avro::decode(d, v.pdmBlocks);
  }
};

} // namespace avro
