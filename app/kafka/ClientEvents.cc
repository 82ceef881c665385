/*
 * Turns the client's callbacks into console lines, and its errors into tally entries as well. The
 * client's name is the state shared between threads, so it is written and read under a mutex.
 */
#include "kafka/ClientEvents.h"

#include <chrono>
#include <cstdio>

#include "process/ConsoleLines.h"

void printErrorNotification(rd_kafka_resp_err_t err) {
  printLines(std::string("[+] Received error notification: ") +
             rd_kafka_err2str(err));
}

void notifyError(ErrorTally &errors, rd_kafka_resp_err_t err,
                 const std::string &reason) {
  printErrorNotification(err);
  errors.note(err, reason);
}

void ClientEvents::setClientName(const std::string &name) {
  std::lock_guard<std::mutex> lock(nameMutex_);
  name_ = name;
}

void ClientEvents::event_cb(RdKafka::Event &event) {
  switch (event.type()) {
  case RdKafka::Event::EVENT_ERROR:
    // The C++ error codes have the same numbers as the C ones, so the cast keeps the meaning.
    notifyError(errors_, static_cast<rd_kafka_resp_err_t>(event.err()),
                event.str());
    break;
  case RdKafka::Event::EVENT_LOG: {
    // As librdkafka's own logger writes it:
    // %LEVEL|SECONDS.MILLIS|FAC|NAME| TEXT
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    char stamp[32];
    // The milliseconds are padded to three digits: 5007 gives 5.007, not 5.7.
    std::snprintf(stamp, sizeof stamp, "%lld.%03lld",
                  static_cast<long long>(now / 1000),
                  static_cast<long long>(now % 1000));
    std::string name;
    {
      // The name is copied so that the lock is released before the line is built and printed.
      std::lock_guard<std::mutex> lock(nameMutex_);
      name = name_;
    }
    std::string line = "%";
    line += std::to_string(event.severity());
    line += '|';
    line += stamp;
    line += '|';
    line += event.fac();
    line += '|';
    line += name;
    line += "| ";
    line += event.str();
    printErrorLine(line);
    break;
  }
  // Other kinds of event, such as statistics, are dropped.
  default:
    break;
  }
}
