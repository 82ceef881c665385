/*
 * Decides when a run ends by itself and how long the loop may wait until then. The constructor
 * turns the options' seconds into fixed points on the steady clock; reached() tests the conditions
 * in order of precedence and gives the first reason that holds. waitMs() keeps a wait from
 * outlasting the duration, and askCluster() can refine a reason about missing partitions
 * afterwards.
 */
#include "run/StopConditions.h"

#include <algorithm>
#include <sstream>
#include <utility>

namespace {

StopConditions::Clock::time_point after(StopConditions::Clock::time_point start,
                                        double seconds) {
  return start + std::chrono::duration_cast<StopConditions::Clock::duration>(
                     std::chrono::duration<double>(seconds));
}

} // namespace

StopConditions::StopConditions(const RunOptions &options,
                               Clock::time_point start, std::string topic,
                               std::string group)
    : options_(options), topic_(std::move(topic)), group_(std::move(group)),
      connectDeadline_(after(start, options.connectTimeoutSeconds)) {
  if (options.durationSeconds) {
    deadline_ = after(start, *options.durationSeconds);
  }
}

std::optional<StopConditions::Reason>
StopConditions::reached(const PartitionPositions &positions,
                        const ErrorTally &errors) const {
  if (!options_.stopsByItself()) {
    return std::nullopt;
  }
  // Failures are tested first, so that a run that also met its count or duration is still reported
  // as failed.
  if (const auto lasting = errors.lasting()) {
    return Reason{"error", *lasting, true};
  }
  const auto now = Clock::now();
  // With a connect timeout of 30 s and a duration of 5 s, a run without partitions fails at 5 s
  // and the text names 5; tested after the duration, it would end as a success.
  if (positions.partitions().empty() &&
      (now >= connectDeadline_ || (deadline_ && now >= *deadline_))) {
    std::ostringstream text;
    text << "no partition assigned of topic \"" << topic_ << "\" to group \""
         << group_ << "\" within "
         << std::min(options_.connectTimeoutSeconds,
                     options_.durationSeconds.value_or(
                         options_.connectTimeoutSeconds))
         << " s";
    return Reason{"no-partition", text.str(), true};
  }
  if (options_.count && counted_ >= *options_.count) {
    return Reason{"count", std::to_string(*options_.count) +
                               (*options_.count == 1 ? " packet" : " packets")};
  }
  if (options_.exitAtEnd && positions.allAtEnd()) {
    return Reason{"end-of-topic", "end of topic"};
  }
  if (deadline_ && now >= *deadline_) {
    std::ostringstream text;
    text << *options_.durationSeconds << " s";
    return Reason{"duration", text.str()};
  }
  return std::nullopt;
}

int StopConditions::waitMs(int longest) const {
  if (!deadline_) {
    return longest;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        *deadline_ - Clock::now())
                        .count();
  // With 250.7 ms left and a longest wait of 1000 the result is 250; past the deadline it is 0.
  // The longest wait must not be negative, as clamp() needs ordered bounds.
  return static_cast<int>(std::clamp<long long>(left, 0, longest));
}

void StopConditions::askCluster(rd_kafka_t *rk, Reason &reason,
                                std::chrono::milliseconds timeout) {
  // Blocks up to `timeout` for any broker's answer; a broker that answers
  // means the cluster is there and the group gave this member nothing.
  const rd_kafka_metadata_t *metadata = nullptr;
  const rd_kafka_resp_err_t err = rd_kafka_metadata(
      rk, 0, nullptr, &metadata, static_cast<int>(timeout.count()));
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    // librdkafka hands the metadata over only on success, and the caller has to free it.
    rd_kafka_metadata_destroy(metadata);
    return;
  }
  reason.kind = "no-broker";
  reason.text = "no broker reachable (" + std::string(rd_kafka_err2str(err)) +
                "); " + reason.text;
}
