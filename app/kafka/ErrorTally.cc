/*
 * Tallies error notifications behind one mutex, and the getters return copies taken under it. Each
 * getter locks separately, so count() and byText() called in turn can differ by a notification
 * that came between them.
 */
#include "kafka/ErrorTally.h"

bool isLastingError(rd_kafka_resp_err_t err) {
  switch (err) {
  case RD_KAFKA_RESP_ERR__AUTHENTICATION:
  case RD_KAFKA_RESP_ERR__FATAL:
  case RD_KAFKA_RESP_ERR__UNKNOWN_TOPIC:
  case RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART:
  case RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED:
  case RD_KAFKA_RESP_ERR_GROUP_AUTHORIZATION_FAILED:
  case RD_KAFKA_RESP_ERR_CLUSTER_AUTHORIZATION_FAILED:
  case RD_KAFKA_RESP_ERR_SASL_AUTHENTICATION_FAILED:
    return true;
  default:
    return false;
  }
}

void ErrorTally::note(rd_kafka_resp_err_t err, const std::string &reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++count_;
  // Keyed by the code's general text, not by `reason`, so errors differing only in detail share an
  // entry.
  ++byText_[rd_kafka_err2str(err)];
  if (!lasting_ && isLastingError(err)) {
    lasting_ = reason;
  }
}

int64_t ErrorTally::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

std::map<std::string, int64_t> ErrorTally::byText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return byText_;
}

std::optional<std::string> ErrorTally::lasting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lasting_;
}
