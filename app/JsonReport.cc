/*
 * Turns the facts of a run into one JSON object and writes it to a file or to a given descriptor.
 * The text is put together by hand: small helpers each return a finished JSON value, or a list of
 * members, and reportJson joins them, with null for what is not known. endOffsets asks the
 * cluster, within a time limit, for the partition ends that the lag figures need. A destination
 * can be tried with reportPathProblem, and writeReport fills a temporary file and renames it, so a
 * reader finds either the old report or the whole new one.
 */
#include "JsonReport.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ClientHandles.h"
#include "ConsoleLines.h"

namespace {

std::string quoted(const std::string &text) {
  std::string out = "\"";
  // The bytes are taken as unsigned so that those of UTF-8 text, 0x80 and above, do not compare as
  // negative: they pass through unchanged, and only control characters below 0x20 take the escaped
  // form.
  for (const unsigned char c : text) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (c < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
        out += escaped;
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  return out + "\"";
}

// A number as the report line prints it; null where that is not a number
// JSON knows (nan, inf).
std::string printedNumber(const std::string &text) {
  // The whole text has to be read as a number: "12.5" is returned as it stands, "12.5x" leaves end
  // at the x and gives null, and an empty text leaves end at its start and gives null too.
  char *end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  return end != text.c_str() && *end == '\0' && std::isfinite(value) ? text
                                                                     : "null";
}

// Up to twelve significant digits: 1234.5 prints as 1234.5, while 1e15 prints as 1e+15, a form
// JSON accepts.
std::string number(double value) {
  if (!std::isfinite(value)) {
    return "null";
  }
  std::ostringstream text;
  text.precision(12);
  text << value;
  return text.str();
}

// UTC time with milliseconds, already in quotes. The count since the epoch is split in two: 1500
// ms gives second 1 and remainder 500, printed as 1970-01-01T00:00:01.500Z.
std::string isoTime(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      when.time_since_epoch())
                      .count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
  return quoted(text);
}

// Negative values mark an offset that is not known; 0 is a real offset and is printed.
std::string offsetOrNull(int64_t offset) {
  return offset >= 0 ? std::to_string(offset) : "null";
}

std::string partitionsJson(const RunFacts &facts) {
  std::string out = "[";
  bool firstOne = true;
  for (const auto &[partition, one] : facts.positions.partitions()) {
    const auto end = facts.endOffsets.find(partition);
    // A partition without an entry gets -1, which offsetOrNull prints as null.
    const int64_t endOffset = end != facts.endOffsets.end() ? end->second : -1;
    out += firstOne ? "" : ",";
    firstOne = false;
    // The lag is the distance from the committed offset to the partition's end: end 120 and
    // committed 100 give 20. It is null unless both are known, so that a negative marker never
    // enters the subtraction.
    out += "\n    {\"partition\": " + std::to_string(partition) +
           ", \"firstOffset\": " + offsetOrNull(one.firstOffset) +
           ", \"lastOffset\": " + offsetOrNull(one.lastOffset) +
           ", \"packets\": " + std::to_string(one.packets) +
           ", \"committed\": " + offsetOrNull(one.committed) +
           ", \"endOffset\": " + offsetOrNull(endOffset) + ", \"lag\": " +
           (endOffset >= 0 && one.committed >= 0
                ? std::to_string(endOffset - one.committed)
                : "null") +
           "}";
  }
  return out + (firstOne ? "]" : "\n  ]");
}

std::string flowJson(const FlowMeter &flow) {
  // Before the first packet the meter's times still hold their initial values, which would print
  // as a date nobody measured.
  if (flow.packets() == 0) {
    return "{\"firstPacket\": null, \"lastPacket\": null, "
           "\"packetsPerSecond\": null, \"payloadBytes\": 0, "
           "\"megabytesPerSecond\": null}";
  }
  const double seconds = flow.seconds();
  // Packets that were all taken in one batch share one time, so the seconds are 0 and the rate
  // becomes NAN, which number() prints as null. Otherwise 3000 packets over 2 seconds give 1500.
  const double rate =
      seconds > 0 ? static_cast<double>(flow.packets()) / seconds : NAN;
  // A megabyte here is 1,000,000 bytes: 5,000,000 bytes over 2 seconds give 2.5.
  const double mbps =
      seconds > 0 ? static_cast<double>(flow.bytes()) / 1e6 / seconds : NAN;
  return "{\"firstPacket\": " + isoTime(flow.firstWall()) +
         ", \"lastPacket\": " + isoTime(flow.lastWall()) +
         ", \"packetsPerSecond\": " + number(rate) +
         ", \"payloadBytes\": " + std::to_string(flow.bytes()) +
         ", \"megabytesPerSecond\": " + number(mbps) + "}";
}

std::string errorsJson(const ErrorTally &errors) {
  std::string reasons = "[";
  bool firstOne = true;
  for (const auto &[text, count] : errors.byText()) {
    reasons += std::string(firstOne ? "" : ", ") +
               "{\"reason\": " + quoted(text) +
               ", \"count\": " + std::to_string(count) + "}";
    firstOne = false;
  }
  return "{\"count\": " + std::to_string(errors.count()) +
         ", \"reasons\": " + reasons + "]}";
}

// Members without enclosing braces, so that sequenceJson can place them among a source's other
// members and also wrap them alone as the totals.
std::string figuresJson(const SequenceFigures &f) {
  return "\"packets\": " + std::to_string(f.packets) +
         ", \"missing\": " + std::to_string(f.missing) +
         ", \"duplicated\": " + std::to_string(f.duplicated) +
         ", \"reordered\": " + std::to_string(f.reordered) +
         ", \"restarts\": " + std::to_string(f.restarts);
}

// The sequence check's figures, per source and in all.
std::string sequenceJson(const SequenceCheck &check) {
  // The subtype is written for a source only when it is part of the key that tells sources apart.
  const bool byTelescope = check.settings().key == SequenceKey::Telescope;
  std::string sources = "[";
  bool firstOne = true;
  for (const SourceFigures &one : check.sources()) {
    sources +=
        std::string(firstOne ? "\n" : ",\n") +
        "      {\"telescopeId\": " + std::to_string(one.telescopeId) +
        (byTelescope ? "" : ", \"subType\": " + std::to_string(one.subType)) +
        ", " + figuresJson(one.figures) +
        ", \"firstSsc\": " + std::to_string(one.firstSsc) +
        ", \"highestSsc\": " + std::to_string(one.highestSsc) +
        ", \"checked\": " + (one.checked ? "true" : "false") + "}";
    firstOne = false;
  }
  sources += firstOne ? "]" : "\n    ]";
  return std::string("{\"key\": ") +
         (byTelescope ? "\"telescope\"" : "\"telescope-subtype\"") +
         ", \"modulus\": " + std::to_string(check.settings().modulus) +
         ", \"reorderRange\": " + std::to_string(check.reorderRange()) +
         ", \"runStep\": " + std::to_string(check.runStep()) +
         ", \"maxSources\": " + std::to_string(SequenceCheck::kMaxSources) +
         ",\n    \"totals\": {" + figuresJson(check.totals()) +
         "}, \"untracked\": " + std::to_string(check.untracked()) +
         ",\n    \"sources\": " + sources + "}";
}

// What --fail-on named, and what of it the run saw, with how many.
std::string failOnJson(const RunFacts &facts) {
  const FailOn &failOn = facts.configurator.run.failOn;
  // The order of this table is the order of the names in "asked"; "seen" follows facts.failures
  // instead. Either is an empty array when there is nothing to list.
  const std::pair<bool, const char *> names[] = {
      {failOn.undecodable, "undecodable"}, {failOn.missing, "missing"},
      {failOn.duplicated, "duplicated"},   {failOn.restarts, "restarts"},
      {failOn.reordered, "reordered"},     {failOn.errors, "errors"}};
  std::string asked, seen;
  for (const auto &[on, name] : names) {
    if (on) {
      asked += std::string(asked.empty() ? "" : ", ") + quoted(name);
    }
  }
  for (const FailedOn &failure : facts.failures) {
    seen += std::string(seen.empty() ? "" : ", ") +
            "{\"what\": " + quoted(failure.what) +
            ", \"count\": " + std::to_string(failure.count) + "}";
  }
  return "{\"asked\": [" + asked + "], \"seen\": [" + seen + "]}";
}

// The longest single wait for the partitions' ends.
const std::chrono::milliseconds kEndOffsetsSlice{250};

} // namespace

