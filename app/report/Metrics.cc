/*
 * Turns the run's figures into Prometheus metric families and serves them over HTTP, next to a
 * status page and its JSON. For each scrape the collector takes one snapshot and derives all the
 * run's families from it; only the partitions' end offsets are asked of the Kafka client, under a
 * mutex, and the process metrics are read apart. The start function settles the web configuration
 * first, then builds the collector and gives the HTTP server handlers that share ownership of it.
 * The client is handed over later and must be withdrawn with a null pointer before it is
 * destroyed, while the run's view must outlive the server.
 */
#include "report/Metrics.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include "kafka/EndOffsets.h"
#include "report/HttpServer.h"
#include "report/ProcessMetrics.h"
#include "report/StatusPage.h"
#include "report/WebConfig.h"

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

namespace {

// family() puts this before every name it is given, so "lag_messages" is exposed as
// packet_consumer_lag_messages. The process metrics are built elsewhere and go without it.
const char kPrefix[] = "packet_consumer_";

// The age histogram's upper bounds, in seconds: 1 ms to an hour.
const double kAgeBounds[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                             0.25,  0.5,    1,     2.5,  5,     10,   30,
                             60,    300,    600,   1800, 3600};

// The family comes back without series, for the caller to add. Its type covers all of them, so
// value() has to be called with the same type.
MetricFamily family(const std::string &name, const std::string &help,
                    MetricType type) {
  MetricFamily one;
  one.name = kPrefix + name;
  one.help = help;
  one.type = type;
  return one;
}

// The type chooses which member of the metric is filled, and the serializer reads the one that
// matches the family's type: a gauge's value put into a counter family would come out as 0.
// Anything but Counter lands in the gauge, so histograms are built by ageHistogram() instead.
ClientMetric value(double number, MetricType type,
                   std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric one;
  one.label = std::move(labels);
  if (type == MetricType::Counter) {
    one.counter.value = number;
  } else {
    one.gauge.value = number;
  }
  return one;
}

// For a figure without labels. The series is there even when the number is 0, so a query finds it
// before the first event.
MetricFamily single(const std::string &name, const std::string &help,
                    MetricType type, double number) {
  MetricFamily one = family(name, help, type);
  one.metric.push_back(value(number, type));
  return one;
}

// The ages in Prometheus's cumulative buckets; each of the histogram's
// buckets (at most 1/16 of its age wide) falls under the bounds at or above
// its middle.
ClientMetric ageHistogram(const AgeHistogram &ages) {
  ClientMetric one;
  // Counts every age, those above the last bound included. TextSerializer writes this number as
  // the +Inf bucket, which is why kAgeBounds needs no infinite bound.
  one.histogram.sample_count = static_cast<uint64_t>(ages.count());
  one.histogram.sample_sum = static_cast<double>(ages.sumMs()) / 1000;
  std::vector<uint64_t> under(std::size(kAgeBounds), 0);
  ages.forEachBucket([&](double middleMs, int64_t count) {
    for (size_t i = 0; i < std::size(kAgeBounds); ++i) {
      // The first bound that fits takes the count, and the break keeps it out of the higher ones,
      // which the running sum below adds up. A middle of 30 ms is 0.03 s: it passes 0.025 and
      // lands under 0.05. A middle above 3600 s finds no bound and shows in sample_count alone.
      if (middleMs / 1000 <= kAgeBounds[i]) {
        under[i] += static_cast<uint64_t>(count);
        break;
      }
    }
  });
  // Each Prometheus bucket includes those below it: counts of 2, 0 and 3 under the first three
  // bounds go out as 2, 2 and 5.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < std::size(kAgeBounds); ++i) {
    cumulative += under[i];
    one.histogram.bucket.push_back({cumulative, kAgeBounds[i]});
  }
  return one;
}

} // namespace

// What a scrape reads: a snapshot of the run's figures, as metric families.
class FiguresCollector : public prometheus::Collectable {
public:
  FiguresCollector(const RunView &figures, std::string topic)
      : figures_(figures), topic_(std::move(topic)) {}

