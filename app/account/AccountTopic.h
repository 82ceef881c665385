// The topic that holds a group's accounts: its name, its client
// configuration, and its creation.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafkacpp.h>

// Kafka's longest topic name.
inline constexpr size_t kMaxTopicName = 249;

// "packet-consumer-account." and the group id, each byte a topic name
// cannot hold (all but ASCII letters, digits, "." and "-") written as "_"
// and two hex digits ("_" itself too, so two groups never share a name);
// a name longer than kMaxTopicName is cut and ends in a hash of the whole.
std::string accountTopicName(const std::string &groupId);

// The configuration of the account's own clients: the broker list of the
// consumer's, client.id `clientId`, and those of the extra properties that
// say how to reach and enter the cluster (security.protocol, ssl.*,
// sasl.*, socket.*, broker.*, api.version.*, client.dns.lookup,
// enable.ssl.certificate.verification); null with the client's reason in
// `problem` where one is rejected (named, never with its value).
std::unique_ptr<RdKafka::Conf> accountClientConf(
    const std::string &brokers, const std::string &clientId,
    const std::vector<std::pair<std::string, std::string>> &extraProperties,
    std::string *problem);

// How the topic is created where it is missing: one partition (the
// records in one order), as many replicas as the cluster has brokers up to
// 3, min.insync.replicas one less (at least 1), records kept a day.
struct AccountTopicShape {
  int partitions = 1;
  int replicationFactor = 1;
  int minInsyncReplicas = 1;
  int64_t retentionMs = 24 * 3600 * 1000;
};
AccountTopicShape accountTopicShape(int brokers);

// Creates the topic `name` through the client `rk` unless it exists, within
// `timeout`, and then waits up to a second more until the cluster shows
// its leaders; false with the cluster's reason in `problem` where it
// cannot be created.
bool ensureAccountTopic(rd_kafka_t *rk, const std::string &name,
                        std::chrono::milliseconds timeout,
                        std::string *problem);
