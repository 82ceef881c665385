/*
 * Builds the summary as an ordered JSON tree, whose keys come out in the order they are put in,
 * and can also write a range list straight to text. putFigures() fills both the sources and the
 * totals, so the two carry the same keys. rangesJson() and writeSeenRanges() spell out a range
 * separately, once as values and once as text: a key added, renamed or moved in one must be
 * changed in the other too.
 */
#include "check/SequenceJson.h"

#include <utility>

using Json = nlohmann::ordered_json;

namespace {

// A negative time stands for none and becomes null; 0 is still a time.
Json timeOrNull(int64_t ms) { return ms >= 0 ? Json(ms) : Json(nullptr); }

Json rangesJson(const std::vector<SeenRange> &ranges) {
  Json out = Json::array();
  for (const SeenRange &range : ranges) {
    out.push_back({{"partition", range.partition},
                   {"firstOffset", range.firstOffset},
                   {"lastOffset", range.lastOffset},
                   {"firstSsc", range.firstSsc},
                   {"step", range.step},
                   {"packets", range.packets},
                   {"firstTimeMs", timeOrNull(range.firstTimeMs)},
                   {"lastTimeMs", timeOrNull(range.lastTimeMs)}});
  }
  return out;
}

} // namespace

void putFigures(Json &into, const SequenceFigures &f) {
  into["packets"] = f.packets;
  into["missing"] = f.missing;
  into["pending"] = f.pending;
  into["late"] = f.late;
  into["unseen"] = f.unseen;
  into["duplicated"] = f.duplicated;
  into["reordered"] = f.reordered;
  into["restarts"] = f.restarts;
}

Json sequenceJson(const SequenceSummary &summary,
                  const std::string &rangesMarker) {
  Json sources = Json::array();
  for (const SourceFigures &one : summary.sources) {
    Json source = {{"telescopeId", one.telescopeId}};
    if (!summary.byTelescope) {
      source["subType"] = one.subType;
    }
    putFigures(source, one.figures);
    source["firstSsc"] = one.firstSsc;
    source["highestSsc"] = one.highestSsc;
    source["checked"] = one.checked;
    // The index is the number of sources pushed so far, so it must be read before the push_back
    // below: with the marker "R" the first source gets "R0", the second "R1".
    source["ranges"] =
        rangesMarker.empty()
            ? rangesJson(one.ranges)
            : Json(rangesMarker + std::to_string(sources.size()));
    source["rangesCut"] = one.rangesCut;
    sources.push_back(std::move(source));
  }
  Json totals = Json::object();
  putFigures(totals, summary.totals);
  return {{"key", summary.byTelescope ? "telescope" : "telescope-subtype"},
          {"modulus", summary.modulus},
          {"reorderRange", summary.reorderRange},
          {"runStep", summary.runStep},
          {"maxSources", summary.maxSources},
          {"totals", totals},
          {"untracked", summary.untracked},
          {"sources", sources}};
}

bool writeSeenRanges(const std::vector<SeenRange> &ranges,
                     const std::function<bool(std::string_view)> &out) {
  std::string text = "[";
  auto time = [](int64_t ms) {
    return ms >= 0 ? std::to_string(ms) : std::string("null");
  };
  for (size_t i = 0; i < ranges.size(); ++i) {
    const SeenRange &range = ranges[i];
    // The comma hangs on the index, not on `text`, which is empty again after a piece has been
    // handed over.
    text += (i > 0 ? ", {" : "{");
    text += "\"partition\": " + std::to_string(range.partition) +
            ", \"firstOffset\": " + std::to_string(range.firstOffset) +
            ", \"lastOffset\": " + std::to_string(range.lastOffset) +
            ", \"firstSsc\": " + std::to_string(range.firstSsc) +
            ", \"step\": " + std::to_string(range.step) +
            ", \"packets\": " + std::to_string(range.packets) +
            ", \"firstTimeMs\": " + time(range.firstTimeMs) +
            ", \"lastTimeMs\": " + time(range.lastTimeMs) + "}";
    // Tested only after a whole range, so a piece may run a little past 65536 bytes but never
    // splits a range.
    if (text.size() >= 65536) {
      if (!out(text)) {
        return false;
      }
      text.clear();
    }
  }
  // Without ranges the one piece written is "[]"; right after a full piece the last one is "]"
  // alone.
  text += "]";
  return out(text);
}
