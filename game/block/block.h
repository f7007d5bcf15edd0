// Blocks: the immovable objects of the world, each standing on one tile.
//
// `Block` is the base record of the nine block kinds (BLOCK_KINDS in game/object.h, one header
// each). A new record is all zero but its classes: `object_type` is Block and `block_type` the
// kind (null in a bare Block), and the kinds set their own non-zero defaults.
#pragma once

#include <array>

#include "engine/reflection.h"
#include "game/coordinates.h"
#include "game/object.h"

// A bit set. BUILDING marks a building site (or an unsown wheat field); DESTROYED marks a block
// that is gone but still stored until the frame flush removes it. A new block holds no bit, not
// even NONE.
#define BLOCK_STATE_LIST(X) X(NONE, 1) X(DESTROYED, 2) X(BUILDING, 4)
BRIM_ENUM(BLOCK_STATE, u8, true, BLOCK_STATE_LIST)
BRIM_FLAG_OPERATORS(BLOCK_STATE)

// One building material still missing: an item kind and the count still to deliver. An empty row
// names no material.
struct NeededMaterial {
    Type material;
    s32 amount = 0;
};
BRIM_REFLECT(NeededMaterial, type_field("material", &NeededMaterial::material, ClassFamily::ITEM),
             field("amount", &NeededMaterial::amount))

inline constexpr size_t NEEDED_MATERIAL_ROWS = 8;

struct Block : Object {
    Type block_type;     // the kind
    block_id id;         // 0 until assigned; generated blocks carry the generated-id bit
    player_id owner_id;  // 0 for the world owner
    world_tile pos;      // the one tile the block stands on
    s32 health = 0;      // only trees and iron ore use it
    BLOCK_STATE state{};
    std::array<NeededMaterial, NEEDED_MATERIAL_ROWS> needed_materials{};
    f32 build_progress = 0;  // construction (or sowing) from 0 to 1
    bool dirty = false;          // changed since the last replication pass
    bool persist_dirty = false;  // needs a database write
    bool db_saved = false;       // a database row exists
    f64 last_generated_checkpoint_time = 0;

    Block();
};
BRIM_REFLECT(Block, base<Object>("object"), type_field("block_type", &Block::block_type, ClassFamily::BLOCK, JsonIgnore),
             field("id", &Block::id), field("owner_id", &Block::owner_id), field("pos", &Block::pos),
             field("health", &Block::health), field("state", &Block::state),
             field("needed_materials", &Block::needed_materials), field("build_progress", &Block::build_progress),
             field("dirty", &Block::dirty, NoNetworking | JsonIgnore),
             field("persist_dirty", &Block::persist_dirty, NoNetworking | JsonIgnore),
             field("db_saved", &Block::db_saved, NoNetworking | JsonIgnore),
             field("last_generated_checkpoint_time", &Block::last_generated_checkpoint_time,
                   NoNetworking | JsonIgnore))

inline Block::Block() { object_type = type_of<Block>(); }

// Two blocks are equal when their ids are; nothing else is compared.
inline bool operator==(const Block& a, const Block& b) { return a.id == b.id; }

// Sets id, owner and tile and adds BUILDING to the state, keeping the other bits. Every kind's
// own initialisation starts with it.
inline void init_block(Block& block, block_id id, player_id owner, world_tile tile) {
    block.id = id;
    block.owner_id = owner;
    block.pos = tile;
    block.state |= BLOCK_STATE::BUILDING;
}

// The player-built kinds (Bed, Door, Wall, Workshop, Exchange) need 16 logs: row 0 becomes
// {Log, 16}, rows 1 to 7 stay. The other kinds need nothing.
void set_block_materials(Block& block);

// The impostor category of a kind value: Bush and Tree 1, Wheat 3, every other value 2.
constexpr s32 block_impostor_category(BLOCK_TYPE type) {
    switch (type) {
        case BLOCK_TYPE::BUSH:
        case BLOCK_TYPE::TREE:
            return 1;
        case BLOCK_TYPE::WHEAT:
            return 3;
        default:
            return 2;
    }
}

#define BLOCK_SPAWN_ERROR_LIST(X)                                                                  \
    X(NONE, 0) X(INVALID_BLOCK_TYPE, 1) X(INVALID_ID, 2) X(MISSING_CHUNK, 3) X(POSITION_OCCUPIED, 4) \
    X(STORAGE_INSERT_FAILED, 5)
BRIM_ENUM(BlockSpawnError, u8, false, BLOCK_SPAWN_ERROR_LIST)

struct BlockSpawnResult {
    bool ok = false;
    block_id id;
    world_tile pos;
    BlockSpawnError error = BlockSpawnError::NONE;
};

constexpr BlockSpawnResult block_spawn_ok(block_id id, world_tile tile) {
    return {true, id, tile, BlockSpawnError::NONE};
}
constexpr BlockSpawnResult block_spawn_error(BlockSpawnError error) { return {false, 0, {}, error}; }
