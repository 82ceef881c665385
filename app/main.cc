// packet-consumer: joins a Kafka consumer group, decodes every message of one
// topic as an S22 packet, shows the first packet's header, counts packets,
// and on Ctrl-C commits its position and reports the packet rate.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <librdkafka/rdkafkacpp.h>

#include "ConsumerConfigurator.h"
#include "KafkaText.h"
#include "avro/Decoder.hh"
#include "avro/Exception.hh"
#include "avro/Stream.hh"
#include "schema/S22.hh"

namespace {

// Cleared by Ctrl-C; the consume loop reads it once per iteration.
std::atomic<bool> running{true};
static_assert(std::atomic<bool>::is_always_lock_free,
              "the run flag is written from a signal handler");

const int kPollTimeoutMs = 1000;
const int64_t kCountReportInterval = 5000;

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

// An error the client reports, with a poll result or as an event.
void printErrorNotification(RdKafka::ErrorCode err) {
  std::cout << "[+] Received error notification: " << RdKafka::err2str(err)
            << std::endl;
}

// Reports every rebalance, then takes or drops the partitions. librdkafka
// calls it inside consume(), on the main thread.
class RebalanceReporter : public RdKafka::RebalanceCb {
public:
  void
  rebalance_cb(RdKafka::KafkaConsumer *consumer, RdKafka::ErrorCode err,
               std::vector<RdKafka::TopicPartition *> &partitions) override {
    const bool cooperative = consumer->rebalance_protocol() == "COOPERATIVE";
    if (err == RdKafka::ERR__ASSIGN_PARTITIONS) {
      std::cout << "Got assigned: " << partitionList(partitions) << std::endl;
      if (cooperative) {
        report("assign", consumer->incremental_assign(partitions));
      } else {
        report("assign", consumer->assign(partitions));
      }
    } else if (err == RdKafka::ERR__REVOKE_PARTITIONS) {
      std::cout << "Got revoked: " << partitionList(partitions) << std::endl;
      if (cooperative) {
        report("unassign", consumer->incremental_unassign(partitions));
      } else {
        report("unassign", consumer->unassign());
      }
    } else {
      // The group could not be joined: drop everything, as librdkafka asks.
      std::cerr << "Rebalance failed: " << RdKafka::err2str(err) << std::endl;
      report("unassign", consumer->unassign());
    }
  }

private:
  static void report(const char *what, RdKafka::ErrorCode err) {
    if (err != RdKafka::ERR_NO_ERROR) {
      std::cerr << "Failed to " << what
                << " partitions: " << RdKafka::err2str(err) << std::endl;
    }
  }

  static void report(const char *what, RdKafka::Error *error) {
    if (error != nullptr) {
      std::cerr << "Failed to " << what << " partitions: " << error->str()
                << std::endl;
      delete error;
    }
  }
};

// "seconds.milliseconds" since the epoch, as librdkafka stamps its log lines.
std::string wallClockSeconds() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld",
                static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return text;
}

// The client's own events. An error (a broker unreachable, all brokers down)
// is a notification to the user, printed like the errors that come with a
// poll result; librdkafka serves these inside consume(), on the main thread.
// Log lines go to standard error as librdkafka writes them when nobody
// listens; they may come from librdkafka's own threads, so each is written
// whole in one call.
class ClientEventReporter : public RdKafka::EventCb {
public:
  void event_cb(RdKafka::Event &event) override {
    switch (event.type()) {
    case RdKafka::Event::EVENT_ERROR:
      printErrorNotification(event.err());
      break;
    case RdKafka::Event::EVENT_LOG: {
      std::string line = "%";
      line += std::to_string(event.severity());
      line += '|';
      line += wallClockSeconds();
      line += '|';
      line += event.fac();
      line += "| ";
      line += event.str();
      line += '\n';
      ssize_t written = write(STDERR_FILENO, line.data(), line.size());
      (void)written; // a log line that cannot be written is dropped
      break;
    }
    default:
      break;
    }
  }
};

// Closes the consumer (which leaves the group) before releasing it; a failed
// close is reported and does not change the exit status.
struct CloseAndDelete {
  void operator()(RdKafka::KafkaConsumer *consumer) const {
    const RdKafka::ErrorCode err = consumer->close();
    if (err != RdKafka::ERR_NO_ERROR) {
      std::cerr << "Failed to close consumer [" << consumer->name()
                << "]: " << RdKafka::err2str(err) << std::endl;
    }
    delete consumer;
  }
};

using ConsumerPtr = std::unique_ptr<RdKafka::KafkaConsumer, CloseAndDelete>;

bool setProperty(RdKafka::Conf &conf, const std::string &name,
                 const std::string &value) {
  std::string errstr;
  if (conf.set(name, value, errstr) != RdKafka::Conf::CONF_OK) {
    std::cerr << "Invalid Kafka client property " << name << "=\"" << value
              << "\": " << errstr << std::endl;
    return false;
  }
  return true;
}

