#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "Decoder.hh"

namespace avro {

// How a C++ type is read from a Decoder: one specialisation per type, each
// with `static void decode(Decoder&, T&)`.
template <typename T> struct codec_traits;

template <typename T> void decode(Decoder &d, T &value) {
  codec_traits<T>::decode(d, value);
}

template <> struct codec_traits<int32_t> {
  static void decode(Decoder &d, int32_t &value) { value = d.decodeInt(); }
};

template <> struct codec_traits<int64_t> {
  static void decode(Decoder &d, int64_t &value) { value = d.decodeLong(); }
};

template <> struct codec_traits<bool> {
  static void decode(Decoder &d, bool &value) { value = d.decodeBool(); }
};

// Arrays: every item of every block is decoded in wire order, until a block
// count of zero ends the array; the vector then holds exactly those items.
// Items are decoded in place into the elements the vector already holds,
// default-constructed ones appended beyond them, so that a vector decoded
// again keeps its elements' own storage; every codec_traits decode assigns
// all of its type's fields. Room grows geometrically and never beyond what
// the data in hand can hold, so neither many small blocks nor a count taken
// on trust from the wire costs more than a few reallocations.
template <typename T> struct codec_traits<std::vector<T>> {
  static void decode(Decoder &d, std::vector<T> &items) {
    size_t size = 0;
    for (size_t n = d.arrayStart(); n != 0; n = d.arrayNext()) {
      makeRoom(items, size + d.itemsInHand(n));
      for (size_t i = 0; i < n; ++i, ++size) {
        if (size == items.size()) {
          items.emplace_back();
        }
        avro::decode(d, items[size]);
      }
    }
    items.resize(size);
  }

private:
  static void makeRoom(std::vector<T> &items, size_t wanted) {
    if (wanted > items.capacity()) {
      items.reserve(std::max(wanted, 2 * items.capacity()));
    }
  }
};

// The same rule for arrays of int, the whole array read in one call into
// the elements the vector already holds: a vector decoded again keeps its
// storage and is neither cleared nor zero-filled first.
template <> struct codec_traits<std::vector<int32_t>> {
  static void decode(Decoder &d, std::vector<int32_t> &items) {
    d.decodeIntArray(items);
  }
};

} // namespace avro
