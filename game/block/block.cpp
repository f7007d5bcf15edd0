#include "game/block/block.h"

#include <mutex>

#include "definitions.h"
#include "game/block/block_felling.h"
#include "game/chunk.h"
#include "game/id_counters.h"
#include "game/item/item_pool.h"
#include "game/object_kinds.h"
#include "game/outbox.h"
#include "game/shared_members.h"
#include "game/task/task_notify.h"

void set_block_materials(Block& block) {
    Type kind = block.block_type;
    if (kind == type_of<Bed>() || kind == type_of<Door>() || kind == type_of<Wall>() || kind == type_of<Workshop>() ||
        kind == type_of<Exchange>()) {
        block.needed_materials[0] = NeededMaterial{type_of<Log>(), 16};
    }
}

// ---------------------------------------------------------------------------------------------
// Spawning and placement

template <class K>
BlockSpawnSpec make_block_spawn_spec(player_id owner, world_tile tile, block_id id) {
    return BlockSpawnSpec{BLOCK_TYPE(ClassKind<K>::kind), id, owner, tile};
}

template <class K>
void apply_block_spawn_spec(K& record, const BlockSpawnSpec& spec) {
    init_block(record, spec.id, spec.owner, spec.pos);
    set_block_materials(record);
    record.block_type = type_of<K>();
}

template <class K>
K create_block_from_spawn_spec(const BlockSpawnSpec& spec) {
    K record;
    apply_block_spawn_spec(record, spec);
    return record;
}

bool can_place_block(Chunk* chunk, world_tile tile) {
    return chunk && find_block_in_storage_by_pos(chunk->blocks, tile) == nullptr;
}

template <class K>
BlockSpawnResult attach_block_to_chunk(Chunk* chunk, K record) {
    if (!chunk) return block_spawn_error(BlockSpawnError::MISSING_CHUNK);
    if (record.id == 0) return block_spawn_error(BlockSpawnError::INVALID_ID);
    // A DESTROYED block that the frame flush has not removed yet still holds its tile.
    if (!can_place_block(chunk, record.pos)) return block_spawn_error(BlockSpawnError::POSITION_OCCUPIED);
    K* stored = block_storage_add<K>(chunk->blocks, record);
    register_block_in_chunk(stored->id, chunk->key);
    // The stored copy is written, so that a write deferred to the frame flush finds its flag.
    // The spawn does not depend on the outcome; the database layer reports its own failures.
    if (stored->owner_id != 0 && outbox_database_connected()) (void)db_upsert_block(*stored);
    return block_spawn_ok(stored->id, stored->pos);
}

template <SpawnableBlockKind K>
BlockSpawnResult spawn_block_from_spec(const BlockSpawnSpec& spec) {
    if (spec.block_type != BLOCK_TYPE(ClassKind<K>::kind)) return block_spawn_error(BlockSpawnError::INVALID_BLOCK_TYPE);
    // Any chunk record exists from the moment its generation is requested; until it is READY a
    // generation worker may be filling its storage, which this thread must not touch.
    Chunk* chunk = get_chunk(spec.pos);
    if (!chunk_is_ready(chunk)) return block_spawn_error(BlockSpawnError::MISSING_CHUNK);

    BlockSpawnSpec chosen = spec;
    if (spec.id == 0) {
        chosen.id = allocate_block_id();
    } else {
        remember_block_id(spec.id);
    }
    return attach_block_to_chunk(chunk, create_block_from_spawn_spec<K>(chosen));
}

template <SpawnableBlockKind K>
BlockSpawnResult spawn_block(player_id owner, world_tile tile) {
    return spawn_block_from_spec<K>(make_block_spawn_spec<K>(owner, tile, 0));
}

template <GeneratedBlockKind K>
bool add_generated_block_to_chunk(Chunk* chunk, world_tile tile) {
    if (!can_place_block(chunk, tile)) return false;
    // The record defaults are the generation defaults: id 0, the world owner, no state bits,
    // health 100 and the kind's material (a bush GROWING from 0).
    K record;
    record.pos = tile;
    block_storage_add<K>(chunk->blocks, record);
    return true;
}

#define BRIM_INSTANTIATE_BLOCK_KIND_(C, E, l)                                                  \
    template BlockSpawnSpec make_block_spawn_spec<C>(player_id, world_tile, block_id);        \
    template void apply_block_spawn_spec<C>(C&, const BlockSpawnSpec&);                       \
    template C create_block_from_spawn_spec<C>(const BlockSpawnSpec&);                        \
    template BlockSpawnResult attach_block_to_chunk<C>(Chunk*, C);
