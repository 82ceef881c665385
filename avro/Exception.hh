#pragma once

#include <stdexcept>
#include <string>

namespace avro {

// Every failure to decode Avro data: malformed or short input, a value out
// of range for its type, an enumeration index beyond its symbols.
class Exception : public std::runtime_error {
public:
  explicit Exception(const std::string &message)
      : std::runtime_error(message) {}
};

} // namespace avro
