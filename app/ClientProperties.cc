/*
 * Builds the librdkafka configuration for a consumer, and returns null at the first step refused,
 * with the reason on standard error. The fixed properties are set first and the caller's extra
 * ones after them, so an extra property with the same name replaces the earlier value. The two
 * callbacks go in once every property has been accepted.
 */
#include "ClientProperties.h"

#include <iostream>

#include "ConsumerConfigurator.h"

namespace {

bool setProperty(RdKafka::Conf &conf, const std::string &name,
                 const std::string &value) {
  std::string errstr;
  if (conf.set(name, value, errstr) != RdKafka::Conf::CONF_OK) {
    // The client's reason may quote the value.
    if (isSecretProperty(name) && !value.empty()) {
      // An empty text is found at every position, so without the empty check above this search
      // would never end.
      for (size_t at; (at = errstr.find(value)) != std::string::npos;) {
        errstr.replace(at, value.size(), "***");
      }
    }
    std::cerr << "Invalid Kafka client property " << name << "=\""
              << shownValue(name, value) << "\": " << errstr << std::endl;
    return false;
  }
  return true;
}

} // namespace

std::unique_ptr<RdKafka::Conf> clientConfiguration(
    std::map<std::string, std::string> &params,
    const std::vector<std::pair<std::string, std::string>> &extraProperties,
    RdKafka::RebalanceCb &rebalances, ClientErrorCallback onError) {
  std::unique_ptr<RdKafka::Conf> conf(
      RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  // The && chain stops at the first refused property, so only that one is reported. Indexing
  // params adds an empty text for a key that is absent, which is why the map is not const.
  const bool ok = setProperty(*conf, "metadata.broker.list",
                              params["kafkaIp"] + ":" + params["kafkaPort"]) &&
                  setProperty(*conf, "group.id", params["groupID"]) &&
                  setProperty(*conf, "auto.offset.reset", "earliest") &&
                  setProperty(*conf, "enable.auto.offset.store", "true") &&
                  setProperty(*conf, "enable.auto.commit", "false");
  if (!ok) {
    return nullptr;
  }
  for (const auto &[name, value] : extraProperties) {
    if (!setProperty(*conf, name, value)) {
      return nullptr;
    }
  }
  std::string errstr;
  // The configuration keeps only a pointer to this object, so it must outlive the consumer made
  // from the configuration.
  if (conf->set("rebalance_cb", &rebalances, errstr) !=
      RdKafka::Conf::CONF_OK) {
    std::cerr << "Cannot register the rebalance reporter: " << errstr
              << std::endl;
    return nullptr;
  }
  // The C++ API's event callback would take over librdkafka's logging and
  // its log events carry no client name; the C error callback does neither.
  rd_kafka_conf_set_error_cb(conf->c_ptr_global(), onError);
  return conf;
}
