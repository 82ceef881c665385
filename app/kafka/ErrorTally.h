// Every error notification of the run, and which errors cannot clear by
// themselves.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <librdkafka/rdkafka.h>

// Whether an error cannot clear by itself: the cluster refused who we are
// or what we asked for, or the topic does not exist.
bool isLastingError(rd_kafka_resp_err_t err);

// Every error notification of the run, from the client's callbacks (main
// thread) and from messages (taken on the main thread); and the client's
// whole text of the first lasting one. Read from any thread.
class ErrorTally {
public:
  // One notification; `reason` is the client's whole text for it.
  void note(rd_kafka_resp_err_t err, const std::string &reason);

  int64_t count() const;
  // Each distinct notification text, with how many times it came.
  std::map<std::string, int64_t> byText() const;
  std::optional<std::string> lasting() const;

private:
  mutable std::mutex mutex_;
  int64_t count_ = 0;
  std::map<std::string, int64_t> byText_;
  std::optional<std::string> lasting_;
};
