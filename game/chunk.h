// Tile map and chunk storage.
//
// The tile map is the one process-wide record of the world: every resident chunk with its tiles
// and blocks, the chunk table that finds a chunk by key, the registries that tell in which chunk
// a block lives and in which chunk group an entity lives, the eight chunk groups and the list
// of the active ones. Chunks live in a bucket array of 4 per bucket, so a chunk keeps its
// address from creation to removal; at most 4096 are resident at once. The groups' threads are
// in game/chunk_group.h, the object id counters in game/id_counters.h and the generated ids of
// world-owned objects in game/generated_ids.h.
//
// The main thread alone creates, removes and resets chunks and writes the chunk table and the
// registries, and only while the chunk-group threads wait at their barrier; the group threads
// read through the lookups below while they step.
#pragma once

#include <mutex>
#include <unordered_map>
#include <vector>

#include "engine/bucket_array.h"
#include "engine/reflection.h"
#include "engine/threading.h"
#include "game/coordinates.h"
#include "game/item/item_slot.h"
#include "game/item/item_stack.h"
#include "game/object_storage.h"

// The terrain of one tile; only GRASS is traversable, NONE is a tile not generated yet.
#define TILE_TYPE_LIST(X) X(NONE, 0) X(WATER, 1) X(GRASS, 2)
BRIM_ENUM(TILE_TYPE, u8, false, TILE_TYPE_LIST)

// Where a chunk stands in its generation. GENERATING_RENDER_DATA is never set; every test treats
// it like the other in-between states.
#define CHUNK_GENERATION_STATE_LIST(X) \
    X(EMPTY, 0) X(GENERATING_TILES, 1) X(GENERATING_RENDER_DATA, 2) X(FINALIZING, 3) X(READY, 4)
BRIM_ENUM(ChunkGenerationState, u8, false, CHUNK_GENERATION_STATE_LIST)

struct ChunkGroup;

// What the generated-block checkpoint pass last learned of a chunk's blocks, good while the
// storage's NOTICE_CHECKPOINT bit stays clear (game/server/persistence_passes.cpp keeps it).
// A new chunk holds no block, and so does the record's zero state.
struct ChunkCheckpointSummary {
    s64 live = 0;               // blocks without DESTROYED
    bool unstamped = false;     // a generated block (any state) has never been stamped
    bool growing_bush = false;  // a generated bush is GROWING (any other state bit)
    f64 oldest_growing_stamp = 0;  // the earliest stamp among those bushes
};

// One 32 by 32 tile chunk. A new chunk is all zero: every tile NONE, state EMPTY, no blocks.
struct Chunk {
    chunk_key key;
    player_id owner_id;          // the player whose home claim covers the chunk; 0 unclaimed
    chunk_group_id chunk_group;  // the group that steps the chunk; 0 until one is assigned
    TILE_TYPE tiles[CHUNK_TILE_COUNT] = {};  // local tile (x, y) at index x + 32 * y
    BlockStorage blocks;
    ChunkCheckpointSummary checkpoint;
    ChunkGenerationState generation_state = ChunkGenerationState::EMPTY;
    u64 generation_serial = 0;  // this incarnation of the chunk; never 0 once created
    std::vector<player_id> players_that_want_to_init;
    ChunkGroup* group = nullptr;
    std::mutex mutex;  // no operation takes it
};

// A chunk group: the unit that one group thread steps (game/chunk_group.h has its threads and
// operations). Every entity and every item stack lying in the group's chunks belongs to it.
// All members start zero, false or empty.
struct ChunkGroup {
    chunk_group_id id;  // 1..8, fixed by init_tilemap
    bool active = false;  // has been given chunks; an inactive group does not step
    std::vector<chunk_key> chunks;  // in the order they joined
    EntityStorage entities;
    ItemPool item_pool;               // every stack owned in this group
    ItemSlotStorage world_item_slots;  // slots of the stacks lying on the ground here
    f64 accumulator = 0;  // frame time not yet consumed by steps
    f64 gt = 0;           // simulated time since the group became active
    f64 frame_dt = 0;     // the clamped frame time of the current frame
    bool should_exit = false;
    u64 perf_frame = 0;  // frame_counter of the frame the figures belong to
    f64 perf_total_ms = 0;
    f64 perf_pre_ms = 0;
    f64 perf_update_ms = 0;
    f64 perf_post_ms = 0;
    s64 perf_step_count = 0;
    s64 perf_chunk_count = 0;
    s64 perf_entity_count = 0;
    s64 perf_item_count = 0;
    std::mutex mutex;  // no operation takes it
    Thread thread;     // its data is the group
};

inline constexpr s64 TILEMAP_CHUNK_LIMIT = 4096;
inline constexpr s32 TILEMAP_GROUP_COUNT = 8;

