#include "ConsumerConfigurator.h"

#include <cstdlib>
#include <iostream>

#include <tclap/CmdLine.h>

namespace {

const char *const kDefaultIp = "127.0.0.1";
const char *const kDefaultPort = "9092";
const char *const kDefaultTopic = "S22_TOPIC_PROCESSED";
const char *const kDefaultGroupId = "AvroTestGroup";

} // namespace

ConsumerConfigurator::ConsumerConfigurator() {
  params["kafkaIp"] = kDefaultIp;
  params["kafkaPort"] = kDefaultPort;
  params["topic"] = kDefaultTopic;
  params["groupID"] = kDefaultGroupId;
}

ConsumerConfigurator::ConsumerConfigurator(int argc, char **argv) {
  try {
    // Built-in switches: --help/-h and --version print and exit with 0; the
    // lone "--" makes the parser ignore the labelled arguments after it. A
    // parse error prints "PARSE ERROR:" and a brief usage on standard error
    // and exits with 1.
    TCLAP::CmdLine cmd("Usage Description WIP", ' ', "1");

    TCLAP::ValueArg<std::string> ip("", "ip", "Kafka Server IP address", false,
                                    kDefaultIp,
                                    "[127.0.0.1 | 192.168.1.10 ...]", cmd);
    TCLAP::ValueArg<std::string> port("", "port", "Kafka IP port", false,
                                      kDefaultPort, "[9092 | 9090 ...]", cmd);
    TCLAP::ValueArg<std::string> topic("", "topic", "Kafka topic to read from",
                                       false, kDefaultTopic,
                                       "[S22_topic | C11_topic |...]", cmd);
    TCLAP::ValueArg<std::string> groupId("", "groupID", "The consumer group ID",
                                         false, kDefaultGroupId,
                                         "[AvroTestGroup | ...]", cmd);

    cmd.parse(argc, argv);

    params["kafkaIp"] = ip.getValue();
    params["kafkaPort"] = port.getValue();
    params["topic"] = topic.getValue();
    params["groupID"] = groupId.getValue();
  } catch (const TCLAP::ArgException &e) {
    // Only an error in the option definitions themselves gets here: the
    // parser handles errors in the command line on its own.
    std::cerr << "error: " << e.error() << " for arg " << e.argId()
              << std::endl;
    std::exit(1);
  }
}
