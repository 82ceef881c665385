// packet-consumer: joins a Kafka consumer group, decodes every message of one
// topic as an S22 packet, shows the first packet's header, counts packets,
// and on Ctrl-C commits its position and reports the packet rate.

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <string>

#include <unistd.h>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafkacpp.h>

#include "BatchLoop.h"
#include "ClientProperties.h"
#include "CommitAndShutdown.h"
#include "ConsumerConfigurator.h"
#include "RebalanceReporter.h"

namespace {

// Cleared by Ctrl-C; the consume loop reads it once per batch.
std::atomic<bool> running{true};
static_assert(std::atomic<bool>::is_always_lock_free,
              "the run flag is written from a signal handler");

// Runs asynchronously on the main thread: only the flag and one write(2) of
// the whole line, which bypasses (and cannot block on) std::cout's buffer.
extern "C" void onSigint(int) {
  running.store(false);
  static const char line[] = "Terminated by CTRL-C \n";
  ssize_t written = write(STDOUT_FILENO, line, sizeof line - 1);
  (void)written; // nothing more can be done about a failed write here
}

// SA_RESTART: a Ctrl-C that lands in a blocked write to standard output
// resumes the write instead of failing the stream.
bool installSigintHandler() {
  struct sigaction action {};
  action.sa_handler = onSigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(SIGINT, &action, nullptr) == 0;
}

// The client's own errors, served inside the consume calls on the main
// thread: notifications to the user, like the errors that come with
// messages.
extern "C" void onClientError(rd_kafka_t *, int err, const char *, void *) {
  printErrorNotification(static_cast<rd_kafka_resp_err_t>(err));
}

// Leaves the group, within its bound, before the handle is released, also
// within its bound. When the close did not finish the handle is left to the
// end of the process: destroying it would wait for the cluster.
struct CloseAndDelete {
  void operator()(RdKafka::KafkaConsumer *consumer) const {
    if (closeWithin(consumer->c_ptr(), kCloseTimeout)) {
      releaseWithin(consumer, kReleaseTimeout);
    }
  }
};

using ConsumerPtr = std::unique_ptr<RdKafka::KafkaConsumer, CloseAndDelete>;

void printReport(Clock::time_point start, const PacketAccount &account) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          Clock::now() - start)
                          .count();
  const double elapsed = static_cast<double>(micros) / 1000000;
  std::cout << "Elapsed time in seconds: " << elapsed << " s" << std::endl;
  std::cout << "Tot Packets : " << account.count << std::endl;
  std::cout << "Packets to second : "
            << static_cast<double>(account.count) / elapsed << std::endl;
}

} // namespace

int main(int argc, char **argv) {
  ConsumerConfigurator configurator(argc, argv);
  std::cout << "Starting cosumer with params: " << std::endl;
  std::cout << configurator.bannerText() << std::endl;

  if (!installSigintHandler()) {
    std::cerr << "Cannot install the SIGINT handler" << std::endl;
    return 1;
  }

  RebalanceReporter rebalances;
  std::unique_ptr<RdKafka::Conf> conf =
      clientConfiguration(configurator.params, configurator.clientProperties,
                          rebalances, onClientError);
  if (!conf) {
    return 1;
  }

  // create() copies the configuration; the consumer joins the group on
  // subscribe and starts fetching in the background.
  std::string errstr;
  ConsumerPtr consumer(RdKafka::KafkaConsumer::create(conf.get(), errstr));
  if (!consumer) {
    std::cerr << "Failed to create consumer handle: " << errstr << std::endl;
    return 1;
  }

  const std::string topic = configurator.params["topic"];
  const RdKafka::ErrorCode err = consumer->subscribe({topic});
  if (err != RdKafka::ERR_NO_ERROR) {
    std::cerr << "Failed to subscribe to topic \"" << topic
              << "\": " << RdKafka::err2str(err) << std::endl;
    return 1;
  }
  std::cout << "Consuming messages from topic " << topic << std::endl;
  std::cout << "running..." << std::endl;

  const auto start = Clock::now();
  PacketAccount account;
  consumeUntilStopped(consumer->c_ptr(), running, account);

  // Every partition this member read from, at the offset after the last
  // message it received there, whatever the last poll returned.
  rd_kafka_t *rk = consumer->c_ptr();
  const bool committed =
      commitUntil(rk, *assignedPositions(rk), Clock::now() + kCommitTimeout);
  printReport(start, account);
  return committed ? 0 : 1;
}
