/*
 * Manages the global tilemap: which chunks are resident and how blocks, groups and items are found
 * from ids or positions. A chunk key leads through chunk_table to a locator, and that to the
 * record in chunk_storage; init_chunk and remove_chunk keep the two in step. A block id leads
 * through block_locations to a chunk key, and the chunk's own block storage is then searched. The
 * lookups ending in _raw also return blocks marked DESTROYED, which their plain counterparts turn
 * into null.
 */
#include "game/chunk.h"

#include "definitions.h"
#include "game/block/bed.h"
#include "game/block/bush.h"
#include "game/block/door.h"
#include "game/block/exchange.h"
#include "game/block/ore.h"
#include "game/block/tree.h"
#include "game/block/wall.h"
#include "game/block/wheat.h"
#include "game/block/workshop.h"
#include "game/entity/brimlet.h"
#include "game/entity/cow.h"
#include "game/entity/pig.h"
#include "game/home_claims.h"
#include "game/id_counters.h"
#include "game/item/item_pool.h"
#include "game/item/item_slot.h"
#include "game/outbox.h"

Tilemap tilemap;


// Null means the chunk is not resident; a lookup does not create it.
Chunk* get_chunk(chunk_key key) {
    auto it = tilemap.chunk_table.find(key);
    return it == tilemap.chunk_table.end() ? nullptr : tilemap.chunk_storage.at(it->second);
}

Chunk* get_chunk(world_tile tile) { return get_chunk(tile_to_chunk(tile, 0)); }

Chunk* get_chunk(world_pos pos) { return get_chunk(world_to_chunk(pos)); }

bool chunk_is_ready(const Chunk* chunk) {
    return chunk && chunk->generation_state == ChunkGenerationState::READY;
}

// Tells whether a chunk is still the one a job began with. A chunk removed and created again under
// the same key has another serial, so the key alone is not enough.
bool chunk_generation_matches(const Chunk* chunk, chunk_key key, u64 serial) {
    return chunk && chunk->key == key && chunk->generation_serial == serial;
}

// These are the states in which remove_chunk refuses to take the chunk away.
bool chunk_is_generating(const Chunk* chunk) {
    if (!chunk) return false;
    switch (chunk->generation_state) {
        case ChunkGenerationState::GENERATING_TILES:
        case ChunkGenerationState::GENERATING_RENDER_DATA:
        case ChunkGenerationState::FINALIZING:
            return true;
        default:
            return false;
    }
}

// Without a claim the owner is set to 0, so an earlier owner does not linger.
void apply_chunk_claim_owner(Chunk* chunk) {
    if (!chunk) return;
    auto claim = chunk_claims_by_key.find(chunk->key);
    chunk->owner_id = claim == chunk_claims_by_key.end() ? player_id(0) : claim->second.owner_id;
}

// Returns the resident chunk unchanged if there is one, even when the tilemap is full. A new chunk
// past TILEMAP_CHUNK_LIMIT gives null, so callers must check the result.
Chunk* init_chunk(chunk_key key) {
    if (Chunk* resident = get_chunk(key)) return resident;
    if (s64(tilemap.chunk_table.size()) >= TILEMAP_CHUNK_LIMIT) return nullptr;

    auto added = tilemap.chunk_storage.emplace();
    Chunk* chunk = added.record;
    chunk->key = key;
    // A serial of 0 would make a stale generation job take this chunk for an unused record, so
    // a counter that was never started begins at 1 like a wrapped one.
    u64 serial = tilemap.next_generation_serial == 0 ? 1 : tilemap.next_generation_serial;
    chunk->generation_serial = serial;
    // After UINT64_MAX the next serial is 1, which skips 0.
    tilemap.next_generation_serial = serial == UINT64_MAX ? 1 : serial + 1;
    // Needs chunk->key to be set already, because the claim is looked up by it.
    apply_chunk_claim_owner(chunk);
    // Lookups by key find the chunk only from here on, when its key, serial and owner are in
    // place.
    tilemap.chunk_table[key] = added.locator;
    return chunk;
}

