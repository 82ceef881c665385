// The client's own events: its errors become error notifications on
// standard output and are tallied for the run's report; its log lines go to
// standard error as librdkafka itself writes them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafkacpp.h>

// "[+] Received error notification: " and the client's text for `err`.
void printErrorNotification(rd_kafka_resp_err_t err);

class ErrorTally;

// An error the client reported on the main thread, outside any message: its
// notification line, and its place in `errors`.
void notifyError(ErrorTally &errors, rd_kafka_resp_err_t err,
                 const std::string &reason);

// Whether an error cannot clear by itself: the cluster refused who we are
// or what we asked for, or the topic does not exist.
bool isLastingError(rd_kafka_resp_err_t err);

// Every error notification of the run, from the client's callbacks (main
// thread) and from messages (taken on the main thread); and the client's
// whole text of the first lasting one.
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

// librdkafka calls it for its errors inside the consume calls, on the main
// thread, and for its log lines on its own threads.
class ClientEvents : public RdKafka::EventCb {
public:
  explicit ClientEvents(ErrorTally &errors) : errors_(errors) {}

  // The client's name, for its log lines, once the handle exists.
  void setClientName(const std::string &name);

  void event_cb(RdKafka::Event &event) override;

private:
  ErrorTally &errors_;
  std::mutex nameMutex_;
  std::string name_;
};
