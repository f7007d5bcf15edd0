// Record codec throughput: a batch of 10,000 Brimlet records and 10,000 Block records written
// into one Packet and read back, against two copies in the same run: a plain memcpy of the same
// wire bytes, and a memcpy of the records' own memory, the fair bound for the writer, which must
// read every record whole (a record in memory is about twice its wire size). The writer's Packet
// is sized for the batch first, as memcpy's destination is, so that the figures compare the codec
// and not the buffer's doubling. Throughput counts wire bytes, also for the copy of the records.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/context.h"
#include "engine/packet_codec.h"
#include "engine/temp_storage.h"
#include "game/block/block.h"
#include "game/block/wall.h"
#include "game/entity/brimlet.h"
#include "game/item/log.h"
#include "game/record_codecs.h"

namespace {

constexpr size_t kRecords = 10000;

template <class R>
std::vector<R> make_records();

template <>
std::vector<Brimlet> make_records<Brimlet>() {
    std::vector<Brimlet> units(kRecords);
    for (size_t i = 0; i < kRecords; ++i) {
        Brimlet& b = units[i];
        b.id = 0x4000000000000000ull | i;
        b.owner_id = 1 + i % 7;
        b.p = world_pos(f32(i), f32(i) * 0.5f);
        b.v = v2(1, -1);
        b.health = 100;
        b.lifecycle_state = ENTITY_STATE::NONE;
        b.target_p = v2(f32(i) + 32, 7);
        b.equipped_tool_id = i * 3;
        b.selected = (i & 1) != 0;
        b.state = BRIMLET_STATE::WALKING;
        b.taskid = i;
        b.assigned = true;
    }
    return units;
}

template <>
std::vector<Block> make_records<Block>() {
    std::vector<Block> blocks(kRecords);
    for (size_t i = 0; i < kRecords; ++i) {
        Block& b = blocks[i];
        b.block_type = type_of<Wall>();
        b.id = i + 1;
        b.owner_id = 2;
        b.pos = {s64(i % 100), s64(i / 100)};
        b.state = BLOCK_STATE::BUILDING;
        b.needed_materials[0] = {type_of<Log>(), 16};
        b.build_progress = 0.5f;
    }
    return blocks;
}

struct Arena {
    Arena() {
        temporary_storage_init(storage, 64 << 20);
        context.temporary_storage = &storage;
    }
    ~Arena() {
        context.temporary_storage = nullptr;
        temporary_storage_free(storage);
    }
    TemporaryStorage storage;
};

template <class R>
Packet encode_batch(const std::vector<R>& records) {
    Packet packet;
    init_packet_to_write(packet);
    realloc_packet(packet, s64(records.size() * wire_min_size<R>()));
    for (const R& record : records) packet_write(packet, record);
    return packet;
}

void record_rate(benchmark::State& state, size_t bytes) {
    state.SetBytesProcessed(s64(state.iterations()) * s64(bytes));
    state.counters["MB/s"] =
        benchmark::Counter(f64(bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

template <class R>
void BM_Encode(benchmark::State& state) {
    Arena arena;
    const std::vector<R> records = make_records<R>();
    const size_t bytes = kRecords * wire_min_size<R>();
    for (auto _ : state) {
        Packet packet = encode_batch(records);
        benchmark::DoNotOptimize(packet.data);
        benchmark::ClobberMemory();
        temporary_storage_reset(arena.storage);
    }
    record_rate(state, bytes);
}

template <class R>
void BM_Decode(benchmark::State& state) {
    Arena arena;
    const Packet written = encode_batch(make_records<R>());
    const std::vector<u8> bytes(written.data, written.data + written.count);
    std::vector<R> records(kRecords);
    for (auto _ : state) {
        Packet packet;
        init_packet_to_read(packet, bytes.data(), s64(bytes.size()));
        bool ok = true;
        for (R& record : records) ok &= packet_read(packet, &record);
        if (!ok) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(records.data());
        benchmark::ClobberMemory();
    }
    record_rate(state, bytes.size());
}

template <class R>
void BM_Memcpy(benchmark::State& state) {
    const size_t size = kRecords * wire_min_size<R>();
    std::vector<u8> source(size, 0x5A), destination(size);
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), size);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    record_rate(state, size);
}

// The second reference: copying the records' memory, which the writer must read whole.
template <class R>
void BM_MemcpyRecords(benchmark::State& state) {
    const std::vector<R> records = make_records<R>();
    std::vector<u8> destination(records.size() * sizeof(R));
    for (auto _ : state) {
        std::memcpy(destination.data(), static_cast<const void*>(records.data()), destination.size());
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    record_rate(state, kRecords * wire_min_size<R>());
}

BENCHMARK_TEMPLATE(BM_Memcpy, Brimlet);
BENCHMARK_TEMPLATE(BM_MemcpyRecords, Brimlet);
BENCHMARK_TEMPLATE(BM_Encode, Brimlet);
BENCHMARK_TEMPLATE(BM_Decode, Brimlet);
BENCHMARK_TEMPLATE(BM_Memcpy, Block);
BENCHMARK_TEMPLATE(BM_MemcpyRecords, Block);
BENCHMARK_TEMPLATE(BM_Encode, Block);
BENCHMARK_TEMPLATE(BM_Decode, Block);

// Keeps each benchmark's MB/s for the closing summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("MB/s");
            if (it != run.counters.end()) rates_[run.benchmark_name()] = f64(it->second);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    f64 rate(const std::string& prefix) const {
        for (const auto& [name, value] : rates_)
            if (name.rfind(prefix, 0) == 0) return value;
        return 0;
    }

private:
    std::map<std::string, f64> rates_;
};

// One line per record: the codec against both copies of the same run. The copy of the records'
// memory is the fair bound for the writer, which must read every record whole.
template <class R>
void print_summary(const SummaryReporter& reporter, const char* kind) {
    f64 copy = reporter.rate(std::string("BM_Memcpy<") + kind + ">");
    f64 copy_records = reporter.rate(std::string("BM_MemcpyRecords<") + kind + ">");
    f64 encode = reporter.rate(std::string("BM_Encode<") + kind + ">");
    f64 decode = reporter.rate(std::string("BM_Decode<") + kind + ">");
    if (copy <= 0 || copy_records <= 0 || encode <= 0 || decode <= 0) return;
    std::printf("%s x%zu: memcpy %.0f MB/s, memcpy of the records in memory (%zu bytes for %zu on the wire) "
                "%.0f wire MB/s; encode %.0f MB/s (memcpy %.2fx faster, records copy %.2fx faster), decode %.0f MB/s "
                "(memcpy %.2fx faster)\n",
                kind, kRecords, copy, sizeof(R), wire_min_size<R>(), copy_records, encode, copy / encode,
                copy_records / encode, decode, copy / decode);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_summary<Brimlet>(reporter, "Brimlet");
    print_summary<Block>(reporter, "Block");
    benchmark::Shutdown();
    return 0;
}
