// The client's own events: its errors become error notifications on
// standard output and are tallied in the run's ErrorTally; its log lines go to
// standard error as librdkafka itself writes them.
#pragma once

#include <mutex>
#include <string>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafkacpp.h>

#include "kafka/ErrorTally.h"

// "[+] Received error notification: " and the client's text for `err`.
void printErrorNotification(rd_kafka_resp_err_t err);

// An error the client reported on the main thread, outside any message: its
// notification line, and its place in `errors`.
void notifyError(ErrorTally &errors, rd_kafka_resp_err_t err,
                 const std::string &reason);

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
