#pragma once

#include "BaseConfigurator.h"

// The consumer's four run parameters: "kafkaIp", "kafkaPort", "topic" and
// "groupID", each with a default and a command-line option of its own.
class ConsumerConfigurator : public BaseConfigurator {
public:
  // The defaults; no command line is read.
  ConsumerConfigurator();

  // Reads --ip, --port, --topic and --groupID; an option that is absent
  // keeps its default. --help, --version and command-line errors end the
  // process (status 0, 0 and 1).
  ConsumerConfigurator(int argc, char **argv);
};
