// One replication pass with every entity changed: 32 clients logged in over loopback ENet, each
// subscribed to 100 READY chunks of its own, and 5,000 worker units spread over those chunks,
// all moved (and so dirty) before every pass. The pass is timed alone; marking the units dirty,
// the host flush and the clients' receipt happen between passes. Beside it, the encoding of the
// same 5,000 records alone (each into a packet of its own, as the pass encodes them), the part
// of the pass that no batching can save.
#include <benchmark/benchmark.h>
#include <enet/enet.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

#include "bench/bench_world.h"
#include "engine/frame_clock.h"
#include "engine/temp_storage.h"
#include "game/chunk.h"
#include "game/chunk_group.h"
#include "game/entity/brimlet.h"
#include "game/object_kinds.h"
#include "game/player.h"
#include "game/record_codecs.h"
#include "game/server/chunk_subscriptions.h"
#include "game/server/connections.h"
#include "game/server/replication_pass.h"
#include "game/server/server.h"

namespace {

constexpr s64 CLIENTS = 32;
constexpr s64 CHUNKS_PER_CLIENT = 100;
constexpr s64 UNITS = 5000;

struct Fanout {
    ENetHost* server = nullptr;
    ENetHost* clients = nullptr;
    std::vector<ENetPeer*> server_peers;
    std::vector<Brimlet*> units;
    s64 received_bytes = 0;
};

// The clients' side: takes everything that has arrived, counting its bytes.
void drain_clients(Fanout& f) {
    ENetEvent event;
    while (enet_host_service(f.clients, &event, 0) > 0) {
        if (event.type != ENET_EVENT_TYPE_RECEIVE) continue;
        f.received_bytes += s64(event.packet->dataLength);
        enet_packet_destroy(event.packet);
    }
}

// Pumps both hosts until the clients have received `bytes` in all, or 50 ms have passed.
void deliver(Fanout& f, s64 bytes) {
    f64 start = perf_now();
    while (f.received_bytes < bytes && perf_elapsed_ms(start) < 50) {
        ENetEvent event;
        while (enet_host_service(f.server, &event, 0) > 0)
            if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
        enet_host_flush(f.server);
        drain_clients(f);
    }
}

bool connect_clients(Fanout& f) {
    for (int attempt = 0; attempt < 50 && !f.server; ++attempt) {
        ENetAddress address{};
        enet_address_set_host_ip(&address, "127.0.0.1");
        address.port = enet_uint16(20000 + (getpid() * 7 + attempt * 131) % 40000);
        f.server = enet_host_create(&address, size_t(CLIENTS), 2, 0, 0);
    }
    if (!f.server) return false;
    configure_client_host(f.server);
    client_host = f.server;
    f.clients = enet_host_create(nullptr, size_t(CLIENTS), 2, 0, 0);
    if (!f.clients) return false;
    for (s64 i = 0; i < CLIENTS; ++i)
        if (!enet_host_connect(f.clients, &f.server->address, 2, 0)) return false;
    f64 start = perf_now();
    while (s64(f.server_peers.size()) < CLIENTS && perf_elapsed_ms(start) < 5000) {
        ENetEvent event;
        while (enet_host_service(f.server, &event, 1) > 0)
            if (event.type == ENET_EVENT_TYPE_CONNECT) f.server_peers.push_back(event.peer);
        drain_clients(f);
    }
    return s64(f.server_peers.size()) == CLIENTS;
}

// Client i's chunks: a 10 x 10 block of its own, the blocks side by side.
chunk_key client_chunk(s64 client, s64 n) {
    return chunk_key(s32((client % 8) * 10 + n % 10), s32((client / 8) * 10 + n / 10));
}

bool build_world(Fanout& f) {
    reset_tilemap_record();
    init_tilemap(tilemap);
    for (s64 i = 0; i < CLIENTS; ++i) {
        Player record;
        record.id = u64(i + 1);
        record.username = "player" + std::to_string(i + 1);
        Player* player = put_player(record);
        ENetPeer* peer = f.server_peers[size_t(i)];
        peer->data = new u64(u64(player->id));
        player->peer = peer;
        player->logged_in = true;
        for (s64 n = 0; n < CHUNKS_PER_CLIENT; ++n) {
            chunk_key key = client_chunk(i, n);
            Chunk* chunk = init_chunk(key);
            if (!chunk) {
                std::fprintf(stderr, "chunk %lld of client %lld: not made\n", (long long)n, (long long)i);
                return false;
            }
            for (s64 t = 0; t < CHUNK_TILE_COUNT; ++t) chunk->tiles[t] = TILE_TYPE::GRASS;
            chunk->generation_state = ChunkGenerationState::READY;
            bench_world::put_chunk_in_group(*chunk, tilemap.groups[size_t((i + n) % TILEMAP_GROUP_COUNT)]);
            add_chunk_subscription(player->id, key);
        }
    }
    for (s64 u = 0; u < UNITS; ++u) {
        s64 client = u % CLIENTS;
        chunk_key key = client_chunk(client, (u / CLIENTS) % CHUNKS_PER_CLIENT);
        Brimlet record;
        record.id = u64(u + 1);
        record.p = world_pos(f32(key.x) * 1024.0f + 512.0f, f32(key.y) * 1024.0f + 512.0f);
        ChunkGroup* group = get_chunk_group(record.p);
        EntitySpawnResult attached = group ? attach_entity_to_group(group, record) : EntitySpawnResult{};
        if (!attached.ok) {
            std::fprintf(stderr, "unit %lld: no group or attach error %d\n", (long long)u, int(attached.error));
            return false;
        }
        // Owned once stored, so that the pass marks them for their rows as it does a player's
        // units; an owned unit would be written at once on the way in, which needs a database.
        Brimlet* unit = static_cast<Brimlet*>(get_entity(record.id));
        unit->owner_id = u64(client + 1);
        f.units.push_back(unit);
    }
    return true;
}

// Every unit one step along x and back, within its tile, and dirty.
void move_units(Fanout& f, s64 pass) {
    f32 step = pass % 2 == 0 ? 1.0f : -1.0f;
    for (Brimlet* unit : f.units) {
        unit->p.x += step;
        unit->dirty = true;
    }
}

void BM_ReplicationPassFiveThousandUnitsToThirtyTwoClients(benchmark::State& state) {
    enet_initialize();
    install_server_outbox();
    Fanout f;
    bool connected = connect_clients(f);
    if (!connected) std::fprintf(stderr, "%zu of 32 clients connected\n", f.server_peers.size());
    if (!connected || !build_world(f)) {
        state.SkipWithError("could not set up the clients or the world");
        shutdown_chunk_groups();
        return;
    }
    // One pass to learn what a pass sends, delivered before timing starts: the clients have it
    // all once nothing more arrives for 200 ms.
    move_units(f, 0);
    send_replication_update();
    f64 quiet_since = perf_now();
    for (s64 seen = -1; perf_elapsed_ms(quiet_since) < 200;) {
        deliver(f, f.received_bytes + 1);
        if (f.received_bytes != seen) {
            seen = f.received_bytes;
            quiet_since = perf_now();
        }
    }
    reset_temporary_storage();
    s64 bytes_per_pass = f.received_bytes;
    f.received_bytes = 0;

    s64 passes = 0;
    f64 pass_ms_total = 0;
    for (auto _ : state) {
        move_units(f, passes + 1);
        f64 start = perf_now();
        send_replication_update();
        f64 elapsed = perf_elapsed_ms(start);
        state.SetIterationTime(elapsed / 1000.0);
        pass_ms_total += elapsed;
        ++passes;
        deliver(f, bytes_per_pass * passes);
        reset_temporary_storage();
    }
    state.counters["pass_ms"] = pass_ms_total / f64(passes);
    state.counters["bytes_per_client_per_pass"] = f64(bytes_per_pass) / f64(CLIENTS);
    state.counters["delivered_fraction"] = f64(f.received_bytes) / f64(bytes_per_pass * passes);

    for (ENetPeer* peer : f.server_peers) {
        delete static_cast<u64*>(peer->data);
        peer->data = nullptr;
    }
    clear_chunk_subscriptions();
    clear_players();
    shutdown_chunk_groups();
    reset_tilemap_record();
    client_host = nullptr;
    enet_host_destroy(f.clients);
    enet_host_destroy(f.server);
}

void BM_EncodeFiveThousandUnitRecordsAlone(benchmark::State& state) {
    std::vector<Brimlet> units(static_cast<size_t>(UNITS));
    for (s64 u = 0; u < UNITS; ++u) {
        units[size_t(u)].id = u64(u + 1);
        units[size_t(u)].p = world_pos(f32(u), 512.0f);
    }
    s64 bytes = 0;
    for (auto _ : state) {
        for (const Brimlet& unit : units) {
            Packet record;
            packet_write(record, u8(ClassKind<Brimlet>::kind));
            packet_write(record, unit);
            bytes += record.count;
        }
        benchmark::DoNotOptimize(bytes);
        reset_temporary_storage();
    }
    state.counters["records"] = f64(UNITS);
}

BENCHMARK(BM_ReplicationPassFiveThousandUnitsToThirtyTwoClients)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(200);
BENCHMARK(BM_EncodeFiveThousandUnitRecordsAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
