// Blocks: the immovable objects of the world, each standing on one tile.
//
// `Block` is the base record of the nine block kinds (BLOCK_KINDS in game/object.h, one header
// each). A new record is all zero but its classes: `object_type` is Block and `block_type` the
// kind (null in a bare Block), and the kinds set their own non-zero defaults.
#pragma once

#include <array>
#include <type_traits>

#include "engine/reflection.h"
#include "game/coordinates.h"
#include "game/object.h"
#include "game/object_storage.h"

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

// The DESTROYED bit, set or cleared indivisibly (a unit of another group may write the state at
// the same time), with a notice to the block's chunk so that the frame flush and the checkpoint
// pass look at that chunk again. Every change of the bit on a stored block goes through these.
// The state before. Any thread.
BLOCK_STATE set_block_destroyed(Block& block);
BLOCK_STATE clear_block_destroyed(Block& block);
// Raises the notice bits of the chunk of the block's tile (none without a resident chunk): for a
// change that the walks cannot see on their own, such as a bush starting to grow again.
void notice_block_change(const Block& block, u8 bits = NOTICE_ALL);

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

// ---------------------------------------------------------------------------------------------
// Spawning and placement
//
// Two roads put blocks into chunks. The spawn road (players' placements, any caller asking for a
// kind) checks a `BlockSpawnSpec`, takes the id, builds the kind's defaults as a building site and
// attaches the record to the chunk of its tile, where it is registered in the block location table
// and, when owned, handed to the database. The generation road (world generation, on the worker
// that fills the chunk) drops a tree, a deposit or a bush with generation defaults onto a free
// tile, with no id, no registration and no database write; hydration does those later. Both refuse
// a tile on which any block stands, DESTROYED ones included; neither looks at the terrain. The
// spawn road runs on the main thread while the chunk groups wait.

struct Chunk;

// What a caller asks for. `id` 0 takes the next block id; `owner` 0 is the world owner.
struct BlockSpawnSpec {
    BLOCK_TYPE block_type = BLOCK_TYPE::NONE;  // must be the kind of the spawn procedure
    block_id id;
    player_id owner;
    world_tile pos;
};

template <class K>
concept SpawnableBlockKind = !std::is_same_v<K, Workshop>;  // workshops have spawn_workshop

template <class K>
concept GeneratedBlockKind = std::is_same_v<K, Tree> || std::is_same_v<K, IronOre> || std::is_same_v<K, Bush>;

// {kind K, id, owner, tile}.
template <class K>
BlockSpawnSpec make_block_spawn_spec(player_id owner, world_tile tile, block_id id);
// A block of kind K for the owner at the tile, with the next block id.
template <SpawnableBlockKind K>
[[nodiscard]] BlockSpawnResult spawn_block(player_id owner, world_tile tile);
// The whole spawn: INVALID_BLOCK_TYPE for a `BlockSpawnSpec` of another kind and MISSING_CHUNK when
// the tile's chunk is not resident or not READY (a chunk that a generation worker is still filling
// must not be written from this thread), both before any change; then the id is taken (or a given
// id raises the counter) and the record attached (POSITION_OCCUPIED after the id is used).
template <SpawnableBlockKind K>
[[nodiscard]] BlockSpawnResult spawn_block_from_spec(const BlockSpawnSpec& spec);
// The kind's record defaults with the `BlockSpawnSpec` applied.
template <class K>
K create_block_from_spawn_spec(const BlockSpawnSpec& spec);
// id, owner and tile from the `BlockSpawnSpec`, BUILDING added, {Log, 16} in row 0 of the
// needed materials of the player-built kinds, the kind's class.
template <class K>
void apply_block_spawn_spec(K& record, const BlockSpawnSpec& spec);
// Stores a copy of the record in the chunk (MISSING_CHUNK without a chunk, INVALID_ID for id 0,
// POSITION_OCCUPIED when a block stands on its tile), registers its id with the chunk and, when
// it has an owner, writes its row (deferred to the frame flush while the connection is
// pipelined). The write's outcome does not fail the attach.
template <class K>
[[nodiscard]] BlockSpawnResult attach_block_to_chunk(Chunk* chunk, K record);
// False without a chunk; otherwise whether no block of any kind, DESTROYED ones included,
// stands on the tile.
[[nodiscard]] bool can_place_block(Chunk* chunk, world_tile tile);
// The generation road: one block with the generation defaults on a free tile; false without a
// chunk or on an occupied tile.
template <GeneratedBlockKind K>
[[nodiscard]] bool add_generated_block_to_chunk(Chunk* chunk, world_tile tile);

// ---------------------------------------------------------------------------------------------
// Per-step rules
//
// Wheat and bushes grow; a tree or an iron ore deposit whose health is spent is destroyed and
// leaves its material on its tile. The other kinds have an empty rule. The rules run on the
// chunk-group thread that steps the block's chunk.

// Growth per simulated second of wheat and bushes: the f32 nearest 0.1, so 0 to 1 takes 10 s.
inline constexpr f32 BLOCK_GROWTH_RATE = 0.1f;

// The rule of the block's kind (nothing for a kind without a rule or a record of no kind).
void update_block(Block& block, f32 dt);
// One step of a chunk's blocks: kinds in BLOCK_TYPE order, each kind in storage order, every
// block that is not DESTROYED. The chunk group's step calls it for each of its chunks.
void update_chunk_blocks(Chunk& chunk, f32 dt);
