// The work-selection, unit and craft-order commands.
//
// None of them answers: the caller sees the outcome in the records they send. The caller is the
// request's `network_client`; the ids a packet names only find objects, which must be the
// caller's or the world's. A block named by id is looked for in the whole chunk of the tile the
// packet gives, and the work and records take the block's own tile.
#include <cstdlib>
#include <mutex>

#include "definitions.h"
#include "engine/context.h"
#include "game/block/block_lookup.h"
#include "game/block/ore.h"
#include "game/block/tree.h"
#include "game/block/workshop.h"
#include "game/chunk.h"
#include "game/commands.h"
#include "game/entity/brimlet.h"
#include "game/entity/entity.h"
#include "game/outbox.h"
#include "game/player.h"
#include "game/recipe.h"
#include "game/task/hunt_task.h"
#include "game/task/mine_ore_task.h"
#include "game/task/task.h"
#include "game/task/task_lifecycle.h"
#include "game/task/task_repair.h"
#include "game/task/task_seek.h"
#include "game/task/wood_cut_task.h"

namespace {

bool callers_or_worlds(const Block& block, player_id caller) { return block.owner_id == 0 || block.owner_id == caller; }

// A task that is neither COMPLETED nor CANCELLED.
bool task_is_live(const Task& task) {
    return task.state != TASK_STATE::COMPLETED && task.state != TASK_STATE::CANCELLED;
}

// The caller's first live task of the kind whose block member names the block; null when none.
template <class K>
const K* live_task_on_block(TaskManager& manager, block_id K::*member, block_id block) {
    if (!manager.tasks) return nullptr;
    return storage_array<K>(*manager.tasks).find_first(
        [&](const K& task) { return task_is_live(task) && task.*member == block; });
}

// The texts of one block-marking command (trees, ore).
struct MarkingLines {
    std::string_view missing_player;
    std::string_view missing_block;
    std::string_view live_task;
    std::string_view failed;
};

// A live block of the kind with the id in the tile's chunk that the caller may work on; null
// otherwise.
template <class K>
K* workable_block(K* block, player_id caller) {
    if (!block || has_flag(block->state, BLOCK_STATE::DESTROYED) || block->health <= 0) return nullptr;
    return callers_or_worlds(*block, caller) ? block : nullptr;
}

// The shared steps of marking a tree or an ore block: the new root task, or null after the
// refusal's line. Log lines name the requested tile. The caller holds the task guard.
template <class K, class Find, class Create>
K* mark_block(const MarkingLines& lines, world_tile tile, block_id id, block_id K::*member, Find find, Create create) {
    const Client_Context& caller = context.network_client;
    Player* player = caller.player;
    if (!player || !player->task_manager) {
        log_warning(TOPIC_TASKS, lines.missing_player, id, tile);
        return nullptr;
    }
    auto* block = workable_block(find(tile, id), caller.id);
    if (!block) {
        log_warning(TOPIC_TASKS, lines.missing_block, id, tile, caller.id);
        return nullptr;
    }
    if (const K* live = live_task_on_block(*player->task_manager, member, id)) {
        log_info(TOPIC_TASKS, lines.live_task, live->id, id, tile, caller.id);
        return nullptr;
    }
    K* task = create(player->task_manager, block->pos, id, caller.id);
    if (!task) log_warning(TOPIC_TASKS, lines.failed, id, tile, caller.id);
    return task;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Marking work

void handle_rpc_select_tree(world_tile tile, block_id tree) {
    static constexpr MarkingLines lines = {
        "SELECT_TREE rejected: missing player/task_manager treeid=% treepos=%",
        "SELECT_TREE rejected: missing tree treeid=% treepos=% player=%",
        "SELECT_TREE rejected: live task id=% already targets treeid=% treepos=% player=%",
        "SELECT_TREE rejected: failed to create task treeid=% treepos=% player=%",
    };
    std::lock_guard guard(task_system_mutex);
    WoodCutTask* task =
        mark_block<WoodCutTask>(lines, tile, tree, &WoodCutTask::treeid, get_tree_from_chunk_raw, add_woodcut_task);
    if (!task) return;
    const Client_Context& caller = context.network_client;
    log_info(TOPIC_TASKS, "SELECT_TREE received: treeid=%, treepos=%, created task id=%, taskqueue.count=%", tree, tile,
             task->id, caller.player->task_manager->taskqueue.size());
    for (ChunkGroup& group : tilemap.groups)
        storage_array<Brimlet>(group.entities).for_each([&](const Brimlet& unit) {
            if (unit.owner_id != caller.id) return;
            log_info(TOPIC_TASKS, "  brimlet id=% state=% assigned=% taskid=% p=%", unit.id, unit.state, unit.assigned,
                     unit.taskid, unit.p);
        });
    send_replication_init_task_with_children(task);
}

void handle_rpc_select_ore(world_tile tile, block_id ore) {
    static constexpr MarkingLines lines = {
        "SELECT_ORE rejected: missing player/task_manager oreid=% orepos=%",
        "SELECT_ORE rejected: missing ore oreid=% orepos=% player=%",
        "SELECT_ORE rejected: live task id=% already targets oreid=% orepos=% player=%",
        "SELECT_ORE rejected: failed to create task oreid=% orepos=% player=%",
    };
    std::lock_guard guard(task_system_mutex);
    MineOreTask* task = mark_block<MineOreTask>(lines, tile, ore, &MineOreTask::oreid, get_ironore_from_chunk_raw,
                                                add_mine_ore_task);
    if (!task) return;
    log_info(TOPIC_TASKS, "SELECT_ORE received: oreid=%, orepos=%, created task id=%", ore, tile, task->id);
    send_replication_init_task_with_children(task);
}

void handle_rpc_select_hunt_target(entity_id target) {
    const Client_Context& caller = context.network_client;
    Player* player = caller.player;
    if (!player || !player->task_manager) {
        log_warning(TOPIC_TASKS, "SELECT_HUNT rejected: missing player/task_manager target=%", target);
        return;
    }
    Entity* entity = get_entity(target);
    if (!entity_is_huntable(entity)) {
        log_warning(TOPIC_TASKS, "SELECT_HUNT rejected: target=% player=% is not huntable", target, caller.id);
        return;
    }
    std::lock_guard guard(task_system_mutex);
    // A wild animal is hunted by one player at a time.
    if (const HuntTask* live = find_active_hunt_task_for_target(target)) {
        log_info(TOPIC_TASKS, "SELECT_HUNT rejected: live task id=% already targets entity=% player=%", live->id, target,
                 caller.id);
        return;
    }
    HuntTask* task = add_hunt_task(player->task_manager, entity, caller.id);
    if (!task) {
        log_warning(TOPIC_TASKS, "SELECT_HUNT rejected: failed to create task target=% player=%", target, caller.id);
        return;
    }
    log_info(TOPIC_TASKS, "SELECT_HUNT received: target=%, created task id=%", target, task->id);
    send_replication_init_task_with_children(task);
}

// ---------------------------------------------------------------------------------------------
// Units

namespace {

// A unit may stand on the tile: its chunk is READY (so no generation worker writes its tiles)
// and the tile is GRASS.
bool spawnable_tile(world_tile tile) { return chunk_is_ready(get_chunk(tile)) && is_traversable(tile); }

std::string_view entity_kind_name(u8 kind) {
    switch (ENTITY_TYPE(kind)) {
        case ENTITY_TYPE::COW:
            return "Cow";
        case ENTITY_TYPE::BRIMLET:
            return "Brimlet";
        case ENTITY_TYPE::PIG:
            return "Pig";
        default:
            return "";
    }
}

inline constexpr s64 PLAYER_SPAWN_RING_LIMIT = 32;

}  // namespace

PlayerSpawnTile find_player_spawn_tile(player_id player) {
    world_tile base = player_spawn_tile(player);
    for (s64 r = 0; r <= PLAYER_SPAWN_RING_LIMIT; ++r)
        for (s64 dy = -r; dy <= r; ++dy)
            for (s64 dx = -r; dx <= r; ++dx) {
                if (r != 0 && std::llabs(dx) != r && std::llabs(dy) != r) continue;
                world_tile candidate(base.x + dx, base.y + dy);
                if (spawnable_tile(candidate)) return {candidate, true};
            }
    return {base, false};
}

void spawn_entity_from_client_command(u8 kind, world_tile tile) {
    const Client_Context& caller = context.network_client;
    std::string_view entity = entity_kind_name(kind);
    chunk_key key = tile_to_chunk(tile, 0);
    if (!caller.player) {
        log_info("[Server SpawnEntity] rejected: entity=%, player=% has no player record, tile=%, chunk=%", entity,
                 caller.id, tile, key);
        return;
    }
    Chunk* chunk = get_chunk(key);
    if (!chunk) {
        log_info("[Server SpawnEntity] rejected: entity=%, player=%, tile=%, chunk=% missing", entity, caller.id, tile,
                 key);
        return;
    }
    local_tile local = world_tile_to_chunk_tile(tile, 0);
    bool generated = chunk_is_ready(chunk);
    // The tiles of a chunk still being generated belong to its worker: they are read only once
    // it is READY.
    TILE_TYPE tile_type = generated ? get_tile_from_chunk(*chunk, local) : TILE_TYPE::NONE;
    bool traversable = is_traversable(tile_type);
    log_info("[Server SpawnEntity] validating: entity=%, player=%, tile=%, chunk=%, local=%, tile_type=%, generated=%, "
             "traversable=%",
             entity, caller.id, tile, key, local, tile_type, generated, traversable);
    if (!generated) {
        log_info("[Server SpawnEntity] rejected: entity=%, player=%, tile=%, chunk=% is not generated yet", entity,
                 caller.id, tile, key);
        return;
    }
    if (!traversable) {
        log_info("[Server SpawnEntity] rejected: entity=%, player=%, tile=%, chunk=%, local=%, tile_type=% is not "
                 "traversable",
                 entity, caller.id, tile, key, local, tile_type);
        return;
    }
    world_pos centre = tile_middle_to_world(tile, 0);
    EntitySpawnResult spawned = spawn_entity_by_type(ENTITY_TYPE(kind), caller.id, centre);
    if (!spawned.ok) {
        log_info("[Server SpawnEntity] failed: entity=%, player=%, tile=%, error=%", entity, caller.id, tile,
                 enum_member_name(spawned.error));
        return;
    }
    log_info("[Server SpawnEntity] spawned: entity=%, id=%, player=%, tile=%, world_center=%", entity, spawned.id,
             caller.id, tile, centre);

    bool subscribers = send_replication_init_entity_by_id(spawned.id, nullptr);
    bool direct_owner = caller.player->peer && send_replication_init_entity_by_id(spawned.id, caller.player->peer);
    if (subscribers || direct_owner)
        log_info("[Server SpawnEntity] replicated: entity=%, id=%, tile=%, subscribers=%, direct_owner=%", entity,
                 spawned.id, tile, subscribers, direct_owner);
    else
        log_error(TOPIC_NETWORK, "Failed to send replication init for spawned entity %", spawned.id);

    if (ENTITY_TYPE(kind) != ENTITY_TYPE::BRIMLET) return;
    Brimlet* unit = get_brimlet_raw(spawned.id);
    if (unit && !has_flag(unit->lifecycle_state, ENTITY_STATE::DESTROYED)) brimlet_seek_task(*unit);
}

void handle_rpc_spawn_entity(u8 kind, world_tile tile) { spawn_entity_from_client_command(kind, tile); }

void handle_rpc_spawn_brimlet(world_tile cursor) {
    const Client_Context& caller = context.network_client;
    world_tile chosen = cursor;
    if (!spawnable_tile(cursor)) {
        PlayerSpawnTile found = find_player_spawn_tile(caller.id);
        if (!found.ok) {
            log_warning(TOPIC_CONTENT,
                        "[Server SpawnBrimlet] cursor tile % invalid and no generated traversable spawn tile near % "
                        "for player %",
                        cursor, player_spawn_tile(caller.id), caller.id);
            return;
        }
        chosen = found.tile;
    }
    log_info("[Server SpawnBrimlet] request: player=%, cursor=%, spawn=%, chunk=%, world_center=%", caller.id, cursor,
             chosen, tile_to_chunk(chosen, 0), tile_middle_to_world(chosen, 0));
    spawn_entity_from_client_command(u8(ENTITY_TYPE::BRIMLET), chosen);
    // The goods go where the unit was to stand, whether or not it could be spawned.
    (void)issue_starting_bundle_if_needed(caller.id, chosen);
}

// ---------------------------------------------------------------------------------------------
// Craft orders

namespace {

// The caller's live workshop with the id in the tile's chunk; null otherwise.
Workshop* callers_workshop(world_tile tile, block_id id) {
    Workshop* workshop = get_workshop_from_chunk_raw(tile, id);
    if (!workshop || has_flag(workshop->state, BLOCK_STATE::DESTROYED)) return nullptr;
    return workshop->owner_id == context.network_client.id ? workshop : nullptr;
}

}  // namespace

void handle_rpc_craft_order(player_id, block_id workshop_id, world_tile tile, u8 order_type, Type item_type,
                            s32 amount) {
    Workshop* workshop = callers_workshop(tile, workshop_id);
    if (!workshop || has_flag(workshop->state, BLOCK_STATE::BUILDING)) return;
    // Clients read a workshop's orders as one array, which their reader limits.
    if (s64(workshop->orders.size()) >= WORKSHOP_CRAFT_ORDER_LIMIT) return;
    // The empty class (an item byte outside the item kinds) has no recipe.
    if (!item_type || item_type == type_of<Empty>()) return;
    const Recipe* recipe = get_recipe(item_type);
    if (!recipe || recipe->workshop_type != workshop->type) return;
    switch (CRAFT_ORDER_TYPE(order_type)) {
        case CRAFT_ORDER_TYPE::INFINITE:
            amount = 0;
            break;
        case CRAFT_ORDER_TYPE::MANY:
            if (amount < 1) return;
            break;
        default:
            return;
    }
    CraftOrder& order = workshop->orders.emplace_back(make_craftorder(CRAFT_ORDER_TYPE(order_type), item_type, amount));
    workshop->dirty = true;
    send_replication_init_craftorder(workshop->id, workshop->pos, order);
}

void handle_rpc_remove_craft_order(player_id, block_id workshop_id, world_tile tile, craftorder_id order_id) {
    Workshop* workshop = callers_workshop(tile, workshop_id);
    if (!workshop) return;
    CraftOrder* order = get_craft_order(workshop, order_id);
    if (!order) return;
    if (order->state == CRAFT_ORDER_STATE::INPROGRESS) {
        const player_id caller = context.network_client.id;
        if (Player* player = get_player(caller); player && player->task_manager && player->task_manager->tasks) {
            std::lock_guard guard(task_system_mutex);
            CraftTask* craft = storage_array<CraftTask>(*player->task_manager->tasks).find_first([&](const CraftTask& task) {
                return task.workshopid == workshop->id && task.craftorderid == order_id && task_is_active(&task);
            });
            if (craft)
                task_cancel(craft, "craft order removed", 0);
            else
                log_warning(TOPIC_TASKS, "craft.cancel missing active task workshop=% order=% owner=%", workshop->id,
                            order_id, caller);
        }
        // The cycle may have used up its inputs already: they go back to the workshop.
        reset_workshop_cycle(workshop);
    }
    (void)remove_craft_order(workshop, order_id);
    workshop->dirty = true;
    send_replication_destroy_craftorder(workshop->id, workshop->pos, order_id);
}
