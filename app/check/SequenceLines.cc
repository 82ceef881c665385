/*
 * Renders the summary as text, a line per source and then the totals, with figuresText() wording
 * the figures of both alike. Pending values are not printed in either.
 */
#include "check/SequenceLines.h"

namespace {

// Late and unseen values are named only where there are any, so that a
// run that saw every partition whole reads as it always did.
std::string figuresText(const SequenceFigures &f) {
  std::string text = std::to_string(f.packets) + " packets, " +
                     std::to_string(f.missing) + " missing, ";
  if (f.late > 0) {
    text += std::to_string(f.late) + " late, ";
  }
  if (f.unseen > 0) {
    text += std::to_string(f.unseen) + " unseen, ";
  }
  return text + std::to_string(f.duplicated) + " duplicated, " +
         std::to_string(f.reordered) + " reordered, " +
         std::to_string(f.restarts) + " restarts";
}

} // namespace

std::string sequenceLines(const SequenceSummary &summary) {
  std::string text;
  size_t checked = 0;
  for (const SourceFigures &one : summary.sources) {
    text += "Sequence TelescopeID " + std::to_string(one.telescopeId);
    if (!summary.byTelescope) {
      text += " SubType " + std::to_string(one.subType);
    }
    // A source beyond the bounds gets its packet count alone and skips the counter below: of three
    // sources with one unchecked, the totals line says "2 sources".
    if (!one.checked) {
      text += ": " + std::to_string(one.figures.packets) +
              " packets, not checked: beyond the check's bounds\n";
      continue;
    }
    ++checked;
    text += ": " + figuresText(one.figures) + ", SSC " +
            std::to_string(one.firstSsc) + ".." +
            std::to_string(one.highestSsc) + "\n";
  }
  // Unlike the source lines this one ends without a newline, which is left to the caller; with no
  // sources it is the whole text.
  text += "Sequence totals: " + std::to_string(checked) + " sources, " +
          figuresText(summary.totals) + ", " +
          std::to_string(summary.untracked) + " untracked";
  return text;
}
