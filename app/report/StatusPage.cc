/*
 * Builds the JSON that the status page polls, keeps the samples its charts draw, and holds the
 * page itself. statusJson() joins one snapshot with the stored samples, and the page's script adds
 * the current figures to those samples before it draws. The history has a mutex of its own, so
 * samples can be taken on one thread while another turns them into JSON. A lag, an age or a
 * missing count that is not known travels as null, which the page shows as a dash or leaves out of
 * the chart.
 */
#include "report/StatusPage.h"

#include <nlohmann/json.hpp>

#include "check/SequenceJson.h"

using Json = nlohmann::json;

namespace {

// Wall-clock time, because the page turns it into a local time of day. It can jump when the clock
// is set, so the spacing of the samples is measured with the steady clock instead.
double unixSeconds() {
  return std::chrono::duration<double>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// putFigures() is given an ordered object, while the rest of the page's JSON uses the plain type,
// hence the conversion. It gives up the order of the keys, which the page does not need, since it
// reads them by name.
Json figuresJson(const SequenceFigures &figures) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  putFigures(out, figures);
  return Json(out);
}

Json pageSequenceJson(const SequenceSummary &sequence) {
  Json sources = Json::array();
  for (const SourceFigures &source : sequence.sources) {
    // The source's identity goes into the same object as its figures, so the script finds
    // x.telescopeId beside x.missing.
    Json one = figuresJson(source.figures);
    one["telescopeId"] = source.telescopeId;
    // When the check counts by telescope there is no single subtype to give; on null the page
    // leaves out the "kind" part of the source's name.
    one["subType"] =
        sequence.byTelescope ? Json(nullptr) : Json(source.subType);
    one["checked"] = source.checked;
    sources.push_back(std::move(one));
  }
  return {{"totals", figuresJson(sequence.totals)},
          {"untracked", sequence.untracked},
          {"sources", std::move(sources)}};
}

// The caller works out `value` before the call, so quantileMs() runs for a partition without ages
// too, and its result is then dropped.
Json orNull(bool known, double value) {
  return known ? Json(value) : Json(nullptr);
}

} // namespace

// May be called as often as figures are taken; the spacing is kept here. A thread that waited for
// the lock with an earlier time than last_ gets a negative difference and adds nothing.
void StatusHistory::sampleIfDue(const ReportSnapshot &now) {
  const auto at = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  // The first sample is taken whatever last_ holds. After one at 0 s, a call at 9.9 s is dropped,
  // one at 10.4 s is kept, and the next is not due before 20.4 s.
  if (!samples_.empty() && at - last_ < kEvery) {
    return;
  }
  last_ = at;
  samples_.push_back({unixSeconds(), now.packets,
                      now.sequence ? now.sequence->totals.missing : -1});
  // 360 samples at least 10 s apart span about an hour, or longer if calls come less often. A call
  // adds one sample at most, so removing one is enough to keep the limit.
  if (samples_.size() > kSamples) {
    samples_.pop_front();
  }
}

Json StatusHistory::json() const {
  Json all = Json::array();
  std::lock_guard<std::mutex> lock(mutex_);
  // New samples go in at the back, so this order is oldest first, which the script relies on when
  // it subtracts each sample from the next. The lock is held throughout, as sampleIfDue() may
  // remove the front one.
  for (const Sample &sample : samples_) {
    all.push_back({{"time", sample.time},
                   {"packets", sample.packets},
                   {"missing", sample.missing >= 0 ? Json(sample.missing)
                                                   : Json(nullptr)}});
  }
  return all;
}

