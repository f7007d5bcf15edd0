// The building and area commands: building sites, stockpiles, sowing, gathering and reaping.
//
// None of them answers: the caller sees the outcome in the records they send. The caller is the
// request's `network_client`, whatever ids the packet names; plants of other players are left
// alone.
#include "definitions.h"
#include "engine/context.h"
#include "game/block/bed.h"
#include "game/block/block_lookup.h"
#include "game/block/bush.h"
#include "game/block/exchange.h"
#include "game/block/wall.h"
#include "game/block/wheat.h"
#include "game/block/workshop.h"
#include "game/chunk.h"
#include "game/commands.h"
#include "game/outbox.h"
#include "game/player.h"
#include "game/stockpile.h"
#include "game/task/build_task.h"
#include "game/task/gather_task.h"
#include "game/task/reap_task.h"
#include "game/task/sow_task.h"
#include "game/task/task.h"

// ---------------------------------------------------------------------------------------------
// The area rule

namespace {

// |a - b| without overflow: the difference of two s64 values always fits in a u64.
u64 distance(s64 a, s64 b) { return a > b ? u64(a) - u64(b) : u64(b) - u64(a); }

// Two tiles of one chunk agree in every bit above the low five of each axis. As unsigned values,
// tiles on either side of zero differ in the sign bit.
bool same_chunk(world_tile a, world_tile b) {
    return (u64(a.x) ^ u64(b.x)) < u64(CHUNK_TILES) && (u64(a.y) ^ u64(b.y)) < u64(CHUNK_TILES);
}

}  // namespace

u64 area_tile_count(world_tile a, world_tile b) { return (distance(a.x, b.x) + 1) * (distance(a.y, b.y) + 1); }

bool area_command_allowed(world_tile a, world_tile b) {
    // The chunk test first: it bounds the count, which is then exact.
    return same_chunk(a, b) && area_tile_count(a, b) <= u64(CHUNK_TILES * CHUNK_TILES);
}

namespace {

// Row by row, each row ascending, both corners included; an axis whose second corner lies
// before its first has no values. Only for corners that passed the area rule, so the counts
// stay below 32 and no coordinate steps past the second corner.
template <class PerTile>
void sweep_area(world_tile first, world_tile second, PerTile per_tile) {
    if (second.x < first.x || second.y < first.y) return;
    u64 columns = distance(first.x, second.x) + 1;
    u64 rows = distance(first.y, second.y) + 1;
    for (u64 row = 0; row < rows; ++row)
        for (u64 column = 0; column < columns; ++column)
            per_tile(world_tile(first.x + s64(column), first.y + s64(row)));
}

// The caller's player and task manager for the area commands; null when either is missing.
Player* area_caller() {
    Player* player = get_player(context.network_client.id);
    return player && player->task_manager ? player : nullptr;
}

// A plant the caller may work: its own or the world's.
bool callers_or_worlds(const Block& block, player_id caller) { return block.owner_id == 0 || block.owner_id == caller; }

// ---------------------------------------------------------------------------------------------
// Building sites

struct BuildingLines {
    std::string_view no_player;
    std::string_view request;
    std::string_view failed;
    std::string_view spawned;
};

// One shape for the four building commands: the site, its record, its build task with the
// delivery of its materials, the task tree to everybody. `extra` follows the tile in the
// request and failure lines and the position in the success line.
template <class Spawn, class... Extra>
void spawn_building_site(const BuildingLines& lines, world_tile tile, Spawn spawn, const Extra&... extra) {
    const Client_Context& caller = context.network_client;
    Player* player = caller.player;
    if (!player || !player->task_manager) {
        log_info(lines.no_player, caller.id, tile);
        return;
    }
    log_info(lines.request, caller.id, tile, extra...);
    BlockSpawnResult spawned = spawn(caller.id, tile);
    if (!spawned.ok) {
        log_info(lines.failed, enum_member_name(spawned.error), tile, extra...);
        return;
    }
    (void)send_replication_init_block_by_id(spawned.id, nullptr);
    BuildTask* task = add_build_task(player->task_manager, spawned.pos, spawned.id, caller.id, true);
    send_replication_init_task_with_children(task);
    log_info(lines.spawned, spawned.id, spawned.pos, extra...);
}

}  // namespace

void handle_rpc_spawn_bed(world_tile tile) {
    static constexpr BuildingLines lines = {
        "[Server SpawnBed] no player/task_manager for owner=%; dropping (tile=%)",
        "[Server SpawnBed] request: owner=%, tile=%",
        "[Server SpawnBed] spawn failed: error=%, tile=%",
        "[Server SpawnBed] spawned id=% at %; queued build task and replicated",
    };
    spawn_building_site(lines, tile, spawn_bed);
}