  // Null means no client. From then on endOf() gives -1, so the end offset and lag series drop out
  // of the scrapes while all the other figures go on.
  void watch(rd_kafka_t *rk) {
    std::lock_guard<std::mutex> lock(rkMutex_);
    rk_ = rk;
  }

  ReportSnapshot snapshot() const { return figures_.snapshot(); }
  const std::string &topic() const { return topic_; }

  std::vector<MetricFamily> Collect() const override {
    const ReportSnapshot now = figures_.snapshot();
    std::vector<MetricFamily> all;
    addPartitions(now, all);
    addRun(now, all);
    addErrors(now, all);
    // The sequence and group figures are optional. Without them their families are left out
    // altogether, so a missing check cannot be mistaken for one that found 0.
    if (now.sequence) {
      addSequence(*now.sequence, all);
    }
    if (now.group) {
      addGroup(*now.group, all);
    }
    MetricFamily build =
        family("build_info", "The program's version, as a label; always 1",
               MetricType::Gauge);
    // A sample can only hold a number, so the version text travels as a label on a constant 1.
    build.metric.push_back(
        value(1, MetricType::Gauge, {{"version", PC_VERSION}}));
    all.push_back(std::move(build));
    for (MetricFamily &one : processMetrics()) {
      all.push_back(std::move(one));
    }
    return all;
  }

private:
  // The two counters get a series for every partition in the snapshot, held or not, so they do not
  // vanish when a rebalance takes a partition away. The two gauges describe a position now, and
  // are given for held partitions alone. One pass fills all four families, which are moved into
  // `all` at the end.
  void addPartitions(const RunSnapshot &now,
                     std::vector<MetricFamily> &all) const {
    MetricFamily packets = family(
        "packets_total", "Packets counted, per partition", MetricType::Counter);
    MetricFamily bytes =
        family("payload_bytes_total",
               "Payload bytes of the packets counted, per partition",
               MetricType::Counter);
    MetricFamily ends =
        family("partition_end_offset",
               "The partition's end offset, as the client last fetched it, "
               "for each partition the run holds",
               MetricType::Gauge);
    MetricFamily lag = family(
        "lag_messages",
        "Messages behind the partition's end (as the client last fetched "
        "it), for each partition the run holds",
        MetricType::Gauge);
    for (const auto &[partition, one] : now.partitions) {
      const std::vector<ClientMetric::Label> labels = {
          {"partition", std::to_string(partition)}, {"topic", topic_}};
      packets.metric.push_back(
          value(static_cast<double>(one.packets), MetricType::Counter, labels));
      bytes.metric.push_back(
          value(static_cast<double>(one.bytes), MetricType::Counter, labels));
      // Here -1 means no figure, and the test below then adds no series, where a 0 would claim an
      // empty partition. A real end of 0 passes the test and is shown.
      const int64_t end = one.held ? endOf(partition) : -1;
      if (end >= 0) {
        ends.metric.push_back(
            value(static_cast<double>(end), MetricType::Gauge, labels));
      }
      // An unknown end is passed on as -1 even for a held partition; what decides is the sign of
      // the result. A lag of 0, a reader that has caught up, is still exposed.
      const int64_t behind = one.held ? one.lagBehind(end) : -1;
      if (behind >= 0) {
        lag.metric.push_back(
            value(static_cast<double>(behind), MetricType::Gauge, labels));
      }
    }
    all.push_back(std::move(packets));
    all.push_back(std::move(bytes));
    all.push_back(std::move(ends));
    all.push_back(std::move(lag));
  }