// The five client properties, then the reporters. Automatic commits are off:
// the group's position moves only by the commit at shutdown.
std::unique_ptr<RdKafka::Conf>
clientConfiguration(std::map<std::string, std::string> &params,
                    RebalanceReporter &rebalances,
                    ClientEventReporter &events) {
  std::unique_ptr<RdKafka::Conf> conf(
      RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  const bool ok = setProperty(*conf, "metadata.broker.list",
                              params["kafkaIp"] + ":" + params["kafkaPort"]) &&
                  setProperty(*conf, "group.id", params["groupID"]) &&
                  setProperty(*conf, "auto.offset.reset", "earliest") &&
                  setProperty(*conf, "enable.auto.offset.store", "true") &&
                  setProperty(*conf, "enable.auto.commit", "false");
  if (!ok) {
    return nullptr;
  }
  std::string errstr;
  if (conf->set("rebalance_cb", &rebalances, errstr) !=
          RdKafka::Conf::CONF_OK ||
      conf->set("event_cb", &events, errstr) != RdKafka::Conf::CONF_OK) {
    std::cerr << "Cannot register the client's reporters: " << errstr
              << std::endl;
    return nullptr;
  }
  return conf;
}

// What the loop has seen so far.
struct PacketAccount {
  int64_t count = 0;
  bool first = true;
};

void printFirstPacket(const S22::S22 &packet) {
  std::cout << "Primo ricevuto" << std::endl;
  std::cout << "PACKET:"
            << "\n\tCRC Flag: " << packet.crcFlag
            << "\n\tSubType: " << packet.subType
            << "\n\tTelescopeID: " << packet.telescopeId
            << "\n\tSSC: " << packet.ssc << std::endl;
}

// One data message: counted first, then decoded as an S22 packet. A payload
// that does not decode is reported and the loop goes on.
void handlePacket(const RdKafka::Message &message, PacketAccount &account) {
  ++account.count;
  try {
    auto in = avro::memoryInputStream(
        static_cast<const uint8_t *>(message.payload()), message.len());
    auto decoder = avro::binaryDecoder();
    decoder->init(*in);
    S22::S22 packet;
    avro::decode(*decoder, packet);
    if (account.first) {
      printFirstPacket(packet);
      account.first = false;
    }
  } catch (const avro::Exception &e) {
    std::cout << "[+] Cannot decode packet " << messagePosition(message) << ": "
              << e.what() << std::endl;
  }
  if (account.count % kCountReportInterval == 0) {
    std::cout << "Tot Packets : " << account.count << std::endl;
  }
}

// One poll and the handling of what it returned. The holder keeps the
// latest message, or nothing after a poll that timed out.
void pollOnce(RdKafka::KafkaConsumer &consumer,
              std::unique_ptr<RdKafka::Message> &holder,
              PacketAccount &account) {
  holder.reset(consumer.consume(kPollTimeoutMs));
  switch (holder->err()) {
  case RdKafka::ERR_NO_ERROR:
    handlePacket(*holder, account);
    break;
  case RdKafka::ERR__TIMED_OUT:
    holder.reset();
    std::cout << "NO MESSAGE" << std::endl;
    break;
  case RdKafka::ERR__PARTITION_EOF:
    std::cout << "EOF" << std::endl;
    break;
  default:
    printErrorNotification(holder->err());
    break;
  }
}

// Commits the position after the last polled message, if that was a data
// message: librdkafka refuses to commit an error notification, and an empty
// poll leaves nothing to commit. False when the commit failed.
bool commitLast(RdKafka::KafkaConsumer &consumer,
                const std::unique_ptr<RdKafka::Message> &holder) {
  if (!holder || holder->err() != RdKafka::ERR_NO_ERROR) {
    return true;
  }
  const RdKafka::ErrorCode err = consumer.commitSync(holder.get());
  if (err != RdKafka::ERR_NO_ERROR) {
    std::cerr << "Failed to commit " << messagePosition(*holder) << ": "
              << RdKafka::err2str(err) << std::endl;
    return false;
  }
  return true;
}

void printReport(std::chrono::steady_clock::time_point start,
                 const PacketAccount &account) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start)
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
  std::cout << configurator.toString() << std::endl;

  if (!installSigintHandler()) {
    std::cerr << "Cannot install the SIGINT handler" << std::endl;
    return 1;
  }

  RebalanceReporter rebalances;
  ClientEventReporter events;
  std::unique_ptr<RdKafka::Conf> conf =
      clientConfiguration(configurator.params, rebalances, events);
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

  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<RdKafka::Message> holder;
  PacketAccount account;
  while (running.load()) {
    pollOnce(*consumer, holder, account);
  }

  const bool committed = commitLast(*consumer, holder);
  printReport(start, account);
  return committed ? 0 : 1;
}
