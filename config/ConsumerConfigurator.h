#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/BaseConfigurator.h"

// Where the run starts reading each partition assigned to it.
struct StartPosition {
  enum Kind { Stored, Beginning, End, Time };
  Kind kind = Stored;
  // With Time: milliseconds since the Unix epoch.
  int64_t unixMs = 0;
};

// --check-sequence and its settings: what a source is, the modulus its
// counter runs with, and how late a partition read to its end may still
// deliver.
struct SequenceOptions {
  bool check = false;                   // --check-sequence
  bool byTelescope = false;             // --sequence-key telescope
  uint64_t modulus = uint64_t{1} << 32; // --ssc-modulus M, 2 to 2^32
  double latenessSeconds = 5;           // --lateness SECONDS
  // --account on|off: the group's account is kept, in --account-topic NAME
  // (empty: the name made from the group id).
  bool account = true;
  std::string accountTopic;
};

// What --fail-on makes a run fail on (exit status 2) when it saw any.
struct FailOn {
  bool undecodable = false, errors = false;
  // With --check-sequence only.
  bool missing = false, duplicated = false, restarts = false, reordered = false;

  bool any() const {
    return undecodable || errors || missing || duplicated || restarts ||
           reordered;
  }
};

// How a run ends besides Ctrl-C, where it starts, and where its JSON report
// goes; each unset by default.
struct RunOptions {
  bool exitAtEnd = false;                // -e, --exit-at-end
  std::optional<int64_t> count;          // -c, --count N
  std::optional<double> durationSeconds; // --duration SECONDS
  // --connect-timeout SECONDS: with a stop condition, how long the run may
  // go without a partition assigned.
  double connectTimeoutSeconds = 30;
  StartPosition start;    // --start
  std::string reportJson; // --report-json PATH ("-": stdout)
  SequenceOptions sequence;
  FailOn failOn;      // --fail-on WHAT[,WHAT...]
  bool quiet = false; // -q, --quiet: standard output for the JSON report only
  // --status-interval SECONDS: a status line on standard error that often.
  std::optional<double> statusIntervalSeconds;
  // --metrics ADDRESS:PORT: where the Prometheus metrics are served; empty
  // for none. An IPv4 address or a bracketed IPv6 one, and a port.
  std::string metricsAddress;
  // --metrics-config FILE: TLS and basic authentication for the metrics
  // address (checked at start-up); empty for plain HTTP.
  std::string metricsConfig;
  // --commit-interval SECONDS: how often the positions counted so far are
  // committed while the run goes on; 0 for only at the stop and when
  // partitions are revoked.
  double commitIntervalSeconds = 5;

  bool stopsByItself() const { return exitAtEnd || count || durationSeconds; }
};

// The consumer's four run parameters: "kafkaIp", "kafkaPort", "topic" and
// "groupID", each with a default and a command-line option of its own; and
// the extra client properties given with -X NAME=VALUE and -F FILE.
class ConsumerConfigurator : public BaseConfigurator {
public:
  using Property = std::pair<std::string, std::string>;

  // The defaults; no command line is read.
  ConsumerConfigurator();

  // Reads --ip, --port, --topic, --groupID, -X, -F, -e, -c, --duration,
  // --start and --report-json; an option that is absent keeps its default.
  // A value of -c, --duration or --start that is not one is a command-line
  // error. --help, --version and command-line errors end
  // the process (status 0, 0 and 1), and so does an extra property that
  // would override one of the program's own five, a -X without "=", and an
  // -F file that cannot be read or has a line that is not NAME=VALUE.
  ConsumerConfigurator(int argc, char **argv);

  // The extra client properties, in the order given: the -F file's lines
  // first, then each -X.
  std::vector<Property> clientProperties;

  // -e, -c, --duration, --connect-timeout, --start, --report-json, the
  // sequence check's options, --fail-on, -q, --status-interval, --metrics
  // and --commit-interval.
  RunOptions run;

  // "NAME : VALUE\n" for each extra property, the value of a secret one
  // shown as "***".
  std::string propertyLines() const;

  // The banner's text: toString(), then propertyLines().
  std::string bannerText() const;
};

// Whether a client property's value is a secret that no output may show:
// every name with "password" or "secret" in it, whatever the case, and the
// others librdkafka redacts: "ssl.key.pem", "ssl_key", "ssl.ca.pem",
// "sasl.username" and "sasl.oauthbearer.config".
bool isSecretProperty(const std::string &name);

// The value as it may be shown: "***" for a secret property.
std::string shownValue(const std::string &name, const std::string &value);