  // Figures of the run as a whole. Where an event has two outcomes, both are series of one family
  // told apart by a label, so summing over the label gives the total, and both are present at 0
  // from the start.
  static void addRun(const RunSnapshot &now, std::vector<MetricFamily> &all) {
    all.push_back(single("undecodable_packets_total",
                         "Packets that did not decode as S22 packets",
                         MetricType::Counter,
                         static_cast<double>(now.undecodable)));
    MetricFamily rebalances =
        family("rebalances_total",
               "Rebalances that assigned partitions to the run, and that "
               "took them from it",
               MetricType::Counter);
    rebalances.metric.push_back(value(static_cast<double>(now.assignments),
                                      MetricType::Counter,
                                      {{"kind", "assigned"}}));
    rebalances.metric.push_back(value(static_cast<double>(now.revocations),
                                      MetricType::Counter,
                                      {{"kind", "revoked"}}));
    all.push_back(std::move(rebalances));
    MetricFamily commits =
        family("commits_total",
               "Commits of the group's positions: every position saved, or not",
               MetricType::Counter);
    commits.metric.push_back(value(static_cast<double>(now.commitsSucceeded),
                                   MetricType::Counter,
                                   {{"result", "succeeded"}}));
    commits.metric.push_back(value(static_cast<double>(now.commitsFailed),
                                   MetricType::Counter,
                                   {{"result", "failed"}}));
    all.push_back(std::move(commits));
    MetricFamily age = family(
        "message_age_seconds",
        "Receipt time less the message's timestamp, of every packet that had "
        "one",
        MetricType::Histogram);
    age.metric.push_back(ageHistogram(now.age));
    all.push_back(std::move(age));
    all.push_back(single("packets_without_timestamp_total",
                         "Packets whose message had no timestamp",
                         MetricType::Counter,
                         static_cast<double>(now.withoutTimestamp)));
  }

  static void addErrors(const RunSnapshot &now,
                        std::vector<MetricFamily> &all) {
    all.push_back(single("errors_total", "Error notifications of the client",
                         MetricType::Counter, static_cast<double>(now.errors)));
    MetricFamily reasons =
        family("error_reasons_total",
               "Error notifications by the client's text; beyond 20 texts, "
               "reason=\"other\"",
               MetricType::Counter);
    // Error texts come from the client and are not a fixed set, so the number of series has to be
    // bounded. The first kMaxReasonSeries entries, in the map's own order, keep their text; the
    // counts of the rest are added up. With 23 texts whose last three stand at 4, 1 and 2,
    // reason="other" shows 7, and with 20 or fewer that series is absent.
    int64_t other = 0;
    size_t named = 0;
    for (const auto &[text, count] : now.errorsByText) {
      if (named < MetricsServer::kMaxReasonSeries) {
        reasons.metric.push_back(value(static_cast<double>(count),
                                       MetricType::Counter,
                                       {{"reason", text}}));
        ++named;
      } else {
        other += count;
      }
    }
    if (other > 0) {
      reasons.metric.push_back(value(static_cast<double>(other),
                                     MetricType::Counter,
                                     {{"reason", "other"}}));
    }
    all.push_back(std::move(reasons));
  }

  // One figure of every source, as a metric.
  struct SourceMetric {
    // `field` says which member of SequenceFigures to read, so one table entry serves both a
    // source's figures and the totals. The name and help are plain pointers and must stay valid
    // through addPerSource(); string literals do.
    const char *name, *help;
    MetricType type;
    int64_t SequenceFigures::*field;
  };

  // Each figure as a family of a series per source (labelled `labels`
  // and by the source), or of one series of the totals beyond
  // kMaxSourceSeries sources.
  static void addPerSource(const SequenceSummary &sequence,
                           const std::vector<SourceMetric> &each,
                           const std::vector<ClientMetric::Label> &labels,
                           std::vector<MetricFamily> &all) {
    // Decided once for all the families: 256 sources give a series each, 257 give a single series
    // of totals in every family. Sources that are not checked get no series below but still count
    // towards this limit.
    const bool perSource =
        sequence.sources.size() <= MetricsServer::kMaxSourceSeries;
    for (const SourceMetric &one : each) {
      MetricFamily metric = family(one.name, one.help, one.type);
      if (perSource) {
        for (const SourceFigures &source : sequence.sources) {
          if (!source.checked) {
            continue;
          }
          std::vector<ClientMetric::Label> labelled = labels;
          labelled.push_back({"telescope", std::to_string(source.telescopeId)});
          // Unless sources are told apart by telescope alone, two of them may share a telescope
          // and differ in subtype. They then need both labels, or two samples of one family would
          // carry the same label set.
          if (!sequence.byTelescope) {
            labelled.push_back({"subtype", std::to_string(source.subType)});
          }
          metric.metric.push_back(
              value(static_cast<double>(source.figures.*one.field), one.type,
                    std::move(labelled)));
        }
      } else {
        metric.metric.push_back(value(
            static_cast<double>(sequence.totals.*one.field), one.type, labels));
      }
      all.push_back(std::move(metric));
    }
  }