// The result has an entry for each partition in `positions`, with a negative value where no end
// could be learned, so a caller need not treat a failed request separately.
std::map<int32_t, int64_t> endOffsets(rd_kafka_t *rk,
                                      const PartitionPositions &positions,
                                      std::chrono::milliseconds timeout,
                                      const Interruption &interruption) {
  std::map<int32_t, int64_t> ends;
  if (positions.partitions().empty()) {
    return ends;
  }
  const char *topic = positions.topic().c_str();
  // Every partition asked at once, for its latest offset: one request to
  // each leader, where asking them one by one waited, for each, for the
  // fetch the leader was holding (up to fetch.wait.max.ms).
  PartitionListPtr asked(rd_kafka_topic_partition_list_new(
      static_cast<int>(positions.partitions().size())));
  // rd_kafka_offsets_for_times reads the offset field as the time to look up and writes its answer
  // into the same field; the END marker there asks for the latest offset.
  for (const auto &[partition, one] : positions.partitions()) {
    rd_kafka_topic_partition_list_add(asked.get(), topic, partition)->offset =
        RD_KAFKA_OFFSET_END;
  }
  // Asked in slices of kEndOffsetsSlice, so that a further Ctrl-C cuts the
  // wait short: each call blocks for its whole timeout when no leader
  // answers.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Starting from "timed out" lets the loop begin. If an interruption or a spent timeout prevents
  // the first call, the value stays and the partitions below take the fallback.
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR__TIMED_OUT;
  while (err == RD_KAFKA_RESP_ERR__TIMED_OUT && !interruption.happened()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    // With 400 ms left the waits are 250 ms and then about 150 ms. Only a timeout leads to another
    // slice; success or a different error ends the loop.
    err = rd_kafka_offsets_for_times(
        rk, asked.get(),
        static_cast<int>(std::min(left, kEndOffsetsSlice).count()));
  }
  for (const auto &[partition, one] : positions.partitions()) {
    const rd_kafka_topic_partition_t *answer =
        rd_kafka_topic_partition_list_find(asked.get(), topic, partition);
    int64_t low = -1, high = -1;
    // The field still holds the negative END marker where no answer was written, so the offset
    // counts only if the call succeeded, the partition has no error of its own and the value is
    // not negative.
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR && answer != nullptr &&
        answer->err == RD_KAFKA_RESP_ERR_NO_ERROR && answer->offset >= 0) {
      high = answer->offset;
    } else if (rd_kafka_get_watermark_offsets(rk, topic, partition, &low,
                                              &high) !=
               RD_KAFKA_RESP_ERR_NO_ERROR) {
      // The high watermark of the last fetch, where none came from the
      // cluster.
      high = -1;
    }
    ends[partition] = high;
  }
  return ends;
}

