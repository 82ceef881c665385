/*
 * Names a group's account topic, configures the client that reaches it and creates the topic where
 * it is missing. The name depends on the group id alone, so members of one group arrive at the
 * same topic without agreeing on it. ensureAccountTopic() asks for the number of brokers, derives
 * the replication from it, sends the creation and waits for the answer. A topic that already
 * exists counts as success; one created by this call is followed by a short wait for its leaders.
 * Failures come back as false, 0 or null with a text in `problem`.
 */
#include "account/AccountTopic.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "kafka/ClientHandles.h"

namespace {

// The underscore is left out although Kafka allows it in topic names: it opens an escape in
// accountTopicName(). Kept as it is, the group "a_20" would share a name with the group "a " (a
// space at its end).
bool keptInName(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// FNV-1a, 64 bits, as 16 hex digits.
std::string hashHex(const std::string &text) {
  // Unsigned arithmetic wraps modulo 2^64, as the hash needs. The bytes are taken as unsigned
  // char, so the result does not depend on whether the platform's char is signed.
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash = (hash ^ c) * 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(hash));
  return hex;
}

// The extra properties that also apply to the account client, each matched as the start of a name:
// "ssl." takes in "ssl.ca.location". None matches "metadata.broker.list" or "client.id", so an
// extra property under those names does not replace what accountClientConf() set.
const char *const kAccountClientPrefixes[] = {
    "security.protocol",
    "ssl.",
    "ssl_",
    "sasl.",
    "socket.",
    "broker.",
    "api.version",
    "client.dns.lookup",
    "enable.ssl.certificate.verification"};

bool isConnectionProperty(const std::string &name) {
  // rfind() from position 0 can match only at the start, which makes it a prefix test that does
  // not search the rest of the name.
  return std::any_of(
      std::begin(kAccountClientPrefixes), std::end(kAccountClientPrefixes),
      [&name](const char *prefix) { return name.rfind(prefix, 0) == 0; });
}

// Deleters for unique_ptr: these objects must go back through librdkafka's own destroy functions,
// and ensureAccountTopic() has several early returns that would otherwise have to call them.
struct AdminOptionsRelease {
  void operator()(rd_kafka_AdminOptions_t *options) const {
    rd_kafka_AdminOptions_destroy(options);
  }
};
struct NewTopicRelease {
  void operator()(rd_kafka_NewTopic_t *topic) const {
    rd_kafka_NewTopic_destroy(topic);
  }
};

// Whether the wait for the topic's leaders is over: the cluster's metadata
// shows a leader for each of its partitions (the client caches what it is
// told, so a producer of `rk` then finds the topic at once), or the
// cluster will not describe the topic to this member (its first record is
// then refused too, with the reason).
bool leadersKnown(rd_kafka_t *rk, rd_kafka_topic_t *topic,
                  std::chrono::milliseconds timeout) {
  const rd_kafka_metadata_t *answer = nullptr;
  // Asks for this one topic and blocks for at most `timeout`. A failed request gives false, which
  // awaitLeaders() takes as a reason to ask again while time is left.
  if (rd_kafka_metadata(rk, 0, topic, &answer,
                        static_cast<int>(timeout.count())) !=
      RD_KAFKA_RESP_ERR_NO_ERROR) {
    return false;
  }
  const MetadataPtr metadata(answer);
  if (metadata->topic_cnt == 1 &&
      metadata->topics[0].err == RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED) {
    return true;
  }
  // The test for no partitions is needed because all_of() is true for an empty range, which would
  // pass a topic not yet laid out as ready.
  if (metadata->topic_cnt != 1 ||
      metadata->topics[0].err != RD_KAFKA_RESP_ERR_NO_ERROR ||
      metadata->topics[0].partition_cnt == 0) {
    return false;
  }
  const rd_kafka_metadata_topic_t &shown = metadata->topics[0];
  // A partition without a leader is shown with leader -1.
  return std::all_of(shown.partitions, shown.partitions + shown.partition_cnt,
                     [](const rd_kafka_metadata_partition_t &partition) {
                       return partition.err == RD_KAFKA_RESP_ERR_NO_ERROR &&
                              partition.leader >= 0;
                     });
}

// Waits, within a second, until the cluster's metadata shows the topic
// just created with its leaders. Without it the client's cache, filled
// before the creation, holds the topic as missing until its next refresh
// of unknown topics, about a second later, and the first record waits for
// that; so a longer wait would gain nothing.
void awaitLeaders(rd_kafka_t *rk, const std::string &name) {
  constexpr std::chrono::milliseconds kWait{1000};
  const TopicPtr topic(rd_kafka_topic_new(rk, name.c_str(), nullptr));
  if (!topic) {
    return;
  }
  // A fixed end on the steady clock, with each request given just the time left, keeps slow
  // answers from adding up. Running out of time is no failure: the topic exists by then.
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || leadersKnown(rk, topic.get(), left)) {
      return;
    }
    // A pause between requests, since metadata that does not yet show the leaders can come back at
    // once and the loop would otherwise flood the cluster.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// How many brokers the cluster has, or 0 with the reason in `problem`.
int brokerCount(rd_kafka_t *rk, std::chrono::milliseconds timeout,
                std::string *problem) {
  const struct rd_kafka_metadata *metadata = nullptr;
  const rd_kafka_resp_err_t err = rd_kafka_metadata(
      rk, 0, nullptr, &metadata, static_cast<int>(timeout.count()));
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    *problem = std::string("cannot ask the cluster for its brokers: ") +
               rd_kafka_err2str(err);
    return 0;
  }
  const int brokers = metadata->broker_cnt;
  rd_kafka_metadata_destroy(metadata);
  return brokers;
}

} // namespace