BLOCK_KINDS(BRIM_INSTANTIATE_BLOCK_KIND_)
#undef BRIM_INSTANTIATE_BLOCK_KIND_

#define BRIM_INSTANTIATE_SPAWNABLE_(C)                                        \
    template BlockSpawnResult spawn_block_from_spec<C>(const BlockSpawnSpec&); \
    template BlockSpawnResult spawn_block<C>(player_id, world_tile);
BRIM_INSTANTIATE_SPAWNABLE_(Bed)
BRIM_INSTANTIATE_SPAWNABLE_(Bush)
BRIM_INSTANTIATE_SPAWNABLE_(Door)
BRIM_INSTANTIATE_SPAWNABLE_(Exchange)
BRIM_INSTANTIATE_SPAWNABLE_(Tree)
BRIM_INSTANTIATE_SPAWNABLE_(Wall)
BRIM_INSTANTIATE_SPAWNABLE_(Wheat)
BRIM_INSTANTIATE_SPAWNABLE_(IronOre)
#undef BRIM_INSTANTIATE_SPAWNABLE_

template bool add_generated_block_to_chunk<Tree>(Chunk*, world_tile);
template bool add_generated_block_to_chunk<IronOre>(Chunk*, world_tile);
template bool add_generated_block_to_chunk<Bush>(Chunk*, world_tile);

// ---------------------------------------------------------------------------------------------
// Per-step rules

namespace {
template <class K>
constexpr bool has_block_rule =
    std::is_same_v<K, Bush> || std::is_same_v<K, Tree> || std::is_same_v<K, Wheat> || std::is_same_v<K, IronOre>;
}  // namespace

void update_block(Block& block, f32 dt) {
    visit_block(block, [&](auto& kind) { update_block(kind, dt); });
}

BLOCK_STATE set_block_destroyed(Block& block) {
    BLOCK_STATE before = shared_update(block.state, [](BLOCK_STATE state) { return state | BLOCK_STATE::DESTROYED; });
    notice_block_change(block);
    return before;
}

BLOCK_STATE clear_block_destroyed(Block& block) {
    BLOCK_STATE before = shared_update(
        block.state, [](BLOCK_STATE state) { return BLOCK_STATE(u8(state) & ~u8(BLOCK_STATE::DESTROYED)); });
    notice_block_change(block);
    return before;
}

void notice_block_change(const Block& block, u8 bits) {
    if (Chunk* chunk = get_chunk(block.pos)) raise_notice(chunk->blocks.notices, bits);
}

void update_chunk_blocks(Chunk& chunk, f32 dt) {
    BlockKinds::for_each([&]<class K>(std::type_identity<K>) {
        if constexpr (has_block_rule<K>) {
            storage_array<K>(chunk.blocks).for_each([&](K& block) {
                if (!has_flag(shared_load(block.state), BLOCK_STATE::DESTROYED)) update_block(block, dt);
            });
        }
    });
}

void fell_block_with_yield(Block& block, s64 material, const FellingYield& yield) {
    // A unit of another group may be cutting the block down while this group steps it.
    if (shared_load(block.health) > 0) return;
    // The destroyed block is not flagged for replication: its removal reaches the clients and
    // the database through the frame flush.
    // Only the thread that destroys it leaves the material.
    BLOCK_STATE before = set_block_destroyed(block);
    if (has_flag(before, BLOCK_STATE::DESTROYED)) return;
    block_mark_persist_dirty(&block);

    ItemSpawnResult spawned = yield.spawn(block.pos, material);
    if (!spawned.ok) {
        log_warning(TOPIC_ITEMS, yield.failed_text, block.id, block.pos, material, enum_member_name(spawned.error));
        return;
    }

    bool stack_found = false;
    s64 count = -1;
    ItemOwner slot_owner;
    world_tile slot_pos;
    {
        // The stack may be merged into or moved by another group's thread between the calls.
        std::lock_guard lock(item_pools_mutex);
        if (const ItemStack* stack = get_item(spawned.id)) {
            stack_found = true;
            count = stack->count;
        }
        if (const ItemSlot* slot = get_item_slot(spawned.id)) {
            slot_owner = slot->owner;
            slot_pos = slot->pos;
        }
    }
    bool replicated = send_replication_init_item_by_id(spawned.id, nullptr);
    log_info(TOPIC_ITEMS, yield.spawned_text, block.id, block.pos, material, spawned.id, count, slot_owner, slot_pos,
             replicated);
    if (stack_found && yield.notify_waiting_tasks) notify_idle_brimlets_of_available_item(yield.item_kind);
    if (!replicated) log_warning(TOPIC_ITEMS, yield.replication_failed_text, block.id, block.pos, spawned.id);
}
