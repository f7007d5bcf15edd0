// Walking paths over the tiles of the world, found in two levels. Inside one chunk `a_star`
// searches its tiles; across chunks `find_path` first finds a route of chunks, linked where two
// side-by-side chunks have a walkable pair of facing edge tiles (a portal), then searches one
// tile segment per chunk of the route towards the best portal and a last segment inside the
// goal's chunk, and stitches them together.
//
// A path is a growable array of tiles owned by the caller, the goal first and the start last;
// walkers take the last element as their next waypoint. Consecutive tiles differ by at most 1 on
// each axis, also where the path crosses a chunk edge. Only resident READY chunks take part, and
// nothing here creates or requests a chunk.
//
// The chunk-group threads search at the same time: each call's working state (its tables, its
// open set, its paths) is its own, drawn from the calling thread's allocator, and the tile map
// and its chunks are only read. They change only on the main thread while the group threads wait
// at their barrier, so no lock is taken.
#pragma once

#include <vector>

#include "game/coordinates.h"

struct Chunk;

// Goal first, start last.
using TilePath = std::vector<world_tile>;
// The goal's chunk first, the start's chunk last.
using ChunkRoute = std::vector<chunk_key>;

// The score of a coordinate that has none yet: the largest finite f32.
inline constexpr f32 PATH_SCORE_NONE = 3.4028235e38f;
// A tile search gives up once it has taken this many tiles plus one from its open set.
inline constexpr s64 A_STAR_STEP_LIMIT = 1024;
// The chunk search gives up once it has taken this many chunks plus one from its open set.
inline constexpr s64 CHUNK_A_STAR_STEP_LIMIT = 4096;

struct [[nodiscard]] PathResult {
    TilePath path;  // empty unless ok
    bool ok = false;
};

struct [[nodiscard]] ChunkRouteResult {
    ChunkRoute route;  // empty unless ok
    bool ok = false;
};

// A walkable pair of facing tiles on the shared edge of two side-by-side chunks.
struct Portal {
    world_tile exit;   // in the chunk being left
    world_tile entry;  // the facing tile in the chunk being entered
};

struct [[nodiscard]] PortalSegment {
    TilePath segment;  // from the current tile to the chosen portal's exit: exit first
    world_tile next;   // the chosen portal's entry
    bool ok = false;
};

// ============================================================================================
// Tiles and chunks as the searches see them
// ============================================================================================

// A tile of a resident READY chunk that is GRASS. Blocks standing on it do not matter.
bool is_traversable_generated_tile(world_tile tile);
// The same rule; the entry that path clients outside the searches call.
bool is_traversable_for_pathfinding(world_tile tile);
// The resident chunk when it is READY, else null.
Chunk* get_generated_chunk_for_pathfinding(chunk_key key);

// The straight-line distance in tiles: the differences squared in f32, the root taken in f64 and
// narrowed to f32. A side step costs 1.0 and a diagonal step 1.4142135 by the same rule.
f32 h(world_tile a, world_tile b);
// The same distance between two chunk keys.
f32 chunk_path_h(chunk_key a, chunk_key b);

// ============================================================================================
// Search tables and the open set
//
// A search keeps, per coordinate it has seen, the cost so far (g), the estimated total (f, the
// open set's priority) and the predecessor, in one table keyed by the coordinate and placed by
// the coordinate hash (std::hash of game/coordinates.h). A coordinate without an entry scores
// PATH_SCORE_NONE.
//
// The open set is a binary min-heap of coordinates that holds no priorities of its own: every
// comparison reads both coordinates' f from the table at that moment, so a coordinate whose f
// falls while it waits keeps its place in the heap and the new f counts in every later
// comparison. Ties leave elements where they are. A coordinate is in the heap at most once.
// ============================================================================================

inline constexpr s32 SEARCH_NODE_NONE = -1;

// The coordinate hash of game/coordinates.h (FNV-1a 64 over the 16 bytes of x then y, folded to 32
// bits), inline for the tile search's inner loop: coordinate_hash(t.x, t.y) equals std::hash of
// the coordinate t.
inline constexpr u64 COORDINATE_HASH_BASIS = 0xcbf29ce484222325ull;
inline constexpr u64 COORDINATE_HASH_PRIME = 0x100000001b3ull;

