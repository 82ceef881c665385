/*
 * Turns the command line into checked settings: the run options, the extra client properties and
 * the text parameters shown in the banner. Option files are spliced into the arguments first, then
 * TCLAP splits them up, handing over every value as text, and the small parsers here check and
 * convert those that need it. A value they refuse ends the process with exit status 1 through
 * commandLineError, so later code never sees it. The sequence options are settled before the
 * fail-on list, which depends on them. Secret property values are masked whenever the properties
 * are rendered as text.
 */
#include "config/ConsumerConfigurator.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

#include <tclap/CmdLine.h>

namespace {

// Both constructors use these four: one copies them straight into `params`, the other gives them
// to TCLAP as option defaults, so a command line without these options yields the same parameters
// as no command line at all.
const char *const kDefaultIp = "127.0.0.1";
const char *const kDefaultPort = "9092";
const char *const kDefaultTopic = "S22_TOPIC_PROCESSED";
const char *const kDefaultGroupId = "AvroTestGroup";

// The program's own client properties, and librdkafka's other names for
// them, with what sets each.
struct OwnProperty {
  // Compared exactly, case included, with the name a user gives.
  const char *name;
  // Completes the sentence "is set by ..." in the error message, so it has to read as a noun
  // phrase.
  const char *setBy;
};
// Both names of the broker list are here because a property given under either one would reach the
// same setting. A property the program starts setting itself needs a row here, under each of its
// names, or users can still supply it.
const OwnProperty kOwnProperties[] = {
    {"metadata.broker.list", "--ip and --port"},
    {"bootstrap.servers", "--ip and --port"},
    {"group.id", "--groupID"},
    {"auto.offset.reset", "packet-consumer itself (earliest)"},
    {"enable.auto.offset.store", "packet-consumer itself (true)"},
    {"enable.auto.commit", "packet-consumer itself (false)"},
};

// Callers rely on this never returning: parseCount, for one, dereferences its optional right after
// the check that calls it. std::exit does not unwind the stack, so locals of the callers are not
// destroyed, and the TCLAP catch block in the constructor is not involved.
[[noreturn]] void commandLineError(const std::string &what) {
  // The message is joined into one string first, so that it goes to the stream in a single
  // insertion.
  std::cerr << ("error: " + what + "\n") << std::flush;
  std::exit(1);
}

// NAME=VALUE, from `where` (for the error message).
ConsumerConfigurator::Property parseProperty(const std::string &text,
                                             const std::string &where) {
  // Only the first '=' separates, so a value may hold more of them: "a=b=c" gives the name "a" and
  // the value "b=c". "a=" is accepted with an empty value, while "=b" has no name and is refused.
  const size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0) {
    // The text may be a secret: only its place is named.
    commandLineError(where + ": expected NAME=VALUE");
  }
  ConsumerConfigurator::Property property(text.substr(0, equals),
                                          text.substr(equals + 1));
  // For example, "-X group.id=x" ends with "error: -X: the client property group.id is set by
  // --groupID and cannot be overridden". The value is left out of this message too.
  for (const OwnProperty &own : kOwnProperties) {
    if (property.first == own.name) {
      commandLineError(where + ": the client property " + own.name +
                       " is set by " + own.setBy + " and cannot be overridden");
    }
  }
  return property;
}

// NAME=VALUE lines; blank lines and lines starting with '#' are passed over.
void readPropertyFile(const std::string &path,
                      std::vector<ConsumerConfigurator::Property> &out) {
  std::ifstream file(path);
  if (!file) {
    commandLineError("-F " + path + ": cannot read the file");
  }
  // Counts skipped lines as well, so the number in an error message is the line's place in the
  // file.
  size_t number = 0;
  for (std::string line; std::getline(file, line);) {
    ++number;
    // getline strips only the '\n'. Without this, a file with CRLF line ends would put a '\r' at
    // the end of every value, and its blank lines would not count as empty.
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    // Nothing is trimmed: '#' starts a comment only as the very first character, and spaces around
    // the name or the value become part of them.
    if (line.empty() || line[0] == '#') {
      continue;
    }
    out.push_back(
        parseProperty(line, "-F " + path + ", line " + std::to_string(number)));
  }
}

