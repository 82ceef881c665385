#pragma once

#include <map>
#include <string>

// Holds a program's run parameters as text key-value pairs and renders them
// for the start-up banner. Concrete configurators fill `params`.
class BaseConfigurator {
public:
  virtual ~BaseConfigurator() = default;

  // One line per parameter, in byte order of the keys: "key : value\n".
  std::string toString() const {
    std::string text;
    for (const auto &[key, value] : params) {
      text += key;
      text += " : ";
      text += value;
      text += '\n';
    }
    return text;
  }

  std::map<std::string, std::string> params;
};
