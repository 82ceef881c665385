// bench/decode-ab's program: two revisions of the decoder, A and B, linked
// into one process (see decode-ab-side.cc) and timed in turn on the same
// packets, A then B in odd rounds and B then A in even ones, each turn a
// few milliseconds. Two processes run one after the other on this machine
// differ by more than a change of a few per cent (a program against a copy
// of itself: 0.74 to 1.66 × in a round); turns this short share the
// machine's state, and a revision against itself gave 0.94 to 1.05 × in
// the median of every row. Packets: large (40 PDM blocks) or medium (8), their
// sample arrays in each layout bench-decode knows, from a warm pool of 64
// packets and from a cold one of 256 MB.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Packets.hh"

namespace decode_ab_a {
size_t decodeAll(const std::vector<bench::Bytes> &packets, int passes);
int64_t sampleSum(const std::vector<bench::Bytes> &packets);
} // namespace decode_ab_a
namespace decode_ab_b {
size_t decodeAll(const std::vector<bench::Bytes> &packets, int passes);
int64_t sampleSum(const std::vector<bench::Bytes> &packets);
} // namespace decode_ab_b

namespace {

constexpr const char *kLayouts[] = {
    "one block",     "blocks of 8",  "random 1-16", "one item a block",
    "random shares", "random 17-63", "sized 1-16"};
constexpr int kLayoutCount = sizeof kLayouts / sizeof *kLayouts;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double secondsOf(size_t (*decodeAll)(const std::vector<bench::Bytes> &, int),
                 const std::vector<bench::Bytes> &packets, int passes) {
  const auto start = std::chrono::steady_clock::now();
  volatile size_t blocks = decodeAll(packets, passes);
  (void)blocks;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// One layout, warm or cold: GB/s of each side and B ÷ A in each round.
bool compare(int blocks, bench::Layout layout, bool cold, int rounds) {
  constexpr size_t kColdBytes = size_t{256} << 20;
  const size_t perPacket = bench::packet(blocks, 1, 0, layout).size();
  const auto packets = bench::pool(
      blocks, 0, cold ? static_cast<uint32_t>(kColdBytes / perPacket) : 64,
      layout);
  // About 30 MB a turn: a few milliseconds.
  const int passes = cold ? 1 : std::max<int>(1, (30 << 20) / (64 * perPacket));
  size_t bytes = 0;
  for (const bench::Bytes &packet : packets) {
    bytes += packet.size();
  }
  bytes *= static_cast<size_t>(passes);
  if (decode_ab_a::sampleSum(packets) != decode_ab_b::sampleSum(packets)) {
    std::printf("A and B decode %s differently\n",
                kLayouts[static_cast<int>(layout)]);
    return false;
  }
  std::vector<double> a, b, ratios;
  for (int round = 0; round < rounds; ++round) {
    double seconds[2];
    for (int turn = 0; turn < 2; ++turn) {
      const int side = (round + turn) % 2;
      seconds[side] =
          secondsOf(side == 0 ? decode_ab_a::decodeAll : decode_ab_b::decodeAll,
                    packets, passes);
    }
    a.push_back(static_cast<double>(bytes) / seconds[0] / 1e9);
    b.push_back(static_cast<double>(bytes) / seconds[1] / 1e9);
    ratios.push_back(seconds[0] / seconds[1]);
  }
  std::printf("| %s | %s | %s | %.2f | %.2f | %.3f | %.3f–%.3f |\n",
              blocks == 40  ? "large"
              : blocks == 8 ? "medium"
                            : "other",
              cold ? "cold" : "warm", kLayouts[static_cast<int>(layout)],
              median(a), median(b), median(ratios),
              *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
  std::fflush(stdout);
  return true;
}

} // namespace

// decode-ab ROUNDS BLOCKS...: every layout of packets of each number of PDM
// blocks, warm in ROUNDS rounds and cold in a third as many (at least 3).
int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ROUNDS BLOCKS...\n", argv[0]);
    return 2;
  }
  const int rounds = std::max(1, std::atoi(argv[1]));
  std::printf(
      "| size | pool | layout | A GB/s | B GB/s | B ÷ A, median "
      "| B ÷ A, lowest–highest round |\n|---|---|---|---:|---:|---:|---|\n");
  for (int arg = 2; arg < argc; ++arg) {
    const int blocks = std::atoi(argv[arg]);
    for (const bool cold : {false, true}) {
      for (int layout = 0; layout < kLayoutCount; ++layout) {
        if (!compare(blocks, static_cast<bench::Layout>(layout), cold,
                     cold ? std::max(3, rounds / 3) : rounds)) {
          return 1;
        }
      }
    }
  }
  return 0;
}
