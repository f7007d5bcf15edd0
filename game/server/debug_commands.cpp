/*
 * Serves the debugging requests of clients: group statistics, a bounded snapshot of an area,
 * server tests, setting the world clock and wiping the world. The test, clock and wipe handlers
 * first pass a gate that is read from the environment, and they identify the caller through the
 * current context. The snapshot is built by scanning live chunks and groups into a fixed-size
 * struct, which is then sent as raw bytes. The wipe is the one that depends on order: it leaves
 * pipeline mode, clears memory, rebuilds the schema, reloads the state and re-enters pipeline mode
 * last.
 */
#include "game/server/debug_commands.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "definitions.h"
#include "engine/context.h"
#include "engine/frame_clock.h"
#include "engine/packet_codec.h"
#include "game/block/exchange.h"
#include "game/block/wheat.h"
#include "game/chunk.h"
#include "game/commands.h"
#include "game/entity/brimlet.h"
#include "game/player.h"
#include "game/server/chunk_generation.h"
#include "game/server/connections.h"
#include "game/server/database.h"
#include "game/server/database_ids.h"
#include "game/server/database_pipeline.h"
#include "game/server/migrations.h"
#include "game/server/rpc_events.h"
#include "game/server/server.h"
#include "game/server/server_tests.h"
#include "game/world_clock.h"

bool debug_commands_enabled = false;

void read_debug_commands_gate() {
    const char* value = std::getenv("BRIMLETS_DEBUG_COMMANDS");
    // Only the exact text "1" opens the gate; an unset variable, "true" or "01" leaves it shut.
    debug_commands_enabled = value && std::strcmp(value, "1") == 0;
    if (debug_commands_enabled) log_warning("Debug commands are on: any logged-in client can wipe the database.");
}

namespace {

player_id caller_id() { return context.network_client.id; }

// Checked first by each of the three RPCs; false (with its warning) while the gate is shut.
bool debug_command_allowed(std::string_view rpc) {
    if (debug_commands_enabled) return true;
    log_warning(TOPIC_NETWORK, "Refusing % from player %: debug commands are off.", rpc, caller_id());
    return false;
}

bool in_range(s64 value, s64 low, s64 high) { return value >= low && value <= high; }

}  // namespace

// The reader must take the fields in this order: the group count, then four values for each group,
// namely id, chunks, entities and item stacks. The count written first has to match the number of
// groups the loop visits.
void pack_debug_group_stats(Packet& packet) {
    packet_write(packet, PACKET_TYPE::DEBUG_GROUP_STATS);
    packet_write(packet, s64(TILEMAP_GROUP_COUNT));
    for (const ChunkGroup& group : tilemap.groups) {
        packet_write(packet, u64(group.id));
        packet_write(packet, s64(group.chunks.size()));
        packet_write(packet, group.entities.count);
        packet_write(packet, s64(group.item_pool.stacks.size()));
    }
}

void send_debug_group_stats() {
    Packet packet;
    pack_debug_group_stats(packet);
    packet_broadcast(packet);
}

