// Decode throughput of one S22 packet at a time, as packet-consumer decodes
// it (one stream, decoder and record reused from packet to packet), beside
// the Apache Avro C library's generic reader on the same bytes (a fresh
// reader and value per packet). Packets: small (no PDM blocks), medium (8)
// and large (40), each block with two arrays of 64 samples in 0..4095; and
// a packet of about 1 MB whose 3,700 PDM blocks come one per array block.
// Each of our runs also reports its heap allocations per packet, counted
// after the first packets. sequenceCheck: what --check-sequence adds to each
// packet, on the header fields decoding has already read. runFigures: what
// the run's figures cost a packet, both threads' counting and their
// handing over once a batch; runFiguresSnapshot: one reader's snapshot (a
// status line, a scrape of the metrics).

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <avro.h>
#include <benchmark/benchmark.h>

#include "Packets.hh"
#include "avro/Decoder.hh"
#include "avro/Stream.hh"
#include "check/SequenceCheck.h"
#include "kafka/ErrorTally.h"
#include "run/PartitionTally.h"
#include "run/RunFigures.h"
#include "schema/S22.hh"
#include "tests/support/CountingNew.hh"

namespace {

using bench::Bytes;
using bench::Layout;
using bench::packet;
using bench::pool;

void count(benchmark::State &state, size_t bytes) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Decodes the pool's packets in turn as packet-consumer does, on one int
// path; allocations are counted once every packet of the pool has been
// decoded once.
void decodeAll(benchmark::State &state, const std::vector<Bytes> &packets,
               avro::IntPath path) {
  if (!avro::runsHere(path)) {
    state.SkipWithError("this processor cannot run the path");
    return;
  }
  avro::MemoryInputStream in;
  auto decoder = avro::binaryDecoder(path);
  S22::S22 record;
  auto decodeOne = [&](const Bytes &p) {
    in.reset(p.data(), p.size());
    decoder->init(in);
    avro::decode(*decoder, record);
    benchmark::DoNotOptimize(record);
  };
  for (const Bytes &p : packets) {
    decodeOne(p);
  }
  size_t i = 0, bytes = 0;
  const size_t before = allocationCount();
  for (auto _ : state) {
    const Bytes &p = packets[i++ % packets.size()];
    decodeOne(p);
    bytes += p.size();
  }
  state.counters["allocs/packet"] =
      benchmark::Counter(static_cast<double>(allocationCount() - before) /
                         static_cast<double>(state.iterations()));
  count(state, bytes);
}

void ours(benchmark::State &state) {
  decodeAll(state, pool(static_cast<int>(state.range(0))),
            avro::fastestIntPath());
}

// The large packets on each int path.
void oursOnPath(benchmark::State &state) {
  decodeAll(state, pool(40), static_cast<avro::IntPath>(state.range(0)));
}

// The large packets with their sample arrays in array blocks of each
// layout, on the fastest path and on the scalar one.
void oursLayout(benchmark::State &state) {
  decodeAll(state, pool(40, 0, 64, static_cast<Layout>(state.range(0))),
            state.range(1) != 0 ? avro::IntPath::Scalar
                                : avro::fastestIntPath());
}

// The large packets with samples from -100 to 100, most of them one byte
// on the wire, in each layout.
void oursSmallSamples(benchmark::State &state) {
  decodeAll(state, pool(40, 0, 64, static_cast<Layout>(state.range(0)), 100),
            avro::fastestIntPath());
}

// Packets of `blocks` PDM blocks in `layout` from a pool of 256 MB, far
// beyond the caches: every packet comes from memory, as a fetched message
// does on a decoding thread.
void decodeCold(benchmark::State &state, int blocks, Layout layout) {
  constexpr size_t kPoolBytes = size_t{256} << 20;
  const size_t perPacket = packet(blocks, 1, 0, layout).size();
  decodeAll(
      state,
      pool(blocks, 0, static_cast<uint32_t>(kPoolBytes / perPacket), layout),
      avro::fastestIntPath());
}

// The large packets in each layout, cold.
void oursLayoutCold(benchmark::State &state) {
  decodeCold(state, 40, static_cast<Layout>(state.range(0)));
}

// The medium packets, their arrays in one block each, cold.
void oursMediumCold(benchmark::State &state) {
  decodeCold(state, 8, Layout::One);
}

// The same pool as oursLayoutCold's of one block, only read: each packet's
// bytes summed eight at a time, packet after packet. What one core reads
// from memory the way the decoder meets it.
void memoryReadCold(benchmark::State &state) {
  constexpr size_t kPoolBytes = size_t{256} << 20;
  const size_t perPacket = packet(40, 1, 0, Layout::One).size();
  const std::vector<Bytes> packets =
      pool(40, 0, static_cast<uint32_t>(kPoolBytes / perPacket), Layout::One);
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const Bytes &p = packets[i++ % packets.size()];
    uint64_t sum = 0;
    for (size_t at = 0; at + 8 <= p.size(); at += 8) {
      uint64_t word;
      std::memcpy(&word, p.data() + at, sizeof word);
      sum += word;
    }
    benchmark::DoNotOptimize(sum);
    bytes += p.size();
  }
  count(state, bytes);
}

