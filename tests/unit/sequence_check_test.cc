// The sequence check's window at its edges: each stream of counter values
// against the figures a reader of it would state.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "SequenceCheck.h"

std::ostream &operator<<(std::ostream &os, const SequenceFigures &f) {
  return os << "{" << f.packets << " packets, " << f.missing << " missing, "
            << f.duplicated << " duplicated, " << f.late << " late, "
            << f.restarts << " restarts}";
}

namespace {

struct Stream {
  const char *name;
  uint64_t modulus;
  std::vector<int64_t> values;
  SequenceFigures expected; // packets, missing, duplicated, late, restarts
};

void PrintTo(const Stream &stream, std::ostream *os) { *os << stream.name; }

const uint64_t k32 = uint64_t{1} << 32;
const int64_t kWindow = SequenceCheck::kMaxWindow;

class Window : public testing::TestWithParam<Stream> {};

TEST_P(Window, FiguresAreWhatTheStreamShows) {
  const Stream &stream = GetParam();
  SequenceCheck check({SequenceKey::TelescopeAndSubType, stream.modulus});
  for (int64_t value : stream.values) {
    check.note(7, 3, static_cast<int32_t>(static_cast<uint32_t>(value)));
  }
  EXPECT_EQ(check.totals(), stream.expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Edges, Window, testing::Values(
    Stream{"first_packet", k32, {41}, {1, 0, 0, 0, 0}},
    Stream{"a_gap_closed_late", k32, {0, 1, 3, 2, 4}, {5, 0, 0, 1, 0}},
    Stream{"a_gap_never_closed", k32, {0, 1, 4, 5}, {4, 2, 0, 0, 0}},
    Stream{"duplicate_of_the_highest", k32, {0, 1, 1, 2}, {4, 0, 1, 0, 0}},
    Stream{"duplicate_inside_the_window", k32, {0, 1, 2, 0}, {4, 0, 1, 0, 0}},
    Stream{"late_below_the_first", k32, {5, 6, 3}, {3, 1, 0, 1, 0}},
    // A jump of exactly the window is a gap; one more is a restart.
    Stream{"forward_just_inside", k32, {0, kWindow}, {2, kWindow - 1, 0, 0, 0}},
    Stream{"forward_just_outside", k32, {0, kWindow + 1}, {2, 0, 0, 0, 1}},
    // Back by less than the window is late; by the window, a restart.
    Stream{"back_just_inside", k32, {kWindow, kWindow - 1, 1}, {3, kWindow - 3, 0, 2, 0}},
    Stream{"back_just_outside", k32, {kWindow, 0}, {2, 0, 0, 0, 1}},
    // A gap that falls out of the window stays missing.
    Stream{"gap_leaves_the_window", k32, {0, 2, 2 + kWindow, 1}, {4, kWindow, 0, 0, 1}},
    Stream{"wraps_at_2_32", k32, {int64_t(k32) - 2, int64_t(k32) - 1, 0, 2}, {4, 1, 0, 0, 0}},
    Stream{"wraps_at_16384", 16384, {16382, 16383, 0, 1}, {4, 0, 0, 0, 0}},
    Stream{"late_across_the_wrap", 16384, {16383, 1, 0}, {3, 0, 0, 1, 0}},
    // 14-bit counters: a quarter of the modulus is the window.
    Stream{"small_modulus_window", 16384, {0, 4096}, {2, 4095, 0, 0, 0}},
    Stream{"small_modulus_restart", 16384, {0, 4097}, {2, 0, 0, 0, 1}},
    Stream{"small_modulus_back_beyond", 16384, {5000, 904}, {2, 0, 0, 0, 1}},
    Stream{"restart_sums_both_stretches", k32, {10, 12, 1000000, 1000002}, {4, 2, 0, 0, 1}}),
    [](const testing::TestParamInfo<Stream> &info) { return info.param.name; });
// clang-format on

TEST(SequenceCheck, SourcesAreKeyedAndListedInOrderWithTheirLines) {
  SequenceCheck byKind({SequenceKey::TelescopeAndSubType, k32});
  SequenceCheck byTelescope({SequenceKey::Telescope, k32});
  // One telescope's counter shared by two kinds, interleaved.
  for (int32_t ssc = 0; ssc < 6; ++ssc) {
    for (SequenceCheck *check : {&byKind, &byTelescope}) {
      check->note(9, ssc % 2, ssc);
      check->note(2, 0, ssc);
    }
  }
  EXPECT_EQ(byKind.lines(),
            "Sequence TelescopeID 2 SubType 0: 6 packets, 0 missing, 0 "
            "duplicated, 0 late, 0 restarts, SSC 0..5\n"
            "Sequence TelescopeID 9 SubType 0: 3 packets, 2 missing, 0 "
            "duplicated, 0 late, 0 restarts, SSC 0..4\n"
            "Sequence TelescopeID 9 SubType 1: 3 packets, 2 missing, 0 "
            "duplicated, 0 late, 0 restarts, SSC 1..5\n"
            "Sequence totals: 3 sources, 12 packets, 4 missing, 0 "
            "duplicated, 0 late, 0 restarts, 0 untracked");
  EXPECT_EQ(byTelescope.lines(),
            "Sequence TelescopeID 2: 6 packets, 0 missing, 0 duplicated, 0 "
            "late, 0 restarts, SSC 0..5\n"
            "Sequence TelescopeID 9: 6 packets, 0 missing, 0 duplicated, 0 "
            "late, 0 restarts, SSC 0..5\n"
            "Sequence totals: 2 sources, 12 packets, 0 missing, 0 "
            "duplicated, 0 late, 0 restarts, 0 untracked");
}

TEST(SequenceCheck, SourcesBeyondTheBoundAreUntracked) {
  SequenceCheck check({SequenceKey::Telescope, k32});
  for (int32_t telescope = 0; telescope < 4100; ++telescope) {
    check.note(telescope, 0, 0);
  }
  check.note(5000, 0, 1);
  check.note(1, 0, 1);
  EXPECT_EQ(check.sources().size(), SequenceCheck::kMaxSources);
  EXPECT_EQ(check.untracked(), 5);
  EXPECT_EQ(check.totals().packets, 4097);
}

} // namespace