// Fills the snapshot with the wheats, exchanges and brimlets inside the area and with the owner's
// item stacks wherever they lie. Each list stops at its fixed capacity, so a full list may be
// incomplete.
void build_debug_game_state_snapshot(DebugGameStateSnapshot& snapshot, world_tile first, world_tile second,
                                     player_id owner) {
    snapshot = DebugGameStateSnapshot{};
    // The corners are only compared: no loop runs over the area, whatever its size.
    const s64 min_x = std::min(first.x, second.x), max_x = std::max(first.x, second.x);
    const s64 min_y = std::min(first.y, second.y), max_y = std::max(first.y, second.y);
    // Both edges count and the corners may come in either order: (10, 2) and (3, 8) cover x 3 to
    // 10 and y 2 to 8.
    auto in_area = [&](world_tile tile) {
        return in_range(tile.x, min_x, max_x) && in_range(tile.y, min_y, max_y);
    };

    // The limits are tested twice: before a chunk's storage is walked, to skip the walk, and again
    // inside the callback, because returning from it only skips one block and a list can fill up
    // halfway through a chunk.
    auto wheats_full = [&] { return snapshot.wheat_count >= 64; };
    auto exchanges_full = [&] { return snapshot.exchange_count >= 4; };
    tilemap.chunk_storage.for_each([&](Chunk& chunk) {
        if (!wheats_full())
            storage_array<Wheat>(chunk.blocks).for_each([&](const Wheat& wheat) {
                if (wheats_full() || has_flag(wheat.state, BLOCK_STATE::DESTROYED) || !in_area(wheat.pos)) return;
                snapshot.wheats[snapshot.wheat_count++] = {wheat.pos.x, wheat.pos.y, s64(wheat.wheatstate)};
            });
        if (!exchanges_full())
            storage_array<Exchange>(chunk.blocks).for_each([&](const Exchange& exchange) {
                if (exchanges_full() || has_flag(exchange.state, BLOCK_STATE::DESTROYED) || !in_area(exchange.pos))
                    return;
                snapshot.exchanges[snapshot.exchange_count++] = {u64(exchange.id), exchange.pos.x, exchange.pos.y};
            });
    });

    for (const ChunkGroup& group : tilemap.groups) {
        for (const ItemStack& stack : group.item_pool.stacks) {
            // This break leaves only the current group's stacks; the remaining groups are still
            // visited but stop at their first stack.
            if (snapshot.item_count >= 64) break;
            if (stack.owner_id != owner || has_flag(stack.state, ITEM_STATE::DESTROYED)) continue;
            DebugItemEntry& entry = snapshot.items[snapshot.item_count++];
            entry.owner_id = u64(stack.owner_id);
            entry.count = stack.count;
            std::string_view name = stack.item_type.name();
            // Cuts a long name to leave one byte free. The snapshot was value-initialised above,
            // so that byte is still zero and ends the text.
            std::memcpy(entry.item_name, name.data(), std::min(name.size(), sizeof entry.item_name - 1));
        }
    }

    for (const ChunkGroup& group : tilemap.groups) {
        if (snapshot.brimlet_count >= 16) break;
        storage_array<Brimlet>(group.entities).for_each([&](const Brimlet& unit) {
            // The limit is repeated here because one group can hold more brimlets than there are
            // places left, and writing on would run past the array.
            if (snapshot.brimlet_count >= 16 || !in_area(world_to_tile(unit.p, 0))) return;
            snapshot.brimlets[snapshot.brimlet_count++] = {u64(unit.id), s64(unit.state)};
        });
    }
}

void handle_debug_query_game_state(_ENetPeer* peer, Packet& reader) {
    world_tile first;
    world_tile second;
    player_id owner;
    (void)packet_read(reader, &first);
    (void)packet_read(reader, &second);
    (void)packet_read(reader, &owner);
    // The command loop logs the malformed packet; a truncated query gets no reply.
    if (reader.failed) return;
    DebugGameStateSnapshot snapshot;
    build_debug_game_state_snapshot(snapshot, first, second, owner);
    Packet packet;
    packet_write(packet, PACKET_TYPE::DEBUG_GAME_STATE_SNAPSHOT);
    // The struct's memory is the message, so its field order, padding and array sizes are part of
    // the protocol; a change to it must reach the client's reader as well.
    pw_bytes(packet, &snapshot, s64(sizeof snapshot));
    (void)server_send_packet(peer, packet, 0);
}

void send_test_event_ch1(_ENetPeer* peer, u64 request, TEST_EVENT_KIND kind, const std::string& text, s32 passed,
                         s32 failed) {
    (void)server_send_packet(peer, pack_rpc_test_event(request, kind, text, passed, failed), 1);
}

void handle_rpc_run_server_test(std::string name, u64 request) {
    if (!debug_command_allowed("RUN_SERVER_TEST")) {
        // A refused test still gets a DONE event, with 0 passed and 1 failed, so the requester
        // sees its request end. The other two gated handlers refuse without a reply.
        send_test_event_ch1(context.network_client.peer, request, TEST_EVENT_KIND::DONE, std::string(), 0, 1);
        return;
    }
    run_server_test_for_client(name, request, context.network_client.peer);
}

