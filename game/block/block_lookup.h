// Block lookups by kind.
//
// Six lookups per block kind find a block of that kind and answer the kind's own record (or
// null). Each finds the one chunk that holds the block, from a tile (tile >> 5, rounding down for
// negative tiles) or from the id through the block location table, and searches only that
// kind's bucket array of the chunk's storage:
//
//     get_<kind>_from_chunk_raw(tile, id)  the block with the id in the chunk of the tile
//     get_<kind>_from_pos_raw(tile)        the block standing on the tile
//     get_<kind>_globally_raw(id)          the block with the id, wherever it is registered
//
// with <kind> one of bed, bush, door, exchange, tree, wall, wheat, workshop, ironore. The raw
// forms also answer blocks marked DESTROYED; the plain forms (without _raw) answer null when
// the raw form's block is DESTROYED, without searching further.
//
// No lock is taken: the main thread changes chunk storages and the location table only while
// the chunk groups wait, and the group threads read them while they step.
#pragma once

#include "game/block/block.h"
#include "game/coordinates.h"
#include "game/object_storage.h"

#define BRIM_BLOCK_LOOKUPS_(C, E, l)                             \
    C* get_##l##_from_chunk_raw(world_tile tile, block_id id);  \
    C* get_##l##_from_pos_raw(world_tile tile);                  \
    C* get_##l##_globally_raw(block_id id);                      \
    C* get_##l##_from_chunk(world_tile tile, block_id id);      \
    C* get_##l##_from_pos(world_tile tile);                      \
    C* get_##l##_globally(block_id id);
BLOCK_KINDS(BRIM_BLOCK_LOOKUPS_)
#undef BRIM_BLOCK_LOOKUPS_

// The first occupied record of the kind's array whose `pos` is the tile, DESTROYED ones
// included. (The search over all kinds of a storage is the overload in game/chunk.h.)
template <class K>
K* find_block_in_storage_by_pos(KindArray<K>& array, world_tile tile) {
    return array.find_first([&](const K& record) { return record.pos == tile; });
}