// Empties the chunk but leaves its record in storage and its key in the table; the callers remove
// those.
void deinit_chunk_contents(Chunk* chunk) {
    if (!chunk) return;
    reset_block_storage(chunk->blocks);
    // Swapping with an empty temporary gives the memory back, where clear() would keep the
    // capacity.
    std::vector<player_id>().swap(chunk->players_that_want_to_init);
}

// False means either that no such chunk is resident or that it is still generating; in the second
// case nothing has changed and the call can be repeated later.
bool remove_chunk(chunk_key key) {
    auto it = tilemap.chunk_table.find(key);
    if (it == tilemap.chunk_table.end()) return false;
    Chunk* chunk = tilemap.chunk_storage.at(it->second);
    if (chunk_is_generating(chunk)) return false;
    deinit_chunk_contents(chunk);
    // The locator is copied first because erasing the entry invalidates the iterator.
    BucketLocator slot = it->second;
    tilemap.chunk_table.erase(it);
    tilemap.chunk_storage.remove(slot);
    return true;
}

// Contents are released while the records still exist. next_generation_serial is not reset, so
// chunks created afterwards carry on the numbering instead of reusing the serials of the dropped
// ones.
void reset_tilemap_chunk_storage() {
    tilemap.chunk_storage.for_each([](Chunk& chunk) { deinit_chunk_contents(&chunk); });
    tilemap.chunk_storage.reset();
    tilemap.chunk_table.clear();
}

TILE_TYPE get_tile_from_chunk(const Chunk& chunk, local_tile local) {
    // Tiles are stored row by row: x 3, y 2 is index 3 + 2 * CHUNK_TILES. Callers must keep x
    // within its row, as the check below covers only the combined index.
    s64 index = local.x + CHUNK_TILES * local.y;
    BRIM_ASSERT(index >= 0 && index < CHUNK_TILE_COUNT, "tile index % of local tile % out of range", index, local);
    return chunk.tiles[index];
}

// A missing chunk is logged as an error here, so use get_chunk first where absence is normal.
TILE_TYPE get_tile(world_tile tile) {
    Chunk* chunk = get_chunk(tile);
    if (!chunk) {
        log_error(TOPIC_CONTENT, "get_tile: chunk % missing for tile %", tile_to_chunk(tile, 0), tile);
        return TILE_TYPE::NONE;
    }
    return get_tile_from_chunk(*chunk, world_tile_to_chunk_tile(tile, 0));
}

// Only the ground type counts; blocks standing on the tile are not looked at.
bool is_traversable(TILE_TYPE type) { return type == TILE_TYPE::GRASS; }

bool is_traversable(const Chunk* chunk, local_tile local) {
    return chunk && is_traversable(get_tile_from_chunk(*chunk, local));
}

// A tile in a chunk that is not resident counts as blocked, without the error line that get_tile
// would log.
bool is_traversable(world_tile tile) { return is_traversable(get_chunk(tile), world_tile_to_chunk_tile(tile, 0)); }

// Null covers both a missing chunk and a chunk that has no group.
ChunkGroup* get_chunk_group(world_pos pos) {
    Chunk* chunk = get_chunk(pos);
    return chunk ? chunk->group : nullptr;
}

ChunkGroup* get_chunk_group(world_tile tile) {
    Chunk* chunk = get_chunk(tile);
    return chunk ? chunk->group : nullptr;
}

// A linear search that steps over null entries and gives null when no active group matches.
ChunkGroup* get_chunk_group(chunk_group_id id) {
    // The last active group with the id, found from the back.
    for (auto it = tilemap.active_groups.rbegin(); it != tilemap.active_groups.rend(); ++it)
        if (*it && (*it)->id == id) return *it;
    return nullptr;
}

namespace {
// A null block counts as not destroyed, so the getters below pass the null straight on.
bool block_destroyed(const Block* block) { return block && has_flag(block->state, BLOCK_STATE::DESTROYED); }
}  // namespace