std::string reportJson(const RunFacts &facts) {
  const auto &params = facts.configurator.params;
  std::string properties = "{";
  bool firstOne = true;
  for (const auto &[name, value] : facts.configurator.clientProperties) {
    // Values pass through shownValue before quoting, as they do in the message for a refused
    // property.
    properties += std::string(firstOne ? "" : ", ") + quoted(name) + ": " +
                  quoted(shownValue(name, value));
    firstOne = false;
  }
  properties += "}";
  const PacketAccount &account = facts.account;
  // at() throws if one of the four parameters is absent. facts.packets goes in as it stands, so it
  // must already be the text of a JSON number. The "sequence" and "failOn" members are left out
  // altogether, not set to null, when the run did not ask for them. The text ends without a
  // newline; writeReport adds one for a file.
  return std::string("{\n") +
         "  \"parameters\": {\"groupID\": " + quoted(params.at("groupID")) +
         ", \"kafkaIp\": " + quoted(params.at("kafkaIp")) +
         ", \"kafkaPort\": " + quoted(params.at("kafkaPort")) +
         ", \"topic\": " + quoted(params.at("topic")) + "},\n" +
         "  \"properties\": " + properties + ",\n" +
         "  \"start\": " + isoTime(facts.start) + ",\n" +
         "  \"end\": " + isoTime(facts.end) + ",\n" +
         "  \"elapsedSeconds\": " + printedNumber(facts.elapsedSeconds) +
         ",\n" + "  \"packets\": " + facts.packets + ",\n" +
         "  \"packetsPerSecond\": " + printedNumber(facts.packetsPerSecond) +
         ",\n" + "  \"flow\": " + flowJson(facts.flow) + ",\n" +
         "  \"undecodable\": " + std::to_string(account.undecodable) + ",\n" +
         "  \"trailingBytes\": {\"packets\": " +
         std::to_string(account.trailing) +
         ", \"bytes\": " + std::to_string(account.trailingBytes) + "},\n" +
         "  \"errors\": " + errorsJson(facts.errors) + ",\n" +
         "  \"stop\": {\"by\": " + quoted(facts.stoppedBy) +
         ", \"text\": " + quoted(facts.stopText) + "},\n" +
         "  \"partitions\": " + partitionsJson(facts) + ",\n" +
         (facts.sequence != nullptr
              ? "  \"sequence\": " + sequenceJson(*facts.sequence) + ",\n"
              : std::string()) +
         "  \"committed\": " + (facts.committed ? "true" : "false") + ",\n" +
         (facts.configurator.run.failOn.any()
              ? "  \"failOn\": " + failOnJson(facts) + ",\n"
              : std::string()) +
         "  \"exitStatus\": " + std::to_string(facts.exitStatus) + "\n}";
}

