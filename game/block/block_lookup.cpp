/*
 * Three templates do the searching, by chunk and id, by tile, or by id alone, and a macro stamps
 * them out as named functions for each block kind. A missing chunk, table entry or record ends in
 * null. The plain forms pass the raw result through one filter that drops destroyed blocks.
 */
#include "game/block/block_lookup.h"

#include "game/block/bed.h"
#include "game/block/bush.h"
#include "game/block/door.h"
#include "game/block/exchange.h"
#include "game/block/ore.h"
#include "game/block/tree.h"
#include "game/block/wall.h"
#include "game/block/wheat.h"
#include "game/block/workshop.h"
#include "game/chunk.h"
#include "game/shared_members.h"

namespace {

// A unit of another group looks the block up while the block's own group may be flagging it
// DESTROYED (a felled tree, a mined deposit), so the state is read through the shared accessor.
template <class K>
K* live(K* block) {
    // The null test comes first, so a failed search never reaches the state load.
    return block && !has_flag(shared_load(block->state), BLOCK_STATE::DESTROYED) ? block : nullptr;
}

template <class K>
K* kind_from_chunk_raw(world_tile tile, block_id id) {
    Chunk* chunk = get_chunk(tile);
    // The tile only selects the chunk: x 33 and x 60 both shift to 1, so either finds the same
    // block.
    return chunk ? find_block_in_storage_by_id_typed<K>(chunk->blocks, id) : nullptr;
}

template <class K>
K* kind_from_pos_raw(world_tile tile) {
    Chunk* chunk = get_chunk(tile);
    return chunk ? find_block_in_storage_by_pos(storage_array<K>(chunk->blocks), tile) : nullptr;
}

template <class K>
K* kind_globally_raw(block_id id) {
    auto it = tilemap.block_locations.find(id);
    if (it == tilemap.block_locations.end()) return nullptr;
    Chunk* chunk = get_chunk(it->second);
    // Only K's array is searched, so a registered id of another kind still gives null.
    return chunk ? find_block_in_storage_by_id_typed<K>(chunk->blocks, id) : nullptr;
}

}  // namespace

// These signatures must match the header's macro, or callers fail to link.
#define BRIM_BLOCK_LOOKUPS_(C, E, l)                                                                   \
    C* get_##l##_from_chunk_raw(world_tile tile, block_id id) { return kind_from_chunk_raw<C>(tile, id); } \
    C* get_##l##_from_pos_raw(world_tile tile) { return kind_from_pos_raw<C>(tile); }                 \
    C* get_##l##_globally_raw(block_id id) { return kind_globally_raw<C>(id); }                       \
    C* get_##l##_from_chunk(world_tile tile, block_id id) { return live(kind_from_chunk_raw<C>(tile, id)); } \
    C* get_##l##_from_pos(world_tile tile) { return live(kind_from_pos_raw<C>(tile)); }               \
    C* get_##l##_globally(block_id id) { return live(kind_globally_raw<C>(id)); }
BLOCK_KINDS(BRIM_BLOCK_LOOKUPS_)
#undef BRIM_BLOCK_LOOKUPS_
