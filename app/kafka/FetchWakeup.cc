#include "kafka/FetchWakeup.h"

#include <exception>
#include <string>

#include "kafka/ClientHandles.h"

namespace {

// librdkafka's defaults, for a limit its configuration does not show.
const size_t kDefaultMaxMessages = 100000;
const size_t kDefaultMaxKilobytes = 65536;

// The value of an integer property of the client's configuration, or
// `fallback` where it cannot be read.
size_t configuredCount(rd_kafka_t *rk, const char *name, size_t fallback) {
  char value[64];
  size_t size = sizeof value;
  // Copies the value as text; fails for an unknown name or a short buffer.
  if (rd_kafka_conf_get(rd_kafka_conf(rk), name, value, &size) !=
      RD_KAFKA_CONF_OK) {
    return fallback;
  }
  try {
    return static_cast<size_t>(std::stoull(value));
  } catch (const std::exception &) {
    return fallback;
  }
}

} // namespace

QueueFillWatch::QueueFillWatch(size_t maxMessages, size_t maxBytes)
    : maxMessages_(maxMessages), maxBytes_(maxBytes) {}

bool QueueFillWatch::wakeDue(size_t left, size_t taken, size_t takenBytes) {
  if (taken == 0) {
    return false;
  }
  const double meanBytes = static_cast<double>(takenBytes) / taken;
  const double before = static_cast<double>(left + taken);
  if (before >= 0.9 * maxMessages_ || before * meanBytes >= 0.9 * maxBytes_) {
    nearFull_ = true;
  }
  // One batch may take a short queue whole.
  if (nearFull_ && left <= 0.5 * maxMessages_ &&
      left * meanBytes <= 0.5 * maxBytes_) {
    nearFull_ = false;
    return true;
  }
  return false;
}

FetchWakeup::FetchWakeup(rd_kafka_t *rk)
    : rk_(rk),
      watch_(configuredCount(rk, "queued.min.messages", kDefaultMaxMessages),
             configuredCount(rk, "queued.max.messages.kbytes",
                             kDefaultMaxKilobytes) *
                 1024) {}

void FetchWakeup::noteTaken(size_t left, size_t taken, size_t takenBytes) {
  if (watch_.wakeDue(left, taken, takenBytes)) {
    wake();
  }
}

// Best effort: where it fails, the client fetches again on its own within
// a second, as it would without it.
void FetchWakeup::wake() {
  rd_kafka_topic_partition_list_t *assigned = nullptr;
  // The current assignment, as a new list the caller destroys.
  if (rd_kafka_assignment(rk_, &assigned) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return;
  }
  const PartitionListPtr partitions(assigned);
  for (int i = 0; i < partitions->cnt; ++i) {
    partitions->elems[i].offset = RD_KAFKA_OFFSET_END; // the latest offset
  }
  // Sends one request to each leader of the partitions, known from the
  // metadata the client holds; with no time to wait it returns
  // RD_KAFKA_RESP_ERR__TIMED_OUT as soon as they are sent, and the answers
  // are dropped when they come.
  rd_kafka_offsets_for_times(rk_, partitions.get(), 0);
}