  // This member's own view, hence no extra labels. The type follows how a figure moves: missing,
  // pending and unseen are gauges because values that arrive later can bring them down, while the
  // others only count events.
  static void addSequence(const SequenceSummary &sequence,
                          std::vector<MetricFamily> &all) {
    addPerSource(
        sequence,
        {
            {"sequence_packets_total", "Packets the sequence check saw",
             MetricType::Counter, &SequenceFigures::packets},
            {"sequence_missing",
             "Values of the sequence counter never seen within a stretch, "
             "below the watermark (a late packet may still fill a gap)",
             MetricType::Gauge, &SequenceFigures::missing},
            {"sequence_pending",
             "Values not seen yet above the watermark: they may still come",
             MetricType::Gauge, &SequenceFigures::pending},
            {"sequence_late_total",
             "Packets that came behind the watermark, into a gap counted as "
             "missing",
             MetricType::Counter, &SequenceFigures::late},
            {"sequence_unseen",
             "Values not seen that may lie where this member does not read: "
             "in a partition it does not hold, before a partition's start or "
             "after its stop",
             MetricType::Gauge, &SequenceFigures::unseen},
            {"sequence_duplicated_total", "Values seen again within a stretch",
             MetricType::Counter, &SequenceFigures::duplicated},
            {"sequence_reordered_total",
             "Values that came after a higher one of their stretch in the "
             "same partition",
             MetricType::Counter, &SequenceFigures::reordered},
            {"sequence_restarts_total",
             "Times a source started its counter over", MetricType::Counter,
             &SequenceFigures::restarts},
        },
        {}, all);
    // Taken from the summary and not from a source, so it is one series whatever the number of
    // sources, and the limit on source series does not touch it.
    all.push_back(single("sequence_untracked_packets_total",
                         "Packets of sources beyond the check's 4,096, or "
                         "beyond a source's bounds: counted, not checked",
                         MetricType::Counter,
                         static_cast<double>(sequence.untracked)));
  }

  // The group's figures, merged from every member's account: labelled by
  // the group, so that a group's series are one however many members
  // serve them, and bound per source as the member's own are.
  static void addGroup(const GroupFigures &group,
                       std::vector<MetricFamily> &all) {
    // The names differ from those of addSequence() because both sets can be in one scrape, where a
    // family's name may appear only once. There is no entry for unseen, which describes what a
    // single member does not read.
    addPerSource(
        group.sequence,
        {
            {"group_sequence_packets_total",
             "Packets of the whole group's accounts, each counted once",
             MetricType::Counter, &SequenceFigures::packets},
            {"group_sequence_missing",
             "Values never seen by any member of the group, below the "
             "group's watermark",
             MetricType::Gauge, &SequenceFigures::missing},
            {"group_sequence_pending",
             "Values no member has seen yet, above the group's watermark",
             MetricType::Gauge, &SequenceFigures::pending},
            {"group_sequence_late",
             "Packets that came behind the group's watermark, into a gap "
             "counted as missing",
             MetricType::Gauge, &SequenceFigures::late},
            {"group_sequence_duplicated_total",
             "Values the group saw again within a stretch (a packet read "
             "twice counts once)",
             MetricType::Counter, &SequenceFigures::duplicated},
            {"group_sequence_reordered_total",
             "Values the group saw after a higher one of their stretch in "
             "the same partition",
             MetricType::Counter, &SequenceFigures::reordered},
            {"group_sequence_restarts_total",
             "Times a source started its counter over, as the group saw it",
             MetricType::Counter, &SequenceFigures::restarts},
        },
        {{"group", group.group}}, all);
    MetricFamily members =
        family("group_members",
               "Members of the group that published their account within twice "
               "their commit interval",
               MetricType::Gauge);
    members.metric.push_back(value(static_cast<double>(group.members),
                                   MetricType::Gauge,
                                   {{"group", group.group}}));
    all.push_back(std::move(members));
  }

public:
  // The partition's end as the client last fetched it; -1 while unknown
  // or while no client is watched.
  int64_t endOf(int32_t partition) const {
    // Held for the whole lookup, not just while the pointer is read. With a mere copy of the
    // pointer, watch(nullptr) could return and the handle be destroyed while the lookup was still
    // using it.
    std::lock_guard<std::mutex> lock(rkMutex_);
    return rk_ != nullptr ? knownEndOffset(rk_, topic_, partition) : -1;
  }

private:
  // A reference, so the view has to outlive every holder of the collector, the HTTP handlers
  // included.
  const RunView &figures_;
  // The client, under its lock: watch(nullptr) returns once no scrape
  // uses it any more.
  mutable std::mutex rkMutex_;
  rd_kafka_t *rk_ = nullptr;
  std::string topic_;
};

