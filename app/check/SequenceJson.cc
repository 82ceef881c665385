#include "check/SequenceJson.h"

#include <utility>

using Json = nlohmann::ordered_json;

namespace {

void putFigures(Json &into, const SequenceFigures &f) {
  into["packets"] = f.packets;
  into["missing"] = f.missing;
  into["duplicated"] = f.duplicated;
  into["reordered"] = f.reordered;
  into["restarts"] = f.restarts;
}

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

Json sequenceJson(const SequenceSummary &summary) {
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
    source["ranges"] = rangesJson(one.ranges);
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
