#include "kafka/ClientProperties.h"

#include <algorithm>
#include <cctype>
#include <string>

#include <unistd.h>

#include "process/ConsoleLines.h"

namespace {

// A property the client rejects is named with the client's reason, never
// with its value: a misspelt secret's name is no longer recognisable as a
// secret's, and the reason may quote the value.
bool setProperty(RdKafka::Conf &conf, const std::string &name,
                 const std::string &value) {
  std::string errstr;
  if (conf.set(name, value, errstr) != RdKafka::Conf::CONF_OK) {
    if (!value.empty()) {
      for (size_t at; (at = errstr.find(value)) != std::string::npos;) {
        errstr.replace(at, value.size(), "***");
      }
    }
    printErrorLine("Invalid Kafka client property " + name + ": " + errstr);
    return false;
  }
  return true;
}

// A whole number from 1 to 65535, in decimal digits only.
bool isPort(const std::string &text) {
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(),
                   [](unsigned char c) { return std::isdigit(c); })) {
    return false;
  }
  const int port = std::stoi(text);
  return port >= 1 && port <= 65535;
}

// The size of the client's queue of fetched messages, in kB, where the
// extra properties do not set it. While decoding is behind the fetching the
// queue stays full, and at librdkafka's 64 MB it is most of the program's
// memory; at 16 MB the peak is about half, and the drain is as fast.
const char kQueuedKilobytes[] = "16384";
// How often the client asks for the topic's metadata, where the extra
// properties do not set it. Partitions added to the topic are seen, and
// the group rebalanced to take them, only at such a refresh: at
// librdkafka's 300,000 ms a run could end with new partitions unread for
// minutes and nothing to say so.
const char kMetadataRefreshMs[] = "5000";

// The name the client gives the cluster, where the extra properties do not
// set one: "packet-consumer-HOST", so that a lag tool, a quota or a broker's
// log tells this program's members apart, and their machines.
std::string defaultClientId() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
    return "packet-consumer";
  }
  return std::string("packet-consumer-") + host;
}

} // namespace

bool asksForPartitionEnds(
    const std::vector<std::pair<std::string, std::string>> &extraProperties) {
  bool asks = false;
  for (const auto &[name, value] : extraProperties) {
    if (name == "enable.partition.eof") {
      asks = value == "true" || value == "1";
    }
  }
  return asks;
}

std::unique_ptr<RdKafka::Conf> clientConfiguration(
    std::map<std::string, std::string> &params,
    const std::vector<std::pair<std::string, std::string>> &extraProperties,
    bool reportEnds, RdKafka::RebalanceCb &rebalances,
    RdKafka::EventCb &events) {
  // The client would wrap a larger number and read text as port 0.
  if (!isPort(params["kafkaPort"])) {
    printErrorLine("Invalid Kafka port \"" + params["kafkaPort"] +
                   "\": expected a whole number from 1 to 65535");
    return nullptr;
  }
  std::unique_ptr<RdKafka::Conf> conf(
      RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  const bool ok = setProperty(*conf, "metadata.broker.list",
                              params["kafkaIp"] + ":" + params["kafkaPort"]) &&
                  setProperty(*conf, "group.id", params["groupID"]) &&
                  setProperty(*conf, "auto.offset.reset", "earliest") &&
                  setProperty(*conf, "enable.auto.offset.store", "true") &&
                  setProperty(*conf, "enable.auto.commit", "false");
  if (!ok ||
      !setProperty(*conf, "queued.max.messages.kbytes", kQueuedKilobytes) ||
      !setProperty(*conf, "topic.metadata.refresh.interval.ms",
                   kMetadataRefreshMs) ||
      !setProperty(*conf, "client.id", defaultClientId())) {
    return nullptr;
  }
  for (const auto &[name, value] : extraProperties) {
    if (!setProperty(*conf, name, value)) {
      return nullptr;
    }
  }
  // The end of each partition is reported as a message, which the loop
  // counts towards the end of the topic, and the check hears in its order
  // among the partition's packets.
  if (reportEnds && !setProperty(*conf, "enable.partition.eof", "true")) {
    return nullptr;
  }
  std::string errstr;
  if (conf->set("rebalance_cb", &rebalances, errstr) !=
          RdKafka::Conf::CONF_OK ||
      conf->set("event_cb", &events, errstr) != RdKafka::Conf::CONF_OK) {
    printErrorLine("Cannot register the client's callbacks: " + errstr);
    return nullptr;
  }
  return conf;
}