// The configuration is read before anything listens, so a bad one fails without opening the port.
// On each failure the null return lets the owners built so far free themselves, and the caller
// finds the reason in `problem`.
std::unique_ptr<MetricsServer> MetricsServer::start(const std::string &address,
                                                    const std::string &config,
                                                    const RunView &figures,
                                                    const std::string &topic,
                                                    std::string &problem) {
  HttpServer::Security security;
  if (!config.empty()) {
    WebConfig web;
    if (!readWebConfig(config, &web, &problem)) {
      return nullptr;
    }
    security.certFile = web.certFile;
    security.keyFile = web.keyFile;
    // Without users no authorize callback is set. With them, BasicAuth sits behind a shared
    // pointer because a std::function must be copyable, and all its copies then work on the same
    // object.
    if (!web.users.empty()) {
      auto auth = std::make_shared<BasicAuth>(std::move(web.users));
      security.authorize = [auth](const std::string &header) {
        return auth->allows(header);
      };
    }
  }
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<MetricsServer> server(new MetricsServer());
  server->collector_ = std::make_shared<FiguresCollector>(figures, topic);
  // The last colon is the one before the port, since an IPv6 host has colons of its own:
  // "[::1]:9100" gives the host "[::1]" and the port 9100. This relies on the command line's check
  // of the form, as std::stoi throws when the port is not a number.
  const size_t colon = address.rfind(':');
  const std::string host = address.substr(0, colon);
  const int port = std::stoi(address.substr(colon + 1));
  std::map<std::string, HttpServer::Handler> handlers;
  // Each handler that needs the collector captures its own shared pointer, so the collector lives
  // as long as any handler that may still run.
  handlers["/metrics"] = [collector = server->collector_] {
    const prometheus::TextSerializer serializer;
    return HttpServer::Response{200, "text/plain; version=0.0.4; charset=utf-8",
                                serializer.Serialize(collector->Collect())};
  };
  auto history = std::make_shared<StatusHistory>();
  handlers["/status.json"] = [collector = server->collector_, history] {
    // Goes through the collector, so the page's lookups take the same lock as the scrapes and stop
    // with them when the client is withdrawn.
    const auto endOf = [&collector](int32_t partition) {
      return collector->endOf(partition);
    };
    return HttpServer::Response{
        200, "application/json",
        statusJson(collector->snapshot(), collector->topic(), endOf, *history)};
  };
  handlers["/"] = [] {
    return HttpServer::Response{200, "text/html; charset=utf-8", statusPage()};
  };
  server->http_ =
      HttpServer::listen(host, port, std::move(handlers), security, &problem,
                         [collector = server->collector_, history] {
                           history->sampleIfDue(collector->snapshot());
                         });
  if (!server->http_) {
    return nullptr;
  }
  return server;
}

void MetricsServer::watch(rd_kafka_t *rk) { collector_->watch(rk); }

// Defined here because the header only declares HttpServer, and unique_ptr needs the complete type
// to delete it. Members go in reverse order, so the HTTP server is destroyed before this class
// lets go of its collector.
MetricsServer::~MetricsServer() = default;
