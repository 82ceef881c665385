#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafkacpp.h>

// The client's configuration: the five properties, in this order,
//   metadata.broker.list  kafkaIp:kafkaPort, joined as they are
//   group.id              groupID
//   auto.offset.reset     earliest
//   enable.auto.offset.store  true
//   enable.auto.commit    false
// then queued.max.messages.kbytes 16384 (16 MB of fetched messages queued,
// not librdkafka's 64), topic.metadata.refresh.interval.ms 5000 (new
// partitions seen within 5 s, not 300) and client.id packet-consumer-HOST
// (the machine's host name), then the extra properties in the order given,
// which may set any of these three, then
// enable.partition.eof when the run stops at the end of the topic or checks
// the sequence (`reportEnds`), then the
// rebalance reporter and the client's events (its errors and log lines).
// Automatic commits are off: the group's position moves only by the program's
// own commits. Null, with one line on standard error, when kafkaPort is not a
// whole number from 1 to 65535 (naming it) or the client rejects a property
// (naming the property and the client's reason, never its value).
// Whether the extra properties turn enable.partition.eof on (the last of
// them that names it says "true" or "1"): the partitions' ends are then
// printed, as the user asked for them.
bool asksForPartitionEnds(
    const std::vector<std::pair<std::string, std::string>> &extraProperties);

std::unique_ptr<RdKafka::Conf> clientConfiguration(
    std::map<std::string, std::string> &params,
    const std::vector<std::pair<std::string, std::string>> &extraProperties,
    bool reportEnds, RdKafka::RebalanceCb &rebalances,
    RdKafka::EventCb &events);