// Returns the reason a report cannot be put at `path`, or an empty text if these checks find none.
// A path that does not exist yet is accepted, since stat then fails and the check moves on.
std::string reportPathProblem(const std::string &path) {
  if (path == "-") {
    return "";
  }
  struct stat status {};
  if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    return "it is a directory";
  }
  // Creates and removes the same kind of temporary file that writeReport starts with, so a
  // directory that refuses new files is noticed while an existing report stays untouched.
  std::string temporary = path + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) {
    return std::string("cannot create a file beside it: ") +
           std::strerror(errno);
  }
  close(fd);
  unlink(temporary.c_str());
  return "";
}

bool writeReport(const std::string &path, const std::string &json,
                 int standardOutput) {
  if (path == "-") {
    if (!writeWhole(standardOutput, json)) {
      printErrorLine(std::string("Cannot write the JSON report to standard "
                                 "output: ") +
                     std::strerror(errno));
      return false;
    }
    return true;
  }
  // Reads errno at the moment of the call, so the steps that close or unlink before calling it and
  // could change errno save the value first and restore it.
  auto failed = [&](const std::string &what) {
    printErrorLine("Cannot write the JSON report " + path + ": " + what + ": " +
                   std::strerror(errno));
    return false;
  };
  // The temporary file is made in the target's own directory because rename cannot move a file
  // from one file system to another.
  std::string temporary = path + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) {
    return failed("cannot create a file beside it");
  }
  const std::string text = json + "\n";
  size_t at = 0;
  // A write may accept only part of the text: if 4096 of 10000 bytes go out, the next call starts
  // at 4096 with 5904 left. A call interrupted by a signal before writing anything is simply
  // repeated.
  while (at < text.size()) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      const int err = errno;
      close(fd);
      unlink(temporary.c_str());
      errno = err;
      return failed("cannot write");
    }
    at += static_cast<size_t>(n);
  }
  // Readable as any file the user makes (mkstemp's is the owner's alone).
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  // The content is flushed to disk before the rename, so that the final name is not given to data
  // still waiting to be written. close is checked as well, since it can report a write error too.
  if (fsync(fd) != 0 || close(fd) != 0) {
    unlink(temporary.c_str());
    return failed("cannot write");
  }
  // rename replaces an existing report in one step; if it fails, the old report stays and the
  // temporary file is removed.
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(temporary.c_str());
    errno = err;
    return failed("cannot rename the new report into place");
  }
  return true;
}