void handle_rpc_spawn_wall(world_tile tile) {
    static constexpr BuildingLines lines = {
        "[Server SpawnWall] no player/task_manager for owner=%; dropping (tile=%)",
        "[Server SpawnWall] request: owner=%, tile=%",
        "[Server SpawnWall] spawn failed: error=%, tile=%",
        "[Server SpawnWall] spawned id=% at %; queued build task and replicated",
    };
    spawn_building_site(lines, tile, spawn_wall);
}

void handle_rpc_spawn_workshop(world_tile tile, u8 type) {
    static constexpr BuildingLines lines = {
        "[Server SpawnWorkshop] no player/task_manager for owner=%; dropping (tile=%)",
        "[Server SpawnWorkshop] request: owner=%, tile=%, type=%",
        "[Server SpawnWorkshop] spawn failed: error=%, tile=%, type=%",
        "[Server SpawnWorkshop] spawned id=% at % (type=%); queued build task and replicated",
    };
    // The byte goes to the spawn as it came, which refuses a value naming no workshop type.
    WORKSHOP_TYPE workshop_type = WORKSHOP_TYPE(type);
    spawn_building_site(
        lines, tile, [&](player_id owner, world_tile at) { return spawn_workshop(owner, at, workshop_type); },
        workshop_type);
}

void handle_rpc_spawn_exchange(world_tile tile) {
    static constexpr BuildingLines lines = {
        "[Server SpawnExchange] no player/task_manager for owner=%; dropping (tile=%)",
        "[Server SpawnExchange] request: owner=%, tile=%",
        "[Server SpawnExchange] spawn failed: error=%, tile=%",
        "[Server SpawnExchange] spawned id=% at %; queued build task and replicated",
    };
    spawn_building_site(lines, tile, spawn_exchange);
}

// ---------------------------------------------------------------------------------------------
// Stockpiles

void handle_rpc_spawn_stockpile(world_tile start, world_tile end) {
    const Client_Context& caller = context.network_client;
    if (!area_command_allowed(start, end) || !caller.player) return;
    // The corners are kept as they came; a reversed rectangle has no slot and no capacity.
    Stockpile stockpile = init_stockpile(caller.id, start, end);
    DbStockpileCreate created = db_create_stockpile(stockpile);
    if (!created.ok) {
        log_error(TOPIC_DATABASE, "Failed to persist stockpile %: %", stockpile.id, created.error);
        return;
    }
    Stockpile& stored = stockpiles_by_id[stockpile.id];
    stored = std::move(stockpile);
    (void)send_replication_init_stockpile(stored, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Sowing, gathering and reaping

void handle_rpc_spawn_wheats(player_id, world_tile first, world_tile second) {
    if (!area_command_allowed(first, second)) return;
    Player* player = area_caller();
    if (!player) return;
    sweep_area(first, second, [&](world_tile tile) {
        if (!get_chunk(tile)) return;
        BlockSpawnResult wheat = spawn_wheat(player->id, tile);
        if (!wheat.ok) return;
        (void)send_replication_init_block_by_id(wheat.id, nullptr);
        send_replication_init_task_with_children(add_sow_task(player->task_manager, wheat.pos, wheat.id, player->id));
    });
}

void handle_rpc_gather(player_id, world_tile first, world_tile second) {
    if (!area_command_allowed(first, second)) return;
    Player* player = area_caller();
    if (!player) return;
    sweep_area(first, second, [&](world_tile tile) {
        const Bush* bush = get_bush_from_pos_raw(tile);
        if (!bush || has_flag(bush->state, BLOCK_STATE::DESTROYED) || bush->bushstate != BUSH_STATE::GROWN) return;
        if (!callers_or_worlds(*bush, player->id)) return;
        send_replication_init_task_with_children(add_gather_task(player->task_manager, bush->pos, bush->id, player->id));
    });
}

void handle_rpc_reap_wheats(player_id, world_tile first, world_tile second) {
    if (!area_command_allowed(first, second)) return;
    Player* player = area_caller();
    if (!player) return;
    sweep_area(first, second, [&](world_tile tile) {
        const Wheat* wheat = get_wheat_from_pos_raw(tile);
        if (!wheat || has_flag(wheat->state, BLOCK_STATE::DESTROYED) || wheat->wheatstate != WHEAT_STATE::GROWN) return;
        if (!callers_or_worlds(*wheat, player->id)) return;
        send_replication_init_task_with_children(add_reap_task(player->task_manager, wheat->pos, wheat->id, player->id));
    });
}