// About 1 MB, every PDM block in an array block of its own.
void oursOneBlockPerArrayBlock(benchmark::State &state) {
  decodeAll(state, pool(3700, 1, 4), avro::fastestIntPath());
}

std::string schemaJson() {
  std::ifstream file(SCHEMA_PATH);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void avroC(benchmark::State &state) {
  const auto packets = pool(static_cast<int>(state.range(0)));
  const std::string json = schemaJson();
  avro_schema_t schema = nullptr;
  if (avro_schema_from_json_length(json.data(), json.size(), &schema) != 0) {
    state.SkipWithError(avro_strerror());
    return;
  }
  avro_value_iface_t *iface = avro_generic_class_from_schema(schema);
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const Bytes &p = packets[i++ % packets.size()];
    avro_reader_t reader =
        avro_reader_memory(reinterpret_cast<const char *>(p.data()),
                           static_cast<int64_t>(p.size()));
    avro_value_t value;
    avro_generic_value_new(iface, &value);
    if (avro_value_read(reader, &value) != 0) {
      state.SkipWithError(avro_strerror());
    }
    benchmark::DoNotOptimize(value);
    avro_value_decref(&value);
    avro_reader_free(reader);
    bytes += p.size();
  }
  count(state, bytes);
  avro_value_iface_decref(iface);
  avro_schema_decref(schema);
}

// The check fed as the decoding thread feeds it: `sources` sources
// (telescopes and kinds) interleaved, each counter advancing by one, about
// one packet in a thousand lost and one in a thousand repeated, and the
// stream spread over partitions as `layout` says: 0, all in one partition;
// 1, over 3 partitions in chunks of 5,000 packets (a backlog written by a
// sticky partitioner); 2, over 3 partitions packet by packet. The
// timestamps move on by a millisecond every 100 packets; each packet
// carries its offset in its partition.
void sequenceCheck(benchmark::State &state) {
  const int sources = static_cast<int>(state.range(0));
  const int layout = static_cast<int>(state.range(1));
  std::mt19937 rng(7);
  struct Header {
    int32_t telescope, subType, ssc, partition;
    size_t source;
  };
  std::vector<Header> stream;
  std::vector<int32_t> next(static_cast<size_t>(sources), 0);
  const int packets = std::max(1 << 16, 64 * sources);
  for (int i = 0; i < packets; ++i) {
    const int source = i % sources;
    int32_t ssc = next[static_cast<size_t>(source)]++;
    if (rng() % 1000 == 0) {
      ssc = next[static_cast<size_t>(source)]++; // one lost
    } else if (rng() % 1000 == 0 && ssc > 2) {
      ssc -= 2; // a value seen two packets before
    }
    const int32_t partition = layout == 0   ? 0
                              : layout == 1 ? (i / 5000) % 3
                                            : i % 3;
    stream.push_back({1 + source / 2, source % 2, ssc, partition,
                      static_cast<size_t>(source)});
  }
  SequenceCheck check({SequenceKey::TelescopeAndSubType, uint64_t{1} << 32});
  // As a decoding thread feeds it: through a follower, handed over every
  // thousand packets.
  std::unique_ptr<SequenceFollower> follower = check.follower();
  size_t i = 0;
  int64_t time = 0;
  // Each round of the stream goes on where the last one ended, source by
  // source.
  std::vector<int32_t> offset(static_cast<size_t>(sources), 0);
  // Each partition's messages' offsets, as the ranges of values seen keep
  // them.
  int64_t messageOffsets[3] = {0, 0, 0};
  for (auto _ : state) {
    const Header &h = stream[i];
    follower->note({h.telescope, h.subType, h.ssc + offset[h.source],
                    h.partition, time / 100,
                    messageOffsets[static_cast<size_t>(h.partition)]++});
    if (++time % 1000 == 0) {
      follower->publish(0);
    }
    if (++i == stream.size()) {
      i = 0;
      for (size_t s = 0; s < offset.size(); ++s) {
        offset[s] += next[s];
      }
    }
  }
  follower->finish();
  check.finish();
  benchmark::DoNotOptimize(check.totals());
  state.SetItemsProcessed(state.iterations());
}