// The table holds only the chunk's key, so null can mean an unregistered id, a chunk that is not
// resident, or a chunk without that block.
Block* get_block_raw(block_id id) {
    auto it = tilemap.block_locations.find(id);
    if (it == tilemap.block_locations.end()) return nullptr;
    Chunk* chunk = get_chunk(it->second);
    return chunk ? find_block_in_storage(chunk->blocks, id) : nullptr;
}

Block* get_block(block_id id) {
    Block* block = get_block_raw(id);
    return block_destroyed(block) ? nullptr : block;
}

// Goes by the tile's chunk instead of block_locations, so it also finds a block whose id is not
// registered. Any tile of the right chunk will do.
Block* get_block_from_chunk_raw(world_tile tile, block_id id) {
    Chunk* chunk = get_chunk(tile);
    return chunk ? find_block_in_storage(chunk->blocks, id) : nullptr;
}

Block* get_block_from_chunk(world_tile tile, block_id id) {
    Block* block = get_block_from_chunk_raw(tile, id);
    return block_destroyed(block) ? nullptr : block;
}

Block* get_block_from_pos_raw(world_tile tile) {
    Chunk* chunk = get_chunk(tile);
    return chunk ? find_block_in_storage_by_pos(chunk->blocks, tile) : nullptr;
}

// The destroyed check comes after the search, so a destroyed block found at the tile gives null
// and the search does not go on.
Block* get_block_from_pos(world_tile tile) {
    Block* block = get_block_from_pos_raw(tile);
    return block_destroyed(block) ? nullptr : block;
}

// Blocks live in one array per kind, so each kind is tried until the id turns up. If the chunk or
// the block is missing, the result is false and nothing changes.
bool destroy_block_from_chunk(world_tile tile, block_id id, BlockRowChange row) {
    Chunk* chunk = get_chunk(tile);
    if (!chunk) return false;
    bool removed = false;
    BlockKinds::for_each([&]<class K>(std::type_identity<K>) {
        // Kinds visited after the removal do nothing, so at most one record goes.
        if (removed) return;
        auto& array = storage_array<K>(chunk->blocks);
        BucketLocator where;
        K* block = array.find_first([&](const K& record) { return record.id == id; }, &where);
        if (!block) return;
        // The row goes first, while the block is still found by its id.
        if (row == BlockRowChange::SUBMIT) submit_block_row_removal(*block);
        // The block pointer must not be used after this line.
        array.remove(where);
        removed = true;
    });
    if (!removed) return false;
    // The guard keeps the count from dropping below zero.
    if (chunk->blocks.count > 0) --chunk->blocks.count;
    // A live block leaving changes the checkpoint's count.
    raise_notice(chunk->blocks.notices, NOTICE_CHECKPOINT);
    tilemap.block_locations.erase(id);
    return true;
}

// Id 0 is ignored. Registering an id again replaces its key, which is how a block's entry moves to
// another chunk.
void register_block_in_chunk(block_id id, chunk_key key) {
    if (id == 0) return;
    tilemap.block_locations.insert_or_assign(id, key);
}

void register_block_in_chunk(block_id id, const Chunk* chunk) {
    if (chunk) register_block_in_chunk(id, chunk->key);
}

// Stores the group's id, not its address, so the entry holds no pointer to a group that may go
// away.
void register_entity_in_group(entity_id id, const ChunkGroup* group) {
    if (group) tilemap.entity_group_registry.insert_or_assign(id, group->id);
}

// Erases only the locator; the item's slot is not touched here.
void unregister_item(item_id id) {
    std::lock_guard lock(item_pools_mutex);  // the item pools' guard covers their locator table
    tilemap.item_locators.erase(id);
}

// An unknown item gives false. Chunks are compared by address, which works because a resident key
// has a single record.
bool is_item_in_chunk(item_id id, chunk_key key) {
    const ItemSlot* slot = get_item_slot(id);
    if (!slot) return false;
    return get_chunk(slot->pos) == get_chunk(key);
}