void handle_rpc_debug_set_world_clock(f64 phase, f64 rate) {
    if (!debug_command_allowed("DEBUG_SET_WORLD_CLOCK")) return;
    // Written as a negated range so that NaN is refused too: each comparison with NaN is false,
    // and the negation turns that into a rejection. The rate check below works the same way.
    if (!(phase >= 0 && phase <= WORLD_CLOCK_DAY_SECONDS)) {
        log_warning(TOPIC_NETWORK, "Rejected debug world-clock phase % from player %.", phase, caller_id());
        return;
    }
    if (!(rate >= 0 && rate <= 10)) {
        log_warning(TOPIC_NETWORK, "Rejected debug world-clock rate % from player %.", rate, caller_id());
        return;
    }
    // Both values have been checked by now, so a bad rate never leaves a changed phase behind. The
    // new clock is then persisted and broadcast at once.
    world_clock_set_day_phase(world_clock.elapsed_game_seconds, phase);
    world_clock.rate = rate;
    (void)persist_world_clock();
    broadcast_world_clock_snapshot();
    // Records the broadcast just made as the latest one.
    world_clock_last_broadcast_uptime = server_uptime;
}

void handle_rpc_debug_clear_world() {
    if (!debug_command_allowed("DEBUG_CLEAR_WORLD")) return;
    log_info(TOPIC_DATABASE, "debug_clear_world: resetting world state and schema.");
    constexpr std::string_view reason = "debug world reset";
    bool barrier = false;
    // Schema statements and reloads run synchronously, which pipeline mode does not allow. If the
    // barrier cannot begin, the handler returns before anything has been reset; if the pipeline
    // was not active, there is nothing to leave or re-enter.
    if (main_db.connection && main_db.pipeline_active) {
        if (!db_sync_barrier_begin(main_db, reason)) return;
        barrier = true;
    }

    reset_world_state();

    // A schema that was not rebuilt still holds every row: the reload below takes the id
    // counters back above them, and the run ends with an error instead of "reset complete".
    bool schema_reset = db_exec_ddl(main_db, "DROP SCHEMA public CASCADE") &&
                        db_exec_ddl(main_db, "CREATE SCHEMA public") &&
                        db_exec_ddl(main_db, "GRANT ALL ON SCHEMA public TO public");
    // Migrations run only on a freshly created schema. A failed one clears the same flag, so the
    // chain below still reloads but cannot report a complete reset.
    if (schema_reset) {
        DbResult migrated = run_migrations(main_db);
        if (!migrated.ok) {
            log_error(TOPIC_DATABASE, "debug_clear_world: migration failed after schema reset: %", migrated.error);
            schema_reset = false;
        }
    }

    // Each step runs only if the one before it succeeded, and the first failure logs its own error
    // and skips the rest. The schema flag is looked at last, so a failed rebuild still gets its
    // state, ids and generation workers back.
    if (!load_persistent_server_state(true)) {
        log_error(TOPIC_DATABASE, "debug_clear_world: failed to reload fresh persistent state.");
    } else if (DbResult ids = db_initialize_application_ids(main_db); !ids.ok) {
        log_error(TOPIC_DATABASE, "debug_clear_world: failed to initialize application IDs: %", ids.error);
    } else if (DbResult object_ids = db_raise_object_id_watermarks(main_db); !object_ids.ok) {
        log_error(TOPIC_DATABASE, "debug_clear_world: failed to initialize application IDs: %", object_ids.error);
    } else if (!start_server_chunk_generation(chunk_generation_database_url())) {
        log_error(TOPIC_DATABASE, "debug_clear_world: failed to restart chunk-generation database workers.");
    } else if (schema_reset) {
        log_info(TOPIC_DATABASE, "debug_clear_world: reset complete.");
    } else {
        log_error(TOPIC_DATABASE, "debug_clear_world: schema reset failed; reloaded the stored state.");
    }

    // Reached after success and after each failure in the chain above, so a barrier begun here is
    // also ended here.
    if (barrier) (void)db_sync_barrier_end(main_db, reason);
}