// The text comes out on one line, and bytes that are not valid UTF-8 are replaced, where the
// default handler would throw and leave the page without an answer. Keys renamed here must be
// renamed in the page's script too.
std::string statusJson(const ReportSnapshot &now, const std::string &topic,
                       const std::function<int64_t(int32_t)> &endOf,
                       const StatusHistory &history) {
  Json partitions = Json::array();
  for (const auto &[partition, one] : now.partitions) {
    // endOf() is asked only for partitions held. A negative result means unknown and becomes null
    // below, while a lag of 0 stays a real 0.
    const int64_t behind = one.held ? one.lagBehind(endOf(partition)) : -1;
    // These ages are the snapshot's own, not the difference from an earlier one as in the status
    // line.
    const bool aged = one.age.count() > 0;
    partitions.push_back(
        {{"partition", partition},
         {"held", one.held},
         {"packets", one.packets},
         {"lag", behind >= 0 ? Json(behind) : Json(nullptr)},
         {"ageMedianSeconds", orNull(aged, one.age.quantileMs(0.5) / 1000)},
         {"ageP99Seconds", orNull(aged, one.age.quantileMs(0.99) / 1000)}});
  }
  uint64_t bytes = 0;
  for (const auto &[partition, one] : now.partitions) {
    bytes += one.bytes;
  }
  // The page uses "time" as the moment of the current figures and takes the last rate from it:
  // 1000 packets in a sample at 100 s and 1600 now at 103 s draw as 200 a second.
  Json status = {{"version", PC_VERSION},
                 {"topic", topic},
                 {"time", unixSeconds()},
                 {"packets", now.packets},
                 {"undecodable", now.undecodable},
                 {"errors", now.errors},
                 {"payloadBytes", bytes},
                 {"partitions", std::move(partitions)},
                 {"sequence", now.sequence ? pageSequenceJson(*now.sequence)
                                           : Json(nullptr)},
                 {"history", history.json()}};
  // The client's texts and the topic's name are not always UTF-8.
  return status.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The script calls refresh() on loading and every 2 s, and show() rebuilds the tables and charts
// from each answer. Values are set as text, so a topic name holding markup is shown as written. A
// figure above 0 turns red, except "pending"; a source that is not checked shows dashes. A chart
// needs two points, and a rate needs two samples, so the rate appears once two stored samples and
// the current figures exist. In a chart 120 high, zero lies at y 110 and the largest value at y
// 20.
const std::string &statusPage() {
  // Built once, on the first call, and kept until the program ends, so the reference stays valid
  // for callers. The PAGE delimiter lets the script hold a bracket followed by a quote, as in "
  // (not held)", without ending the literal.
  static const std::string page = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>packet-consumer</title>
<style>
body { font-family: system-ui, sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.4em; } h2 { font-size: 1.1em; margin-top: 1.5em; }
table { border-collapse: collapse; margin: .5em 0; }
th, td { padding: .25em .8em; border-bottom: 1px solid #ddd; text-align: right; }
th:first-child, td:first-child { text-align: left; }
.bad { color: #b00; font-weight: 600; }
.muted { color: #777; }
svg { border: 1px solid #ccc; background: #fafafa; }
figure { margin: .5em 0 1em; } figcaption { font-size: .9em; color: #555; }
</style>
</head>
<body>
<h1>packet-consumer <span id="topic" class="muted"></span></h1>
<p id="summary">Waiting for the first figures…</p>
<h2>Sources</h2>
<div id="sources"><p class="muted">No figures yet.</p></div>
<h2>Partitions</h2>
<div id="partitions"><p class="muted">No partition yet.</p></div>
<h2>The last hour</h2>
<figure><figcaption>Packets a second</figcaption>
<svg id="rate" width="640" height="120" role="img" aria-label="packets a second"></svg></figure>
<figure><figcaption>Packets missing</figcaption>
<svg id="missing" width="640" height="120" role="img" aria-label="packets missing"></svg></figure>
<p id="updated" class="muted"></p>
<script>
"use strict";
function el(tag, text, attrs) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  return e;
}
function svgEl(tag, text, attrs) {
  const e = document.createElementNS("http://www.w3.org/2000/svg", tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  return e;
}
function table(id, head, rows) {
  const t = el("table", null, {id: id});
  const tr = el("tr");
  for (const h of head) tr.appendChild(el("th", h));
  t.appendChild(tr);
  for (const row of rows) t.appendChild(row);
  return t;
}
function cell(value, field, bad) {
  return el("td", value === null ? "–" : value,
            {"data-field": field, "class": bad ? "bad" : ""});
}
function chart(svg, points) {
  while (svg.firstChild) svg.removeChild(svg.firstChild);
  const w = svg.width.baseVal.value, h = svg.height.baseVal.value;
  if (points.length < 2) {
    svg.appendChild(svgEl("text", "Not enough samples yet", {x: 10, y: h / 2}));
    return;
  }
  const t0 = points[0][0], t1 = points[points.length - 1][0];
  const top = Math.max(1, ...points.map(p => p[1]));
  const xy = points.map(p => [(p[0] - t0) / Math.max(t1 - t0, 1) * (w - 20) + 10,
                              h - 10 - p[1] / top * (h - 30)]);
  svg.appendChild(svgEl("polyline", null, {points: xy.map(p => p.join(",")).join(" "),
                                           fill: "none", stroke: "#36c", "stroke-width": 2}));
  svg.appendChild(svgEl("text", "max " + Math.round(top), {x: 10, y: 14, "font-size": 12}));
  const span = t1 - t0;
  svg.appendChild(svgEl("text", span < 120 ? Math.round(span) + " s" : Math.round(span / 60) + " min",
                        {x: w - 60, y: h - 2, "font-size": 12}));
}
function show(s) {
  document.getElementById("topic").textContent = s.topic;
  document.getElementById("summary").replaceChildren(
    "Packets ", el("b", s.packets, {id: "packets"}),
    ", undecodable ", el("b", s.undecodable, {id: "undecodable"}),
    ", errors ", el("b", s.errors, {id: "errors"}), ".");
  const sources = document.getElementById("sources");
  if (s.sequence === null) {
    sources.replaceChildren(el("p", "No sequence check: run with --check-sequence.",
                               {"class": "muted", id: "no-sequence"}));
  } else {
    const figures = ["missing", "pending", "late", "unseen", "duplicated", "reordered",
                     "restarts"];
    const rows = s.sequence.sources.map(x => {
      const tr = el("tr", null, {"data-source": x.telescopeId + "/" + (x.subType ?? "")});
      tr.appendChild(el("td", "telescope " + x.telescopeId +
                              (x.subType === null ? "" : " kind " + x.subType)));
      tr.appendChild(cell(x.packets, "packets"));
      for (const f of figures)
        tr.appendChild(cell(x.checked ? x[f] : null, f, x.checked && x[f] > 0 && f !== "pending"));
      return tr;
    });
    const total = el("tr", null, {"data-source": "totals"});
    total.appendChild(el("td", "all sources"));
    total.appendChild(cell(s.sequence.totals.packets, "packets"));
    for (const f of figures)
      total.appendChild(cell(s.sequence.totals[f], f, s.sequence.totals[f] > 0 && f !== "pending"));
    rows.push(total);
    sources.replaceChildren(table("source-table",
      ["source", "packets", ...figures], rows));
  }
  const parts = s.partitions.map(p => {
    const tr = el("tr", null, {"data-partition": p.partition});
    tr.appendChild(el("td", p.partition + (p.held ? "" : " (not held)")));
    tr.appendChild(cell(p.packets, "packets"));
    tr.appendChild(cell(p.lag, "lag"));
    tr.appendChild(cell(p.ageMedianSeconds === null ? null : p.ageMedianSeconds.toFixed(3),
                        "age-median"));
    tr.appendChild(cell(p.ageP99Seconds === null ? null : p.ageP99Seconds.toFixed(3),
                        "age-p99"));
    return tr;
  });
  document.getElementById("partitions").replaceChildren(parts.length === 0
    ? el("p", "No partition yet.", {"class": "muted"})
    : table("partition-table", ["partition", "packets", "lag", "age median s", "age p99 s"],
            parts));
  // The samples of the last hour, and the figures now.
  const h = s.history.concat([{time: s.time, packets: s.packets,
                               missing: s.sequence ? s.sequence.totals.missing : null}]);
  const rate = [];
  for (let i = 1; i < h.length; i++)
    rate.push([h[i].time, (h[i].packets - h[i - 1].packets) / (h[i].time - h[i - 1].time)]);
  chart(document.getElementById("rate"), rate);
  chart(document.getElementById("missing"),
        h.filter(x => x.missing !== null).map(x => [x.time, x.missing]));
  document.getElementById("updated").textContent =
    "Updated " + new Date(s.time * 1000).toLocaleTimeString() + " (every 2 s).";
}
async function refresh() {
  try {
    const r = await fetch("/status.json", {cache: "no-store"});
    if (r.ok) show(await r.json());
    else document.getElementById("updated").textContent = "The program answered " + r.status;
  } catch (e) {
    document.getElementById("updated").textContent = "The program does not answer: it has ended?";
  }
}
refresh();
setInterval(refresh, 2000);
</script>
</body>
</html>
)PAGE";
  return page;
}