inline u64 coordinate_hash_mix(u64 state, s64 component) {
    u64 bits = u64(component);
    state = (state ^ (bits & 0xFF)) * COORDINATE_HASH_PRIME;
    state = (state ^ ((bits >> 8) & 0xFF)) * COORDINATE_HASH_PRIME;
    state = (state ^ ((bits >> 16) & 0xFF)) * COORDINATE_HASH_PRIME;
    state = (state ^ ((bits >> 24) & 0xFF)) * COORDINATE_HASH_PRIME;
    state = (state ^ ((bits >> 32) & 0xFF)) * COORDINATE_HASH_PRIME;
    state = (state ^ ((bits >> 40) & 0xFF)) * COORDINATE_HASH_PRIME;
    state = (state ^ ((bits >> 48) & 0xFF)) * COORDINATE_HASH_PRIME;
    state = (state ^ (bits >> 56)) * COORDINATE_HASH_PRIME;
    return state;
}
inline u32 coordinate_hash(s64 x, s64 y) {
    u64 state = coordinate_hash_mix(coordinate_hash_mix(COORDINATE_HASH_BASIS, x), y);
    return u32((state >> 32) ^ state);
}

template <class Key>
struct SearchNode {
    Key key;
    f32 g = PATH_SCORE_NONE;
    f32 f = PATH_SCORE_NONE;
    s32 predecessor = SEARCH_NODE_NONE;  // the node the cheapest known way arrives from
    bool in_open_set = false;
};

template <class Key>
struct SearchTable {
    std::vector<SearchNode<Key>> nodes;  // in order of first sight; a node keeps its index
    std::vector<s32> slots;              // open addressing over node indices, a power of two
};

// Sizes an empty table for `expected` coordinates, so that it does not grow below that.
template <class Key>
void search_table_reserve(SearchTable<Key>& table, s64 expected);
// Empties the table and keeps its storage.
template <class Key>
void search_table_clear(SearchTable<Key>& table);
// The key's node index, or SEARCH_NODE_NONE.
template <class Key>
s32 search_table_find(const SearchTable<Key>& table, Key key);
// The key's node index; a new node without scores when the key had none.
template <class Key>
s32 search_table_add(SearchTable<Key>& table, Key key);
// The key's f, PATH_SCORE_NONE when it has none.
template <class Key>
f32 search_table_f(const SearchTable<Key>& table, Key key);

template <class Key>
struct OpenSet {
    s64 count = 0;
    std::vector<s32> items;  // node indices of the search table; left child 2i + 1, right 2i + 2
};

inline s32 heapleft(s32 i) { return 2 * i + 1; }
inline s32 heapright(s32 i) { return 2 * i + 2; }
inline s32 heapparent(s32 i) { return (i - 1) / 2; }

// 0 when inserted; -1 when the coordinate is already in the heap.
template <class Key>
[[nodiscard]] s32 heapinsert(OpenSet<Key>& heap, Key key, SearchTable<Key>& table);
// 0 with the coordinate of the lowest f in `out`; -1 and nothing when the heap is empty.
template <class Key>
[[nodiscard]] s32 heapextract(OpenSet<Key>& heap, SearchTable<Key>& table, Key* out);
// Releases the heap's storage; count 0.
template <class Key>
void heapdestroy(OpenSet<Key>& heap);

// ============================================================================================
// Searches
// ============================================================================================

// A* over the tiles of one chunk, from start to goal, both traversable and in the same chunk.
// Diagonal steps may cut corners; a goal reachable only through another chunk is not found.
// After 1,025 tiles taken from the open set the search logs "A* took too long: ..." and fails.
// On failure the path is empty.
PathResult a_star(world_tile start, world_tile goal);

// The world's path finder: `a_star` inside one chunk, the two-level search across chunks. Every
// failure returns an empty path; the reasons are verbose-only lines.
PathResult find_path(world_tile start, world_tile end);

// A* over chunk keys, linking side-by-side READY chunks that share a portal. After 4,097 chunks
// taken from the open set the search logs "Chunk A* took too long: ..." and fails.
ChunkRouteResult find_chunk_path(chunk_key start, chunk_key end);

// The walkable facing tile pairs of two side-by-side READY chunks in edge order (index 0..31);
// empty for chunks that are missing, not READY or not side by side.
std::vector<Portal> find_portals_between_chunks(chunk_key from, chunk_key to);
bool chunks_share_traversable_portal(chunk_key a, chunk_key b);

// Of the portals from `from` to `to`, the one whose exit is reached from `current` with the
// lowest score (the segment's tile count plus the distance from its entry to `target`; ties keep
// the lower edge index), with that segment and the portal's entry. Portals that cannot win, by a
// bound on their segment's length or because their exit cannot be reached, are not searched.
PortalSegment choose_portal_segment(world_tile current, chunk_key from, chunk_key to,
                                    world_tile target);

// Appends a segment given goal first to a path built start first, from the segment's last
// element to its first, skipping an element equal to the path's current last one.
void append_path_segment_forward(TilePath& path, const TilePath& segment);
// The same tiles in reverse order.
TilePath reverse_forward_path(const TilePath& path);
