// The client's ceiling: a group consumer on the same librdkafka with the
// same five client properties as packet-consumer, taking messages in
// batches of up to 1,000 and doing nothing with them. Prints "done N S" on
// standard output once N data messages have arrived, S the seconds from the
// first batch that held one to the last, then leaves the group.
//
//   raw-consumer BROKERS TOPIC GROUP N [THREADS MICROSECONDS]
//
// With THREADS and MICROSECONDS, each message is handed instead to one of
// THREADS threads (partition p's to thread p modulo THREADS, in order),
// which keeps it for MICROSECONDS of arithmetic, reading nothing of it, and
// then releases it: the client's ceiling for a consumer that works on its
// messages on other threads for that long, as packet-consumer's decoding
// threads do. N counts the messages taken, as without them; S then ends
// once the threads have released the last of them.
//
// N = 0 reads as a member of a group does until every partition assigned
// to it is at its end: the positions reached are committed when partitions
// are revoked (a member that joins later starts where this one stopped),
// and the line is "done N S FIRST LAST", N the messages taken, FIRST and
// LAST the wall-clock times (Unix seconds) of the first and the last.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <librdkafka/rdkafka.h>

namespace {

struct HandleRelease {
  void operator()(rd_kafka_t *rk) const {
    rd_kafka_consumer_close(rk);
    rd_kafka_destroy(rk);
  }
};

bool set(rd_kafka_conf_t *conf, const char *name, const char *value) {
  char errstr[512];
  if (rd_kafka_conf_set(conf, name, value, errstr, sizeof errstr) !=
      RD_KAFKA_CONF_OK) {
    std::fprintf(stderr, "raw-consumer: %s=%s: %s\n", name, value, errstr);
    return false;
  }
  return true;
}

// A thread that keeps each message handed to it for a while of arithmetic,
// then releases it.
class BusyThread {
public:
  explicit BusyThread(std::chrono::microseconds busy)
      : busy_(busy), thread_([this] { run(); }) {}
  BusyThread(const BusyThread &) = delete;
  BusyThread &operator=(const BusyThread &) = delete;
  // Returns once every message handed has been released.
  ~BusyThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }

  // Queues the messages of `part`, and leaves it empty.
  void hand(std::vector<rd_kafka_message_t *> &part) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.insert(messages_.end(), part.begin(), part.end());
    }
    part.clear();
    changed_.notify_one();
  }

private:
  void run() {
    while (true) {
      std::deque<rd_kafka_message_t *> taken;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !messages_.empty() || closing_; });
        if (messages_.empty()) {
          return;
        }
        taken.swap(messages_);
      }
      for (rd_kafka_message_t *message : taken) {
        const auto until = std::chrono::steady_clock::now() + busy_;
        volatile uint64_t x = 1;
        while (std::chrono::steady_clock::now() < until) {
          for (int i = 0; i < 64; ++i) {
            x = x * 6364136223846793005u + 1;
          }
        }
        rd_kafka_message_destroy(message);
      }
    }
  }

  const std::chrono::microseconds busy_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<rd_kafka_message_t *> messages_;
  bool closing_ = false;
  std::thread thread_;
};

// With N = 0: how long a batch call waits for more messages.
constexpr int kLastBatchWaitMs = 5;

// With N = 0: which partitions are held, and which of them are at their
// end with nothing after it.
struct Holding {
  int assigned = 0;
  std::set<int32_t> atEnd;

  bool allAtEnd() const {
    return assigned > 0 && static_cast<int>(atEnd.size()) == assigned;
  }
};

// Takes what the group assigns; before giving partitions up, commits the
// positions reached there (synchronously: the next member starts after
// them).
void followRebalance(rd_kafka_t *rk, rd_kafka_resp_err_t err,
                     rd_kafka_topic_partition_list_t *partitions,
                     void *opaque) {
  Holding &holding = *static_cast<Holding *>(opaque);
  holding.atEnd.clear();
  if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
    holding.assigned = partitions->cnt;
    rd_kafka_assign(rk, partitions);
    return;
  }
  const rd_kafka_resp_err_t committed = rd_kafka_commit(rk, nullptr, 0);
  if (committed != RD_KAFKA_RESP_ERR_NO_ERROR &&
      committed != RD_KAFKA_RESP_ERR__NO_OFFSET) {
    std::fprintf(stderr, "raw-consumer: commit at a revocation: %s\n",
                 rd_kafka_err2str(committed));
  }
  holding.assigned = 0;
  rd_kafka_assign(rk, nullptr);
}