// Bytes outside the kept set become an underscore and two hex digits: "my group" gives
// "my_20group" after the prefix. Distinct ids therefore give distinct names as long as nothing is
// cut.
std::string accountTopicName(const std::string &groupId) {
  std::string name = "packet-consumer-account.";
  for (unsigned char c : groupId) {
    if (keptInName(c)) {
      name += static_cast<char>(c);
    } else {
      // Room for the underscore, two digits and the terminator. `c` must stay unsigned: a negative
      // char would print as eight digits and be cut short.
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "_%02x", c);
      name += escaped;
    }
  }
  // The cut leaves 17 characters for an underscore and the 16 digits, so the name ends at exactly
  // kMaxTopicName. The hash is of the whole id, which keeps apart long ids that differ only after
  // the cut.
  if (name.size() > kMaxTopicName) {
    const std::string hash = hashHex(groupId);
    name.resize(kMaxTopicName - hash.size() - 1);
    name += '_';
    name += hash;
  }
  return name;
}

std::unique_ptr<RdKafka::Conf> accountClientConf(
    const std::string &brokers, const std::string &clientId,
    const std::vector<std::pair<std::string, std::string>> &extraProperties,
    std::string *problem) {
  std::unique_ptr<RdKafka::Conf> conf(
      RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string errstr;
  if (conf->set("metadata.broker.list", brokers, errstr) !=
          RdKafka::Conf::CONF_OK ||
      conf->set("client.id", clientId, errstr) != RdKafka::Conf::CONF_OK) {
    *problem = errstr;
    return nullptr;
  }
  // Properties that do not concern the connection are passed over without an error, as they are
  // meant for another client.
  for (const auto &[name, value] : extraProperties) {
    if (isConnectionProperty(name) &&
        conf->set(name, value, errstr) != RdKafka::Conf::CONF_OK) {
      *problem = "property " + name + " rejected";
      return nullptr;
    }
  }
  return conf;
}

// One broker gives 1 replica and a minimum of 1, two give 2 and 1, three or more give 3 and 2.
// From two brokers on, one replica can be out of sync and a write that waits for the in-sync
// replicas is still accepted.
AccountTopicShape accountTopicShape(int brokers) {
  AccountTopicShape shape;
  shape.replicationFactor = std::clamp(brokers, 1, 3);
  shape.minInsyncReplicas = std::max(1, shape.replicationFactor - 1);
  return shape;
}

bool ensureAccountTopic(rd_kafka_t *rk, const std::string &name,
                        std::chrono::milliseconds timeout,
                        std::string *problem) {
  // Asked first because the cluster refuses a replication factor above its number of brokers.
  const int brokers = brokerCount(rk, timeout, problem);
  if (brokers == 0) {
    return false;
  }
  const AccountTopicShape shape = accountTopicShape(brokers);
  char errstr[512];
  std::unique_ptr<rd_kafka_NewTopic_t, NewTopicRelease> topic(
      rd_kafka_NewTopic_new(name.c_str(), shape.partitions,
                            shape.replicationFactor, errstr, sizeof errstr));
  if (!topic) {
    *problem = errstr;
    return false;
  }
  rd_kafka_NewTopic_set_config(topic.get(), "cleanup.policy", "delete");
  rd_kafka_NewTopic_set_config(topic.get(), "retention.ms",
                               std::to_string(shape.retentionMs).c_str());
  rd_kafka_NewTopic_set_config(topic.get(), "min.insync.replicas",
                               std::to_string(shape.minInsyncReplicas).c_str());
  std::unique_ptr<rd_kafka_AdminOptions_t, AdminOptionsRelease> options(
      rd_kafka_AdminOptions_new(rk, RD_KAFKA_ADMIN_OP_CREATETOPICS));
  rd_kafka_AdminOptions_set_request_timeout(
      options.get(), static_cast<int>(timeout.count()), errstr, sizeof errstr);
  QueuePtr answers(rd_kafka_queue_new(rk));
  rd_kafka_NewTopic_t *topics[] = {topic.get()};
  // The answer comes as a CREATETOPICS_RESULT event on `answers`, within
  // the request's timeout.
  rd_kafka_CreateTopics(rk, topics, 1, options.get(), answers.get());
  // Waits a second longer than the request may take, so that a timeout arrives as an event with
  // its reason before this wait gives up with none.
  EventPtr answer(rd_kafka_queue_poll(
      answers.get(), static_cast<int>(timeout.count()) + 1000));
  if (!answer) {
    *problem = "the cluster did not answer the topic's creation";
    return false;
  }
  // An error of the event concerns the request as a whole; the topic's own outcome is in the
  // results below.
  if (rd_kafka_event_error(answer.get()) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    *problem = rd_kafka_event_error_string(answer.get());
    return false;
  }
  size_t count = 0;
  // The results belong to the event, so `answer` must outlive their use.
  const rd_kafka_topic_result_t **results = rd_kafka_CreateTopics_result_topics(
      rd_kafka_event_CreateTopics_result(answer.get()), &count);
  bool existed = false;
  for (size_t i = 0; i < count; ++i) {
    const rd_kafka_resp_err_t err = rd_kafka_topic_result_error(results[i]);
    // Members that start together may all send the creation: one succeeds and the others get this
    // code. The existing topic keeps the settings it has.
    if (err == RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS) {
      existed = true;
    } else if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      const char *reason = rd_kafka_topic_result_error_string(results[i]);
      *problem = reason != nullptr ? reason : rd_kafka_err2str(err);
      return false;
    }
  }
  if (!existed) {
    awaitLeaders(rk, name);
  }
  return true;
}