// The arguments with those of each --options-file FILE put in after it, one
// argument a line of the file, spaces and all; blank lines and lines
// starting with # are passed over. Arguments after a lone "--" are left as
// they are.
std::vector<std::string> withOptionsFiles(int argc, char **argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Starts at 1 to pass over the program name. The size is read again on each turn because the
  // vector grows as files are put in.
  for (size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    // An --options-file with no argument after it is left in place, so that the parser reports the
    // missing value.
    if (args[i] != "--options-file" || i + 1 >= args.size()) {
      continue;
    }
    const std::string path = args[i + 1];
    std::ifstream file(path);
    if (!file) {
      commandLineError("--options-file " + path + ": cannot read the file");
    }
    // Collected before the insertion, because the number of lines is also needed to step over
    // them.
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      if (!line.empty() && line[0] != '#') {
        lines.push_back(line);
      }
    }
    // The option and its FILE stay in the list, and the lines follow them directly, so the file's
    // options keep their place among the others on the command line.
    args.insert(args.begin() + static_cast<std::ptrdiff_t>(i + 2),
                lines.begin(), lines.end());
    // Together with the loop's own ++i this steps past FILE and all the inserted lines, so an
    // --options-file named inside a file is not expanded and a file cannot include itself
    // endlessly. With the option at 1 and two lines inserted at 3 and 4, i becomes 4 and the next
    // turn looks at 5.
    i += 1 + lines.size();
  }
  return args;
}

