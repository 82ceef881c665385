// The client's ceiling: a group consumer on the same librdkafka with the
// same five client properties as packet-consumer, taking messages in
// batches of up to 1,000 and doing nothing with them. Prints "done N S" on
// standard output once N data messages have arrived, S the seconds from the
// first batch that held one to the last, then leaves the group.
//
//   raw-consumer BROKERS TOPIC GROUP N

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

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

} // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: raw-consumer BROKERS TOPIC GROUP N\n");
    return 2;
  }
  const long wanted = std::atol(argv[4]);
  rd_kafka_conf_t *conf = rd_kafka_conf_new();
  if (!set(conf, "metadata.broker.list", argv[1]) ||
      !set(conf, "group.id", argv[3]) ||
      !set(conf, "auto.offset.reset", "earliest") ||
      !set(conf, "enable.auto.offset.store", "true") ||
      !set(conf, "enable.auto.commit", "false")) {
    return 1;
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
  while (count < wanted) {
    const ssize_t n = rd_kafka_consume_batch_queue(queue, 1000, batch, 1000);
    const long before = count;
    for (ssize_t i = 0; i < n; ++i) {
      count += batch[i]->err == RD_KAFKA_RESP_ERR_NO_ERROR;
      rd_kafka_message_destroy(batch[i]);
    }
    if (before == 0 && count > 0) {
      first = std::chrono::steady_clock::now();
    }
  }
  const std::chrono::duration<double> seconds =
      std::chrono::steady_clock::now() - first;
  std::printf("done %ld %.6f\n", count, seconds.count());
  std::fflush(stdout);
  rd_kafka_queue_destroy(queue);
  return 0;
}
