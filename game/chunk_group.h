// Chunk groups and their threads.
//
// Eight group threads and the main thread meet at two barriers of nine once per frame: the main
// thread hands over the frame time and waits at the end barrier while the groups step in
// parallel, so group state is touched either by the main thread or by the group threads, never
// by both. Between frames the main thread alone changes the chunk table, the registries and the
// groups' contents. Each group thread runs at a fixed step of 1/240 s, its random generator
// seeded from the group id (runs are reproducible), and resets its temporary storage after
// every frame. The ChunkGroup record itself is part of the tile map (game/chunk.h).
#pragma once

#include "engine/threading.h"
#include "engine/types.h"
#include "game/coordinates.h"

struct Chunk;
struct ChunkGroup;
struct Tilemap;

inline constexpr f64 CHUNK_GROUP_STEP = 1.0 / 240.0;
// A group's neighbours stop attracting new chunks at this size (a soft cap).
inline constexpr s64 CHUNK_GROUP_SOFT_CAP = 16;
inline constexpr s64 CHUNK_GROUP_TEMPORARY_STORAGE = 16384;

extern Barrier chunk_group_start_barrier;
extern Barrier chunk_group_end_barrier;
// Multiplies the step; 1.0, and nothing changes it.
extern f64 chunk_group_time_scale;

// Binds a fresh chunk storage (serial counter at 1), sets up the two barriers of nine and starts
// the eight group threads, ids 1 to 8, each waiting at the start barrier. A thread that cannot
// be created stops the process: the barriers would wait for it forever.
void init_tilemap(Tilemap& map);
void init_chunk_group(ChunkGroup& group);
// Whether the group threads of init_tilemap are running (until shutdown_chunk_groups).
bool chunk_groups_running();
// Main thread, once per frame: hands dt to all eight groups and returns when every group has
// finished its frame.
void run_chunk_groups(f64 dt);
// Main thread: ends the eight threads through the barriers and joins them; nothing when they
// are not running.
void shutdown_chunk_groups();
// Sets the whole tile map back to its zero state (chunks, registries, groups and their
// contents); the group threads must have ended.
void reset_tilemap_record();
// Main thread, once per frame before run_chunk_groups: entities and then world item stacks
// that moved into another group's chunk are handed to that group, group by group in
// activation order.
void migrate_group_crossers();

// The group thread's procedure; its data is the ChunkGroup.
void chunk_group_main(void* data);
// One frame of an active group: the pre phase, as many steps as the accumulator holds
// (strictly more than one step), the post phase, and the timing figures.
void chunk_group_frame(ChunkGroup& group);

// Main thread: gives a hydrated chunk its group (joining an attractive neighbour's group, else
// a new group, else the least loaded one).
void add_chunk_to_a_group_or_make_a_new_one(Chunk& chunk);
ChunkGroup* pick_group_for_chunk(const Chunk& chunk);
struct NeighbouringChunks {
    Chunk* chunks[4] = {};  // (x, y + 1), (x, y - 1), (x + 1, y), (x - 1, y); null when not resident
};
NeighbouringChunks get_neighbouring_chunks(chunk_key key);
// The first inactive group in id order, now active and last in active_groups; null when all
// eight are active.
ChunkGroup* activate_new_group();
// The active group with the fewest chunks, the earliest activated among equals; null for none.
ChunkGroup* least_loaded_active_group();

void pre_update_chunk_group(ChunkGroup& group);
// Turns the waiting craft orders of the chunk's idle, built workshops into craft tasks.
void pre_update_chunk(Chunk& chunk);
// One simulation step: the live cows, worker units and pigs, then the blocks of each chunk.
void update_chunk_group(ChunkGroup& group, f32 dt);
// The block rules of one chunk, kind by kind in BLOCK_TYPE order, skipping DESTROYED blocks.
void update_chunk(Chunk& chunk, f32 dt);
void post_update_chunk_group(ChunkGroup& group);
void post_update_chunk(Chunk& chunk);
// Placeholders that nothing calls: groups are never found connected and never merged.
bool are_chunks_connected(const ChunkGroup& a, const ChunkGroup& b);
void merge_groups(ChunkGroup& into, ChunkGroup& from);
