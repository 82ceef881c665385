#pragma once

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

// Arrays: the vector is cleared, then every item of every block is decoded
// into a fresh default-constructed element and appended, until a block count
// of zero ends the array. Room for a block is made once, as far as the data
// in hand can hold it.
template <typename T> struct codec_traits<std::vector<T>> {
  static void decode(Decoder &d, std::vector<T> &items) {
    items.clear();
    for (size_t n = d.arrayStart(); n != 0; n = d.arrayNext()) {
      items.reserve(items.size() + d.itemsInHand(n));
      for (size_t i = 0; i < n; ++i) {
        T item{};
        avro::decode(d, item);
        items.push_back(std::move(item));
      }
    }
  }
};

// The same rule for arrays of int, with each block read in one call.
template <> struct codec_traits<std::vector<int32_t>> {
  static void decode(Decoder &d, std::vector<int32_t> &items) {
    items.clear();
    for (size_t n = d.arrayStart(); n != 0; n = d.arrayNext()) {
      d.decodeIntBlock(items, n);
    }
  }
};

} // namespace avro