double unixSeconds(std::chrono::system_clock::time_point when) {
  return std::chrono::duration<double>(when.time_since_epoch()).count();
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 5 && argc != 7) {
    std::fprintf(stderr, "usage: raw-consumer BROKERS TOPIC GROUP N [THREADS "
                         "MICROSECONDS]\n");
    return 2;
  }
  const long wanted = std::atol(argv[4]);
  const int threads = argc == 7 ? std::atoi(argv[5]) : 0;
  const long busyMicros = argc == 7 ? std::atol(argv[6]) : 0;
  if (argc == 7 && (threads < 1 || busyMicros < 0)) {
    std::fprintf(stderr, "raw-consumer: THREADS must be 1 or more and "
                         "MICROSECONDS 0 or more\n");
    return 2;
  }
  rd_kafka_conf_t *conf = rd_kafka_conf_new();
  if (!set(conf, "metadata.broker.list", argv[1]) ||
      !set(conf, "group.id", argv[3]) ||
      !set(conf, "auto.offset.reset", "earliest") ||
      !set(conf, "enable.auto.offset.store", "true") ||
      !set(conf, "enable.auto.commit", "false")) {
    return 1;
  }
  const bool toTheEnd = wanted == 0;
  Holding holding;
  if (toTheEnd) {
    if (!set(conf, "enable.partition.eof", "true")) {
      return 1;
    }
    rd_kafka_conf_set_rebalance_cb(conf, followRebalance);
    rd_kafka_conf_set_opaque(conf, &holding);
  }
  char errstr[512];
  // rd_kafka_new() takes the configuration over when it succeeds.
  std::unique_ptr<rd_kafka_t, HandleRelease> rk(
      rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr));
  if (!rk) {
    std::fprintf(stderr, "raw-consumer: %s\n", errstr);
    return 1;
  }
  rd_kafka_poll_set_consumer(rk.get());
  rd_kafka_topic_partition_list_t *topics =
      rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(topics, argv[2], RD_KAFKA_PARTITION_UA);
  const rd_kafka_resp_err_t err = rd_kafka_subscribe(rk.get(), topics);
  rd_kafka_topic_partition_list_destroy(topics);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    std::fprintf(stderr, "raw-consumer: subscribe: %s\n",
                 rd_kafka_err2str(err));
    return 1;
  }
  rd_kafka_queue_t *queue = rd_kafka_queue_get_consumer(rk.get());
  rd_kafka_message_t *batch[1000];
  long count = 0;
  std::chrono::steady_clock::time_point first;
  std::chrono::system_clock::time_point firstWall, lastWall;
  std::vector<std::unique_ptr<BusyThread>> busy;
  for (int t = 0; t < threads; ++t) {
    busy.push_back(
        std::make_unique<BusyThread>(std::chrono::microseconds(busyMicros)));
  }
  // A batch's messages for each busy thread, handed once a batch.
  std::vector<std::vector<rd_kafka_message_t *>> parts(busy.size());
  while (toTheEnd ? !holding.allAtEnd() : count < wanted) {
    // A batch call returns once it holds 1,000 messages or its wait is
    // over: to the end of the partitions, the last messages would wait the
    // whole of it, and so the time of the last one with them.
    const ssize_t n = rd_kafka_consume_batch_queue(
        queue, toTheEnd ? kLastBatchWaitMs : 1000, batch, 1000);
    const long before = count;
    for (ssize_t i = 0; i < n; ++i) {
      const bool data = batch[i]->err == RD_KAFKA_RESP_ERR_NO_ERROR;
      count += data;
      if (batch[i]->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
        holding.atEnd.insert(batch[i]->partition);
      } else if (data) {
        holding.atEnd.erase(batch[i]->partition);
      }
      if (busy.empty()) {
        rd_kafka_message_destroy(batch[i]);
      } else {
        const size_t p = batch[i]->partition < 0
                             ? 0
                             : static_cast<size_t>(batch[i]->partition);
        parts[p % parts.size()].push_back(batch[i]);
      }
    }
    for (size_t t = 0; t < parts.size(); ++t) {
      if (!parts[t].empty()) {
        busy[t]->hand(parts[t]);
      }
    }
    if (before == 0 && count > 0) {
      first = std::chrono::steady_clock::now();
      firstWall = std::chrono::system_clock::now();
    }
    if (count > before) {
      lastWall = std::chrono::system_clock::now();
    }
  }
  busy.clear(); // every message released
  if (toTheEnd) {
    std::printf("done %ld %.6f %.6f %.6f\n", count,
                unixSeconds(lastWall) - unixSeconds(firstWall),
                unixSeconds(firstWall), unixSeconds(lastWall));
    std::fflush(stdout);
    rd_kafka_queue_destroy(queue);
    return 0;
  }
  const std::chrono::duration<double> seconds =
      std::chrono::steady_clock::now() - first;
  std::printf("done %ld %.6f\n", count, seconds.count());
  std::fflush(stdout);
  rd_kafka_queue_destroy(queue);
  return 0;
}