struct Tilemap {
    std::unordered_map<chunk_key, BucketLocator> chunk_table;  // resident chunks by key
    BucketArray<Chunk, 4> chunk_storage;
    u64 next_generation_serial = 0;  // 1 once the tile map is built
    std::unordered_map<entity_id, chunk_group_id> entity_group_registry;
    std::unordered_map<block_id, chunk_key> block_locations;  // the block location table
    std::unordered_map<item_id, ItemLocator> item_locators;   // kept by the item pools
    ChunkGroup groups[TILEMAP_GROUP_COUNT];
    std::vector<ChunkGroup*> active_groups;  // in order of activation
    std::mutex mutex;                        // no operation takes it
};

extern Tilemap tilemap;

// Chunks

// The resident chunk with the key, or a new EMPTY one with the next generation serial and its
// owner from the home claims; null when the key is not resident and 4096 chunks are.
Chunk* init_chunk(chunk_key key);
// Drops a resident chunk; false when the key is not resident or the chunk is generating
// (GENERATING_TILES, GENERATING_RENDER_DATA, FINALIZING). The block location entries of its
// blocks stay and resolve to none.
bool remove_chunk(chunk_key key);
// Frees what a chunk owns: its blocks and its waiting-player list.
void deinit_chunk_contents(Chunk* chunk);
// Frees every resident chunk and empties the chunk table; the serial counter and the registries
// are left as they are.
void reset_tilemap_chunk_storage();

Chunk* get_chunk(chunk_key key);
Chunk* get_chunk(world_tile tile);  // the chunk of tile >> 5
Chunk* get_chunk(world_pos pos);    // the chunk of the position's level-0 tile
bool chunk_is_ready(const Chunk* chunk);
// Whether a generation job made for (key, serial) still belongs to this chunk record: a chunk
// removed and made again, or a slot taken by another key, has another serial or key.
bool chunk_generation_matches(const Chunk* chunk, chunk_key key, u64 serial);
// GENERATING_TILES, GENERATING_RENDER_DATA or FINALIZING.
bool chunk_is_generating(const Chunk* chunk);

// Sets the chunk's owner from the home claim on its key (0 when unclaimed).
void apply_chunk_claim_owner(Chunk* chunk);

// Tiles

// tiles[x + 32 * y]; an index outside 0..1023 stops the process.
TILE_TYPE get_tile_from_chunk(const Chunk& chunk, local_tile local);
// The tile's type in its resident chunk; NONE, with an error line, when the chunk is not resident.
TILE_TYPE get_tile(world_tile tile);
// Whether the tile is GRASS in a resident chunk (no generation state is tested).
bool is_traversable(world_tile tile);
bool is_traversable(const Chunk* chunk, local_tile local);
bool is_traversable(TILE_TYPE type);

// Chunk groups

ChunkGroup* get_chunk_group(world_pos pos);
ChunkGroup* get_chunk_group(world_tile tile);
// The active group with the id (the last such entry), or null.
ChunkGroup* get_chunk_group(chunk_group_id id);

// Blocks (results point into the chunk's block storage; "raw" lookups include DESTROYED blocks)

Block* get_block_raw(block_id id);  // through the block location table
Block* get_block(block_id id);
Block* get_block_from_chunk_raw(world_tile tile, block_id id);
Block* get_block_from_chunk(world_tile tile, block_id id);
Block* get_block_from_pos_raw(world_tile tile);
Block* get_block_from_pos(world_tile tile);
// The first occupied block whose `pos` is the tile, kinds in BLOCK_TYPE order.
Block* find_block_in_storage_by_pos(BlockStorage& storage, world_tile tile);

// What happens to the row of a block that leaves its chunk. SUBMIT hands the row change to
// persistence; LEAVE keeps the stored row as it is, for a removal that the row itself asks for
// (a tombstone read back when its chunk is hydrated: writing it again would change nothing).
enum class BlockRowChange : u8 { SUBMIT = 0, LEAVE = 1 };

// The one way a block leaves a chunk while the chunk lives: finds it by id in the tile's chunk,
// hands its row to persistence unless `row` is LEAVE (an owned block's row is deleted, a
// generated world block gets its tombstone; see game/server/block_rows.h), frees its slot and
// drops its block location entry. False, with nothing changed, when the chunk is not resident
// or holds no such block.
bool destroy_block_from_chunk(world_tile tile, block_id id, BlockRowChange row = BlockRowChange::SUBMIT);

// Registries

// Records id -> chunk key in the block location table (replacing an entry); id 0 is ignored.
void register_block_in_chunk(block_id id, chunk_key key);
void register_block_in_chunk(block_id id, const Chunk* chunk);
void register_entity_in_group(entity_id id, const ChunkGroup* group);
void unregister_item(item_id id);
// Whether the slot holding the item lies in the chunk of the key (two missing chunks count as
// the same); false when no slot holds the item.
bool is_item_in_chunk(item_id id, chunk_key key);