// The value of `text` when it is 1 to `maxDigits` decimal digits and
// nothing else (no sign, no spaces); none otherwise.
std::optional<uint64_t> decimal(const std::string &text, size_t maxDigits) {
  // The digits are checked by hand because std::stoull alone would accept leading spaces, a sign
  // and trailing text. The cast to unsigned char matters: std::isdigit is undefined for negative
  // char values. Callers must keep `maxDigits` at 19 or less, so that the conversion cannot
  // overflow and throw.
  if (text.empty() || text.size() > maxDigits ||
      !std::all_of(text.begin(), text.end(),
                   [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  return std::stoull(text);
}

// A whole number above 0.
int64_t parseCount(const std::string &text) {
  // Eighteen digits are at most 999,999,999,999,999,999, which fits an int64_t, so the cast below
  // cannot change the value.
  const std::optional<uint64_t> count = decimal(text, 18);
  if (!count || *count < 1) {
    commandLineError("-c/--count: expected a whole number of packets above 0, "
                     "not \"" +
                     text + "\"");
  }
  return static_cast<int64_t>(*count);
}

// A number of seconds above 0, such as 60 or 2.5, for `option`; also 0
// where `zeroMeans` says what 0 means.
double parseSeconds(const std::string &option, const std::string &text,
                    const char *zeroMeans = nullptr) {
  double seconds = 0;
  size_t used = 0;
  try {
    // `used` receives the number of characters converted. For "5s" it is 1 while the text has 2,
    // which the check below refuses.
    seconds = std::stod(text, &used);
  } catch (const std::exception &) {
    // Text that is no number and a number out of double's range both throw; 0 sends either to the
    // common error message.
    used = 0;
  }
  // Zero passes only when the caller gave a meaning for it, and only when the whole text was read,
  // so that text that failed to convert, which also leaves 0 in `seconds`, does not count as zero.
  const bool zero = zeroMeans != nullptr && used == text.size() && seconds == 0;
  // Written as !(seconds > 0 || zero) rather than seconds <= 0 because std::stod also reads "nan",
  // for which both comparisons are false; this form refuses it. The upper bound refuses "inf" as
  // well.
  if (used == 0 || used != text.size() || !(seconds > 0 || zero) ||
      seconds > 1e9) {
    commandLineError(option + ": expected a number of seconds above 0" +
                     (zeroMeans != nullptr ? std::string(", or 0 ") + zeroMeans
                                           : std::string()) +
                     ", not \"" + text + "\"");
  }
  return seconds;
}

// Whether `text` is a whole number from `low` to `high`, in at most `digits`
// decimal digits.
bool isNumberIn(const std::string &text, size_t digits, long low, long high) {
  // The digit limit keeps std::stol from overflowing, so `digits` must stay small enough for a
  // long. Leading zeros count towards it: "007" passes with 3 digits, "0007" does not.
  if (text.empty() || text.size() > digits ||
      !std::all_of(text.begin(), text.end(),
                   [](unsigned char c) { return std::isdigit(c); })) {
    return false;
  }
  const long n = std::stol(text);
  return n >= low && n <= high;
}

bool isIpv4(const std::string &text) {
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    // The last part runs to the end of the text instead of to a dot. In "1.2.3.4.5" it is
    // therefore "4.5", which is not a number, and the address is refused; "1.2.3" fails earlier,
    // for want of a third dot.
    const size_t dot = part < 3 ? text.find('.', at) : text.size();
    if (dot == std::string::npos ||
        !isNumberIn(text.substr(at, dot - at), 3, 0, 255)) {
      return false;
    }
    at = dot + 1;
  }
  return true;
}

// --metrics: ADDRESS:PORT and nothing else, so that the text handed to the
// HTTP server cannot carry its own options (a second port, a TLS or
// redirect flag). IPv4 only: Debian's CivetWeb, which serves the metrics,
// is built without IPv6 and refuses any IPv6 address.
std::string parseListenAddress(const std::string &text) {
  const size_t colon = text.rfind(':');
  const bool ok = colon != std::string::npos &&
                  isNumberIn(text.substr(colon + 1), 5, 1, 65535) &&
                  isIpv4(text.substr(0, colon));
  if (!ok) {
    commandLineError("--metrics: expected ADDRESS:PORT, an IPv4 address (the "
                     "metrics server listens on IPv4 only) and a port from 1 "
                     "to 65535, not \"" +
                     text + "\"");
  }
  return text;
}

// --fail-on's list: names separated by commas, the sequence figures only
// with the check.
FailOn parseFailOn(const std::string &text, bool checkingSequence) {
  FailOn failOn;
  size_t at = 0;
  // The bound is <= so that an empty last name is still looked at: "missing," and an empty list
  // both reach the error below instead of being accepted. For "missing,errors", 14 characters
  // long, `at` goes 0, 8, 15 and the loop ends.
  while (at <= text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string what = text.substr(at, comma - at);
    // Points into `failOn`, so one lookup serves both to recognise the name and to set its flag. A
    // new name needs a branch here, and a mention in the message below and in the help text.
    bool *flag = what == "undecodable"  ? &failOn.undecodable
                 : what == "errors"     ? &failOn.errors
                 : what == "missing"    ? &failOn.missing
                 : what == "duplicated" ? &failOn.duplicated
                 : what == "restarts"   ? &failOn.restarts
                 : what == "reordered"  ? &failOn.reordered
                                        : nullptr;
    if (flag == nullptr) {
      commandLineError("--fail-on: expected undecodable, missing, "
                       "duplicated, restarts, reordered or errors, "
                       "separated by commas, not \"" +
                       text + "\"");
    }
    // Every flag but these two counts as a sequence figure, so a new flag needs --check-sequence
    // unless it is excepted here.
    const bool sequenceFigure =
        flag != &failOn.undecodable && flag != &failOn.errors;
    if (sequenceFigure && !checkingSequence) {
      commandLineError("--fail-on " + what + ": needs --check-sequence");
    }
    *flag = true;
    at = comma + 1;
  }
  return failOn;
}

// A whole number from 2 to 2^32.
uint64_t parseModulus(const std::string &text) {
  // Ten digits are as many as 4294967296 has; larger ten-digit numbers are caught by the
  // comparison.
  const std::optional<uint64_t> modulus = decimal(text, 10);
  if (!modulus || *modulus < 2 || *modulus > (uint64_t{1} << 32)) {
    commandLineError("--ssc-modulus: expected a whole number from 2 to "
                     "4294967296, not \"" +
                     text + "\"");
  }
  return *modulus;
}

// A topic name Kafka takes: 1 to 249 ASCII letters, digits, ".", "_" and
// "-", and not "." or "..".
bool isTopicName(const std::string &name) {
  return !name.empty() && name.size() <= 249 && name != "." && name != ".." &&
         std::all_of(name.begin(), name.end(), [](unsigned char c) {
           return std::isalnum(c) || c == '.' || c == '_' || c == '-';
         });
}

// --account on|off and --account-topic NAME.
void parseAccount(const TCLAP::ValueArg<std::string> &account,
                  const TCLAP::ValueArg<std::string> &accountTopic,
                  SequenceOptions &sequence) {
  // Also runs when --account was not given, with the default "on". `sequence.account` is therefore
  // true even without --check-sequence, and has a meaning only together with `sequence.check`.
  if (account.getValue() != "on" && account.getValue() != "off") {
    commandLineError("--account: expected on or off, not \"" +
                     account.getValue() + "\"");
  }
  sequence.account = account.getValue() == "on";
  if (!accountTopic.isSet()) {
    return;
  }
  if (!sequence.account) {
    commandLineError("--account-topic: not with --account off");
  }
  if (!isTopicName(accountTopic.getValue())) {
    commandLineError("--account-topic: expected a topic name (1 to 249 "
                     "letters, digits, '.', '_' and '-'), not \"" +
                     accountTopic.getValue() + "\"");
  }
  sequence.accountTopic = accountTopic.getValue();
}

SequenceOptions
parseSequence(bool check, const TCLAP::ValueArg<std::string> &key,
              const TCLAP::ValueArg<std::string> &modulus,
              const TCLAP::ValueArg<std::string> &lateness,
              const TCLAP::ValueArg<std::string> &account,
              const TCLAP::ValueArg<std::string> &accountTopic) {
  SequenceOptions sequence;
  sequence.check = check;
  // Asks whether an option was given, not what it holds, so even spelling out a default such as
  // "--account on" is refused without --check-sequence. When several were given, the message names
  // the first in the fixed order below, not the first on the command line.
  if (!check && (key.isSet() || modulus.isSet() || lateness.isSet() ||
                 account.isSet() || accountTopic.isSet())) {
    commandLineError(std::string(key.isSet()        ? "--sequence-key"
                                 : modulus.isSet()  ? "--ssc-modulus"
                                 : lateness.isSet() ? "--lateness"
                                 : account.isSet()  ? "--account"
                                                    : "--account-topic") +
                     ": needs --check-sequence");
  }
  parseAccount(account, accountTopic, sequence);
  if (lateness.isSet()) {
    sequence.latenessSeconds =
        parseSeconds("--lateness", lateness.getValue(), "for none");
  }
  // "telescope-subtype" changes nothing and leaves `byTelescope` as SequenceOptions initialises
  // it; any other word is an error. The lateness above and the modulus below likewise keep their
  // initial values unless their options are given.
  if (key.getValue() == "telescope") {
    sequence.byTelescope = true;
  } else if (key.getValue() != "telescope-subtype") {
    commandLineError("--sequence-key: expected telescope or "
                     "telescope-subtype, not \"" +
                     key.getValue() + "\"");
  }
  if (modulus.isSet()) {
    sequence.modulus = parseModulus(modulus.getValue());
  }
  return sequence;
}

StartPosition parseStart(const std::string &text) {
  StartPosition start;
  // Worked out before the chain so that the last branch can test it. "@1500" gives 1500; "@"
  // alone, "@-5" and "@1.5" give none and end in the error. Sixteen digits fit an int64_t.
  const std::optional<uint64_t> unixMs =
      text.starts_with('@') ? decimal(text.substr(1), 16) : std::nullopt;
  if (text == "stored") {
    start.kind = StartPosition::Stored;
  } else if (text == "beginning") {
    start.kind = StartPosition::Beginning;
  } else if (text == "end") {
    start.kind = StartPosition::End;
  } else if (unixMs) {
    start.kind = StartPosition::Time;
    start.unixMs = static_cast<int64_t>(*unixMs);
  } else {
    commandLineError("--start: expected stored, beginning, end or "
                     "@UNIX_MILLISECONDS, not \"" +
                     text + "\"");
  }
  return start;
}

} // namespace

bool isSecretProperty(const std::string &name) {
  // The properties librdkafka itself redacts in its own output.
  static const char *const kSensitive[] = {
      "ssl.key.pem",
      "ssl_key",
      "ssl.ca.pem",
      "sasl.username",
      "sasl.oauthbearer.config",
  };
  // Compared in lower case, so that a name typed with capitals is still masked.
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // Matching a part of the name covers whole families, such as sasl.password and ssl.key.password,
  // without listing each. The table is for sensitive names that hold neither word.
  if (lower.find("password") != std::string::npos ||
      lower.find("secret") != std::string::npos) {
    return true;
  }
  return std::find(std::begin(kSensitive), std::end(kSensitive), lower) !=
         std::end(kSensitive);
}

// Text that shows a property's value to anyone should get it from here: the mask has a fixed
// length, so it does not give away even the length of the value.
std::string shownValue(const std::string &name, const std::string &value) {
  return isSecretProperty(name) ? "***" : value;
}

std::string ConsumerConfigurator::propertyLines() const {
  std::string text;
  // In the order they were given, the property file's first and then those of -X; a name given
  // twice gets two lines.
  for (const auto &[name, value] : clientProperties) {
    text += name + " : " + shownValue(name, value) + "\n";
  }
  return text;
}

std::string ConsumerConfigurator::bannerText() const {
  return toString() + propertyLines();
}

// Fills the parameters only; `run` keeps its members' initial values and `clientProperties` stays
// empty.
ConsumerConfigurator::ConsumerConfigurator() {
  params["kafkaIp"] = kDefaultIp;
  params["kafkaPort"] = kDefaultPort;
  params["topic"] = kDefaultTopic;
  params["groupID"] = kDefaultGroupId;
}

ConsumerConfigurator::ConsumerConfigurator(int argc, char **argv) {
  try {
    // Built-in switches: --help/-h and --version print and exit with 0; the
    // lone "--" makes the parser ignore the labelled arguments after it. A
    // parse error prints "PARSE ERROR:" and a brief usage on standard error
    // and exits with 1.
    TCLAP::CmdLine cmd("Usage Description WIP", ' ', "1");

    // Each option registers itself with `cmd` in its constructor, and `cmd` keeps a pointer to it,
    // so all of them must be declared before the parse and still be alive during it. Counts,
    // durations and the like are declared as strings so that the parsers above decide what is
    // valid and word the error.
    TCLAP::ValueArg<std::string> ip("", "ip", "Kafka Server IP address", false,
                                    kDefaultIp,
                                    "[127.0.0.1 | 192.168.1.10 ...]", cmd);
    TCLAP::ValueArg<std::string> port("", "port", "Kafka IP port", false,
                                      kDefaultPort, "[9092 | 9090 ...]", cmd);
    TCLAP::ValueArg<std::string> topic("", "topic", "Kafka topic to read from",
                                       false, kDefaultTopic,
                                       "[S22_topic | C11_topic |...]", cmd);
    TCLAP::ValueArg<std::string> groupId("", "groupID", "The consumer group ID",
                                         false, kDefaultGroupId,
                                         "[AvroTestGroup | ...]", cmd);
    TCLAP::MultiArg<std::string> property(
        "X", "property",
        "A librdkafka client property, after the program's own (repeatable)",
        false, "NAME=VALUE", cmd);
    TCLAP::ValueArg<std::string> propertyFile(
        "F", "property-file",
        "A file of librdkafka client properties, one NAME=VALUE a line", false,
        "", "FILE", cmd);

    TCLAP::SwitchArg exitAtEnd(
        "e", "exit-at-end",
        "Stop once every partition assigned has been read to its end", cmd);
    TCLAP::ValueArg<std::string> count(
        "c", "count", "Stop after exactly N packets", false, "", "N", cmd);
    TCLAP::ValueArg<std::string> duration(
        "", "duration", "Stop that many seconds after start-up", false, "",
        "SECONDS", cmd);
    TCLAP::ValueArg<std::string> connectTimeout(
        "", "connect-timeout",
        "With -e, -c or --duration: stop with exit status 1 when no "
        "partition has been assigned within this many seconds (default 30)",
        false, "", "SECONDS", cmd);
    TCLAP::ValueArg<std::string> start(
        "", "start",
        "Where to start on each partition assigned: the group's committed "
        "position (stored, the default), beginning, end, or the first "
        "message at or after a time in milliseconds since 1970",
        false, "stored", "stored|beginning|end|@UNIX_MS", cmd);
    TCLAP::ValueArg<std::string> reportJson(
        "", "report-json",
        "Write the run's report as one JSON object to PATH (- for standard "
        "output) after the final commit",
        false, "", "PATH", cmd);
    TCLAP::SwitchArg checkSequence(
        "", "check-sequence",
        "Check each source's sequence counter (SSC): report per source the "
        "packets missing, duplicated, reordered and the restarts",
        cmd);
    TCLAP::ValueArg<std::string> sequenceKey(
        "", "sequence-key",
        "What a source is for --check-sequence: a telescope and a kind of "
        "packet (telescope-subtype, the default) or a telescope alone",
        false, "telescope-subtype", "telescope-subtype|telescope", cmd);
    TCLAP::ValueArg<std::string> sscModulus(
        "", "ssc-modulus",
        "The modulus the sequence counter runs with, 2 to 4294967296 "
        "(default 4294967296; 16384 for 14-bit counters)",
        false, "", "M", cmd);
    TCLAP::ValueArg<std::string> lateness(
        "", "lateness",
        "With --check-sequence: how many seconds late a partition read to "
        "its end may still deliver a packet; a gap becomes missing once "
        "every partition has moved past it, one at its end this long after "
        "(default 5)",
        false, "", "SECONDS", cmd);
    TCLAP::ValueArg<std::string> account(
        "", "account",
        "With --check-sequence: keep this member's account in the group's "
        "account topic and show the whole group's figures (on, the "
        "default), or not (off)",
        false, "on", "on|off", cmd);
    TCLAP::ValueArg<std::string> accountTopic(
        "", "account-topic",
        "With --check-sequence: the group's account topic (default "
        "packet-consumer-account. and the group id, the bytes a topic name "
        "cannot hold written as _XX), created where missing",
        false, "", "NAME", cmd);
    TCLAP::ValueArg<std::string> failOn(
        "", "fail-on",
        "End with exit status 2 when the run saw any of these: undecodable, "
        "errors, and with --check-sequence missing, duplicated, restarts, "
        "reordered",
        false, "", "WHAT[,WHAT...]", cmd);
    TCLAP::SwitchArg quiet(
        "q", "quiet",
        "Write nothing on standard output but the JSON report of "
        "--report-json -",
        cmd);
    TCLAP::ValueArg<std::string> statusInterval(
        "", "status-interval",
        "Every SECONDS, a status line on standard error: packets, rate, lag, "
        "the packets' age and, with --check-sequence, missing and duplicated",
        false, "", "SECONDS", cmd);
    TCLAP::ValueArg<std::string> metrics(
        "", "metrics",
        "Serve Prometheus metrics at http://ADDRESS:PORT/metrics while the "
        "program runs (e.g. 127.0.0.1:9464)",
        false, "", "ADDRESS:PORT", cmd);
    TCLAP::ValueArg<std::string> metricsConfig(
        "", "metrics-config",
        "With --metrics: TLS and basic authentication from FILE, the web "
        "configuration of Prometheus's own exporters (tls_server_config, "
        "basic_auth_users with bcrypt hashes)",
        false, "", "FILE", cmd);
    TCLAP::ValueArg<std::string> commitInterval(
        "", "commit-interval",
        "Commit the positions counted so far every SECONDS while the run "
        "goes on (default 5; 0: only at the stop, when partitions are "
        "revoked and when the group's account has grown to its bound)",
        false, "", "SECONDS", cmd);
    // Declared so that the parser accepts the option, which stays among the arguments, and lists
    // it in the help. The file itself has been read by withOptionsFiles before the parse, so this
    // value is not used.
    TCLAP::ValueArg<std::string> optionsFile(
        "", "options-file",
        "Read further options from FILE, one argument a line (a line is one "
        "argument, spaces and all; blank lines and # lines are passed over), "
        "as if given here",
        false, "", "FILE", cmd);

    // A named vector, because parse() takes it by non-const reference and removes the program name
    // from it.
    std::vector<std::string> args = withOptionsFiles(argc, argv);
    cmd.parse(args);

    run.exitAtEnd = exitAtEnd.getValue();
    // isSet() tells an option that was given from one left out. Those left out do not touch `run`,
    // so its initial values are the effective defaults.
    if (count.isSet()) {
      run.count = parseCount(count.getValue());
    }
    if (duration.isSet()) {
      run.durationSeconds = parseSeconds("--duration", duration.getValue());
    }
    if (connectTimeout.isSet()) {
      run.connectTimeoutSeconds =
          parseSeconds("--connect-timeout", connectTimeout.getValue());
    }
    // Needs no isSet(): the option's default, "stored", goes through the same parser.
    run.start = parseStart(start.getValue());
    run.sequence = parseSequence(checkSequence.getValue(), sequenceKey,
                                 sscModulus, lateness, account, accountTopic);
    // Has to come after parseSequence, because the sequence names are allowed only when
    // `run.sequence.check` is already true.
    if (failOn.isSet()) {
      run.failOn = parseFailOn(failOn.getValue(), run.sequence.check);
    }
    run.quiet = quiet.getValue();
    if (statusInterval.isSet()) {
      run.statusIntervalSeconds =
          parseSeconds("--status-interval", statusInterval.getValue());
    }
    if (metrics.isSet()) {
      run.metricsAddress = parseListenAddress(metrics.getValue());
    }
    if (metricsConfig.isSet()) {
      // One message serves both mistakes, an empty file name and a missing --metrics.
      if (!metrics.isSet() || metricsConfig.getValue().empty()) {
        commandLineError("--metrics-config: expected a file, and --metrics");
      }
      run.metricsConfig = metricsConfig.getValue();
    }
    // Unlike the other intervals, 0 is accepted here and stored as it is, so code that reads this
    // value must treat 0 as no periodic commit rather than as a period.
    if (commitInterval.isSet()) {
      run.commitIntervalSeconds =
          parseSeconds("--commit-interval", commitInterval.getValue(),
                       "for none while the run goes on");
    }
    if (reportJson.isSet()) {
      if (reportJson.getValue().empty()) {
        commandLineError("--report-json: expected a path, or - for standard "
                         "output");
      }
      run.reportJson = reportJson.getValue();
    }

    // The file's properties go in before those of -X, wherever the two stood on the command line,
    // so code that applies the list in order meets the -X ones last.
    if (propertyFile.isSet()) {
      readPropertyFile(propertyFile.getValue(), clientProperties);
    }
    for (const std::string &text : property.getValue()) {
      clientProperties.push_back(parseProperty(text, "-X"));
    }

    // The same four keys as in the default constructor; a key added in one place belongs in the
    // other too, or the banner will differ between them.
    params["kafkaIp"] = ip.getValue();
    params["kafkaPort"] = port.getValue();
    params["topic"] = topic.getValue();
    params["groupID"] = groupId.getValue();
  } catch (const TCLAP::ArgException &e) {
    // Only an error in the option definitions themselves gets here: the
    // parser handles errors in the command line on its own.
    std::cerr << "error: " << e.error() << " for arg " << e.argId()
              << std::endl;
    std::exit(1);
  }
}