// Batches of 1,000 packets, each of one of `partitions` partitions in runs
// of 250, as the polling thread counts them when it takes them and a
// decoding thread when it has decoded them; both hand their tallies over
// once a batch.
void runFigures(benchmark::State &state) {
  const int32_t partitions = static_cast<int32_t>(state.range(0));
  ErrorTally errors;
  RunFigures figures(errors);
  RunFigures::Part &polling = figures.newPart();
  RunFigures::Part &decoding = figures.newPart();
  PartitionTally taken, decoded;
  PartitionTally::TakenRun run;
  int64_t packet = 0, batchBytes = 0;
  for (auto _ : state) {
    const int32_t partition = static_cast<int32_t>((packet / 250) % partitions);
    const int64_t offset = packet / 250 / partitions * 250 + packet % 250;
    if (partition != run.partition) {
      taken.countTaken(run);
      run = {partition, offset, offset, 0, 0};
    }
    ++run.packets;
    run.bytes += 2140;
    run.lastOffset = offset;
    batchBytes += 2140;
    PartitionFigures &counted = decoded.at(partition);
    counted.age.add(packet % 37);
    counted.timestampType = RD_KAFKA_TIMESTAMP_CREATE_TIME;
    if (++packet % 1000 == 0) {
      taken.countTaken(run);
      run = {};
      figures.addTaken(polling, taken);
      figures.taken(1000, static_cast<uint64_t>(batchBytes));
      figures.add(decoding, decoded);
      batchBytes = 0;
    }
  }
  benchmark::DoNotOptimize(figures.snapshot().packets);
  state.SetItemsProcessed(state.iterations());
}

// A snapshot of a run that has counted packets on `partitions` partitions.
void runFiguresSnapshot(benchmark::State &state) {
  const int32_t partitions = static_cast<int32_t>(state.range(0));
  ErrorTally errors;
  RunFigures figures(errors);
  RunFigures::Part &part = figures.newPart();
  PartitionTally taken;
  for (int32_t p = 0; p < partitions; ++p) {
    PartitionFigures &one = taken.at(p);
    one.packets = 1000;
    one.bytes = 2140000;
    one.firstOffset = 0;
    one.lastOffset = 999;
    for (int i = 0; i < 1000; ++i) {
      one.age.add(i % 37);
    }
  }
  figures.addTaken(part, taken);
  for (auto _ : state) {
    benchmark::DoNotOptimize(figures.snapshot());
  }
}

} // namespace

BENCHMARK(runFigures)->ArgName("partitions")->Arg(4)->Arg(256);
BENCHMARK(runFiguresSnapshot)->ArgName("partitions")->Arg(4)->Arg(256);
BENCHMARK(sequenceCheck)
    ->ArgNames({"sources", "layout"})
    ->ArgsProduct({{1, 64, 1024, 4096}, {0, 1, 2}});
BENCHMARK(ours)->ArgName("blocks")->Arg(0)->Arg(8)->Arg(40);
BENCHMARK(oursOnPath)
    ->ArgName("path(0:scalar,1:sse2,2:avx2)")
    ->Arg(static_cast<int>(avro::IntPath::Scalar))
    ->Arg(static_cast<int>(avro::IntPath::Sse2))
    ->Arg(static_cast<int>(avro::IntPath::Avx2));
BENCHMARK(oursOneBlockPerArrayBlock);
BENCHMARK(oursLayout)
    ->ArgNames({"layout(0:one,1:eights,2:random,3:ones,4:shares,5:mid,6:sized)",
                "scalar"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 1}});
BENCHMARK(oursSmallSamples)
    ->ArgName("layout(0:one,2:random,3:ones,4:shares)")
    ->Arg(0)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4);
BENCHMARK(oursLayoutCold)
    ->ArgName("layout(0:one,1:eights,2:random,3:ones,4:shares,5:mid,6:sized)")
    ->DenseRange(0, 6);
BENCHMARK(oursMediumCold);
BENCHMARK(memoryReadCold);
BENCHMARK(avroC)->ArgName("blocks")->Arg(0)->Arg(8)->Arg(40);

BENCHMARK_MAIN();
