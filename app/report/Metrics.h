// --metrics ADDRESS:PORT: the run's figures in the Prometheus text format at
// http://ADDRESS:PORT/metrics while the program runs, written by
// prometheus-cpp's TextSerializer and served by an HttpServer of the
// program's own (one thread, no client can hold up another). Each scrape
// takes a snapshot of the figures: nothing is counted for the metrics
// alone. doc/metrics.md lists every metric.
#pragma once

#include <memory>
#include <string>

#include <librdkafka/rdkafka.h>

#include "report/RunView.h"

class FiguresCollector;
class HttpServer;

class MetricsServer {
public:
  // At most this many sources get series of their own; beyond, the
  // sequence metrics are the totals alone.
  static constexpr size_t kMaxSourceSeries = 256;
  // At most this many error texts get a series of their own; the others
  // are counted under reason="other".
  static constexpr size_t kMaxReasonSeries = 20;

  // Serving from now on, from `figures`, with the TLS and users of the web
  // configuration `config` (none when empty, WebConfig.h); null, with
  // `problem` set, when `address` (HOST:PORT, checked by the command line)
  // cannot be served or `config` cannot be used.
  static std::unique_ptr<MetricsServer>
  start(const std::string &address, const std::string &config,
        const RunView &figures, const std::string &topic, std::string &problem);
  // The client reading `topic`, once it exists, for the lag (none before);
  // null before the client goes, which returns once no scrape uses it.
  void watch(rd_kafka_t *rk);
  ~MetricsServer();
  MetricsServer(const MetricsServer &) = delete;
  MetricsServer &operator=(const MetricsServer &) = delete;

private:
  MetricsServer() = default;

  std::shared_ptr<FiguresCollector> collector_;
  std::unique_ptr<HttpServer> http_;
};

// While it lives, `server` (if any) reads the lag from `rk`; declared after
// the client's handle, it stops before the handle goes.
class MetricsWatch {
public:
  MetricsWatch(MetricsServer *server, rd_kafka_t *rk) : server_(server) {
    if (server_ != nullptr) {
      server_->watch(rk);
    }
  }
  ~MetricsWatch() {
    if (server_ != nullptr) {
      server_->watch(nullptr);
    }
  }
  MetricsWatch(const MetricsWatch &) = delete;
  MetricsWatch &operator=(const MetricsWatch &) = delete;

private:
  MetricsServer *server_;
};
