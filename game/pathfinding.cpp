/*
 * Finds walkable paths over GRASS tiles with two levels of A*. find_path runs one tile search when
 * both ends share a chunk; otherwise it first searches for a chain of chunks joined by portals,
 * then stitches tile searches from portal to portal along that chain. Both levels keep their nodes
 * in a SearchTable and queue them by index in an OpenSet, a binary heap ordered by the f stored in
 * the table, so f has to be set before a node is queued. Tile paths and chunk routes are handed
 * back goal first, start last.
 */
#include "game/pathfinding.h"

#include <algorithm>
#include <cmath>

#include "definitions.h"
#include "engine/assert.h"
#include "game/chunk.h"

namespace {

// Coordinates may lie anywhere in the s64 range, and signed overflow is undefined, so the
// arithmetic goes through u64 and wraps: the largest s64 plus 1 becomes the smallest s64.
constexpr s64 wrap_add(s64 a, s64 b) { return s64(u64(a) + u64(b)); }
constexpr s64 wrap_sub(s64 a, s64 b) { return s64(u64(a) - u64(b)); }

// The right shift rounds towards negative infinity, so tile -1 falls in chunk -1 and not in chunk
// 0. local_index masks the same low bits, which puts that tile at CHUNK_TILES - 1 inside its
// chunk; the two agree only while CHUNK_TILES equals 1 << CHUNK_SHIFT.
chunk_key chunk_of(world_tile tile) { return {tile.x >> CHUNK_SHIFT, tile.y >> CHUNK_SHIFT}; }

// Row-major position within the tile's own chunk. Which chunk that is gets lost here, so a caller
// must pair the index with the chunk that chunk_of names for the same tile.
s32 local_index(world_tile tile) {
    return s32((tile.x & (CHUNK_TILES - 1)) + CHUNK_TILES * (tile.y & (CHUNK_TILES - 1)));
}

// The differences become floats before they are squared. Even two differences of 2^63 give a sum
// of 2^127, which an f32 still holds, whereas squaring them as s64 would overflow.
f32 straight_line(s64 dx, s64 dy) {
    f32 fx = f32(dx);
    f32 fy = f32(dy);
    f32 sum = fx * fx + fy * fy;
    return f32(std::sqrt(f64(sum)));
}

bool is_grass(const Chunk& chunk, s32 index) { return chunk.tiles[index] == TILE_TYPE::GRASS; }

}  // namespace

// ============================================================================================
// Tiles and chunks as the searches see them
// ============================================================================================

Chunk* get_generated_chunk_for_pathfinding(chunk_key key) {
    // Callers get the same null for every chunk that chunk_is_ready turns down, so they test one
    // pointer and never look at tiles of a chunk still being generated.
    Chunk* chunk = get_chunk(key);
    return chunk_is_ready(chunk) ? chunk : nullptr;
}

// A tile whose chunk is not available counts as blocked, not as unknown, so a path can never lead
// into it.
bool is_traversable_generated_tile(world_tile tile) {
    const Chunk* chunk = get_generated_chunk_for_pathfinding(chunk_of(tile));
    return chunk && is_grass(*chunk, local_index(tile));
}

bool is_traversable_for_pathfinding(world_tile tile) { return is_traversable_generated_tile(tile); }

// Remaining-distance estimate of the tile search. It uses the same straight_line that yields the
// step costs, so the estimate for an adjacent tile equals the cost of stepping there.
f32 h(world_tile a, world_tile b) { return straight_line(wrap_sub(b.x, a.x), wrap_sub(b.y, a.y)); }

// The same estimate measured in chunks. The chunk search moves only sideways at cost 1 per chunk,
// so the straight line does not exceed the real number of crossings: for a chunk at (3, 4) it says
// 5 where 7 crossings are needed.
f32 chunk_path_h(chunk_key a, chunk_key b) {
    return straight_line(wrap_sub(b.x, a.x), wrap_sub(b.y, a.y));
}

// ============================================================================================
// Search tables and the open set
// ============================================================================================

namespace {

constexpr size_t SEARCH_TABLE_MIN_SLOTS = 16;

template <class Key>
u32 key_hash(Key key) {
    return u32(std::hash<Key>{}(key));
}

// Masking replaces a modulo and works only because the slot count is a power of two. The table
// must already have slots: with zero of them the mask would be all ones.
template <class Key>
size_t home_slot(const SearchTable<Key>& table, Key key) {
    return size_t(key_hash(key)) & (table.slots.size() - 1);
}

// Rebuilds only the slot array from the nodes. The nodes stay where they are, so indices held by
// the heap, by predecessors and by NeighbourNodes remain valid. slot_count must be a power of two
// larger than the number of nodes, or the probe loop would find no empty slot to stop at.
template <class Key>
void search_table_rehash(SearchTable<Key>& table, size_t slot_count) {
    table.slots.assign(slot_count, SEARCH_NODE_NONE);
    size_t mask = slot_count - 1;
    for (size_t i = 0; i < table.nodes.size(); ++i) {
        size_t slot = home_slot(table, table.nodes[i].key);
        while (table.slots[slot] != SEARCH_NODE_NONE) slot = (slot + 1) & mask;
        table.slots[slot] = s32(i);
    }
}

// Slots for `count` nodes at a load of at most one half.
size_t slots_for(size_t count) {
    // Doubling from a power of two keeps the result one: 8 nodes get 16 slots, 9 get 32 and 64 get
    // 128.
    size_t slots = SEARCH_TABLE_MIN_SLOTS;
    while (slots < 2 * count) slots *= 2;
    return slots;
}

// search_table_add with the key's hash already known. It lies on the tile search's inner loop,
// so the key travels as two integers: a coordinate written as two halves and read back as one
// 16-byte value stalls the processor's store forwarding.
template <class Key>
[[gnu::always_inline]] inline s32 search_table_add_hashed(SearchTable<Key>& table, s64 x, s64 y, u32 hash) {
    // Grows before probing, so at least half the slots stay empty and each probe ends. With 16
    // slots the ninth node triggers it, since 2 * (8 + 1) is 18, and the table goes to 32. A table
    // without slots starts here at the minimum.
    if (2 * (table.nodes.size() + 1) > table.slots.size()) [[unlikely]]
        search_table_rehash(table, std::max(SEARCH_TABLE_MIN_SLOTS, 2 * table.slots.size()));
    size_t mask = table.slots.size() - 1;
    s32* slots = table.slots.data();
    // The hash passed in must be what key_hash gives for the same coordinates. Rehashing and
    // search_table_find work it out again from the stored key and would otherwise look for the
    // node in a different run of slots.
    for (size_t slot = size_t(hash) & mask;; slot = (slot + 1) & mask) {
        s32 node = slots[slot];
        if (node == SEARCH_NODE_NONE) {
            node = s32(table.nodes.size());
            // Appending may move the node array, so a reference to a node taken before an add must
            // not be used after it. The index stays good.
            SearchNode<Key>& added = table.nodes.emplace_back();
            added.key.x = x;
            added.key.y = y;
            slots[slot] = node;
            return node;
        }
        const Key& present = table.nodes[size_t(node)].key;
        if (present.x == x && present.y == y) return node;
    }
}

template <class Key>
f32 node_f(const SearchTable<Key>& table, s32 node) {
    return table.nodes[size_t(node)].f;
}

// The heap works on node indices, which name their coordinate through the table; the public
// forms below translate.
template <class Key>
[[gnu::always_inline]] inline s32 heap_insert_node(OpenSet<Key>& heap, SearchTable<Key>& table, s32 node) {
    SearchNode<Key>& record = table.nodes[size_t(node)];
    // The flag keeps a node from being queued twice; -1 tells the caller that it already was.
    if (record.in_open_set) return -1;
    record.in_open_set = true;
    heap.items.push_back(node);
    // The new item's position is taken from heap.count, so count has to match items.size() at all
    // times. Whoever empties one must reset the other.
    s32 i = s32(heap.count);
    ++heap.count;
    s32* items = heap.items.data();
    while (i > 0) {
        s32 parent = heapparent(i);
        // Moves up only past a strictly larger f, so a node with an equal score stays below the
        // one queued before it on that path.
        if (!(node_f(table, items[parent]) > node_f(table, items[i]))) break;
        std::swap(items[parent], items[i]);
        i = parent;
    }
    return 0;
}

template <class Key>
[[gnu::always_inline]] inline s32 heap_extract_node(OpenSet<Key>& heap, SearchTable<Key>& table) {
    if (heap.count == 0) return SEARCH_NODE_NONE;
    s32 result = heap.items[0];
    // Clearing the flag lets a search queue the node again if it later finds a cheaper way to it.
    table.nodes[size_t(result)].in_open_set = false;
    // With a single item the last one is also the result, so there is nothing to move to the root
    // and sift down.
    if (heap.count == 1) {
        heap.items.clear();
        heap.count = 0;
        return result;
    }
    s32 last = heap.items.back();
    heap.items.pop_back();
    --heap.count;
    s32* items = heap.items.data();
    s32 count = s32(heap.count);
    // The last item fills the gap at the root and then sinks, each time changing places with its
    // smaller child, until neither child has a lower f.
    items[0] = last;
    s32 i = 0;
    for (;;) {
        s32 chosen = i;
        s32 left = heapleft(i);
        s32 right = heapright(i);
        if (left < count && node_f(table, items[left]) < node_f(table, items[chosen])) chosen = left;
        if (right < count && node_f(table, items[right]) < node_f(table, items[chosen])) chosen = right;
        if (chosen == i) break;
        std::swap(items[i], items[chosen]);
        i = chosen;
    }
    return result;
}

}  // namespace

// Makes room for `expected` nodes so that adding that many neither moves the nodes nor rehashes. A
// negative count is taken as zero, which still yields the minimum slots, and an existing larger
// table is not shrunk.
template <class Key>
void search_table_reserve(SearchTable<Key>& table, s64 expected) {
    size_t count = size_t(std::max<s64>(expected, 0));
    table.nodes.reserve(count);
    size_t slots = slots_for(count);
    if (table.slots.size() < slots) search_table_rehash(table, slots);
}

// Empties the table but keeps its slot count and node capacity, so the next search can fill it
// without allocating. Node indices from before the clear are meaningless afterwards.
template <class Key>
void search_table_clear(SearchTable<Key>& table) {
    table.nodes.clear();
    std::fill(table.slots.begin(), table.slots.end(), SEARCH_NODE_NONE);
}

template <class Key>
s32 search_table_find(const SearchTable<Key>& table, Key key) {
    if (table.slots.empty()) return SEARCH_NODE_NONE;
    size_t mask = table.slots.size() - 1;
    // Follows the same linear probe as the add. Nodes are never removed singly, so the first empty
    // slot proves that the key is absent.
    for (size_t slot = home_slot(table, key);; slot = (slot + 1) & mask) {
        s32 node = table.slots[slot];
        if (node == SEARCH_NODE_NONE) return SEARCH_NODE_NONE;
        if (table.nodes[size_t(node)].key == key) return node;
    }
}

template <class Key>
s32 search_table_add(SearchTable<Key>& table, Key key) {
    return search_table_add_hashed(table, key.x, key.y, key_hash(key));
}

// An unknown key yields PATH_SCORE_NONE, and asking does not add it to the table.
template <class Key>
f32 search_table_f(const SearchTable<Key>& table, Key key) {
    s32 node = search_table_find(table, key);
    return node == SEARCH_NODE_NONE ? PATH_SCORE_NONE : table.nodes[size_t(node)].f;
}

// Adds the key to the table if it is new. The heap places it by the f its node has at that moment,
// so callers set f first. Returns 0, or -1 if the key was queued already.
template <class Key>
s32 heapinsert(OpenSet<Key>& heap, Key key, SearchTable<Key>& table) {
    return heap_insert_node(heap, table, search_table_add(table, key));
}

// Returns 0 and writes the key with the lowest f, or returns -1 and leaves `out` untouched when
// the heap is empty.
template <class Key>
s32 heapextract(OpenSet<Key>& heap, SearchTable<Key>& table, Key* out) {
    s32 node = heap_extract_node(heap, table);
    if (node == SEARCH_NODE_NONE) return -1;
    *out = table.nodes[size_t(node)].key;
    return 0;
}

template <class Key>
void heapdestroy(OpenSet<Key>& heap) {
    // Swapping with a temporary gives the memory back, which clear() would not. The in_open_set
    // flags in the table are left as they were, so a table reused with this heap has to be cleared
    // as well.
    std::vector<s32>().swap(heap.items);
    heap.count = 0;
}

// The templates are defined in this source file, so other sources can link only against the key
// types instantiated here. A new key type needs its own line below.
#define BRIMLETS_SEARCH_KEY(Key)                                                \
    template void search_table_reserve<Key>(SearchTable<Key>&, s64);            \
    template void search_table_clear<Key>(SearchTable<Key>&);                   \
    template s32 search_table_find<Key>(const SearchTable<Key>&, Key);          \
    template s32 search_table_add<Key>(SearchTable<Key>&, Key);                 \
    template f32 search_table_f<Key>(const SearchTable<Key>&, Key);             \
    template s32 heapinsert<Key>(OpenSet<Key>&, Key, SearchTable<Key>&);        \
    template s32 heapextract<Key>(OpenSet<Key>&, SearchTable<Key>&, Key*);      \
    template void heapdestroy<Key>(OpenSet<Key>&);
BRIMLETS_SEARCH_KEY(world_tile)
BRIMLETS_SEARCH_KEY(chunk_key)
#undef BRIMLETS_SEARCH_KEY

// ============================================================================================
// The tile search
// ============================================================================================

namespace {

struct Step {
    s64 dx;
    s64 dy;
};
// The neighbour order decides which of several equally good paths is found.
constexpr Step NEIGHBOURS[8] = {{-1, 0}, {0, -1}, {1, 0}, {0, 1}, {1, 1}, {1, -1}, {-1, 1}, {-1, -1}};
// The direction back: NEIGHBOURS[OPPOSITE[d]] is NEIGHBOURS[d] negated.
constexpr s32 OPPOSITE[8] = {2, 3, 0, 1, 7, 6, 5, 4};
const f32 SIDE_STEP_COST = straight_line(1, 0);
const f32 DIAGONAL_STEP_COST = straight_line(1, 1);

// The node of each of a node's eight neighbours once the table gave it. The relation is learnt
// from both ends at once, so each pair of tiles is looked up in the table once per search rather
// than once from each side.
struct NeighbourNodes {
    // An s16 is wide enough because a search stays within one chunk: steps_to_exits packs a row
    // into a u32, which limits a chunk to 32 by 32 tiles and so to 1024 nodes.
    s16 node[8];
};
constexpr NeighbourNodes NEIGHBOURS_UNKNOWN = {{-1, -1, -1, -1, -1, -1, -1, -1}};

// The working state of tile searches, sized once for a whole chunk so that no search grows it.
// One call that runs several tile searches (a path across chunks) clears it between them; it is
// never shared between calls.
struct TileSearch {
    SearchTable<world_tile> table;
    OpenSet<world_tile> heap;
    std::vector<NeighbourNodes> neighbours;  // per node of the table

    TileSearch() {
        search_table_reserve(table, CHUNK_TILE_COUNT);
        heap.items.reserve(CHUNK_TILE_COUNT);
        neighbours.reserve(CHUNK_TILE_COUNT);
    }
    ~TileSearch() { heapdestroy(heap); }
    TileSearch(const TileSearch&) = delete;
    TileSearch& operator=(const TileSearch&) = delete;

    // Has to run before each reuse, and all parts go together: a neighbours entry or heap item
    // left from the last search would point at a node that now stands for another tile.
    void clear() {
        search_table_clear(table);
        heap.items.clear();
        heap.count = 0;
        neighbours.clear();
    }

    s32 add(s64 x, s64 y, u32 hash) {
        s32 node = search_table_add_hashed(table, x, y, hash);
        // The add returns the index one past the known neighbours only when it has just created a
        // node, so this keeps exactly one entry per node. Adding to the table directly would break
        // that match.
        if (size_t(node) == neighbours.size()) neighbours.push_back(NEIGHBOURS_UNKNOWN);
        return node;
    }
};

// Walks the predecessors twice, first to count and then to copy, so that the path is allocated
// once. The result runs from the goal back to `start`; if both are the same tile it holds that
// tile once.
TilePath rebuild_tile_path(const SearchTable<world_tile>& table, s32 goal_node, world_tile start) {
    size_t length = 1;
    for (s32 node = goal_node; table.nodes[size_t(node)].key != start;
         node = table.nodes[size_t(node)].predecessor) {
        BRIM_ASSERT(table.nodes[size_t(node)].predecessor != SEARCH_NODE_NONE,
                    "tile % of a path search has no predecessor", table.nodes[size_t(node)].key);
        ++length;
    }
    TilePath path;
    path.reserve(length);
    for (s32 node = goal_node; table.nodes[size_t(node)].key != start;
         node = table.nodes[size_t(node)].predecessor)
        path.push_back(table.nodes[size_t(node)].key);
    path.push_back(start);
    return path;
}

// One A* inside the chunk of `start`. It fails, with an empty path, when either end is not GRASS,
// the goal lies in another chunk, no route exists or the step limit is passed. The search object
// is cleared here, so callers may pass one that was used before.
PathResult a_star_in(TileSearch& search, world_tile start, world_tile goal) {
    PathResult result;
    chunk_key key = chunk_of(start);
    const Chunk* chunk = get_generated_chunk_for_pathfinding(key);
    if (!chunk || !is_grass(*chunk, local_index(start))) return result;
    if (chunk_of(goal) != key) return result;  // a goal elsewhere is never reached here
    if (!is_grass(*chunk, local_index(goal))) return result;

    search.clear();
    SearchTable<world_tile>& table = search.table;
    OpenSet<world_tile>& heap = search.heap;
    s32 first = search.add(start.x, start.y, key_hash(start));
    table.nodes[size_t(first)].g = 0;
    table.nodes[size_t(first)].f = h(start, goal);
    (void)heap_insert_node(heap, table, first);

    for (s64 steps = 0;; ++steps) {
        // An empty open set means that everything reachable from the start was tried without
        // meeting the goal.
        if (heap.count == 0) return result;
        if (steps > A_STAR_STEP_LIMIT) {
            log_warning(TOPIC_PATHFINDING, "A* took too long: start=% end=% distance=% steps=% open=%",
                        start, goal, h(start, goal), steps, heap.count);
            return result;
        }
        s32 current = heap_extract_node(heap, table);
        // Chunks change only while the group threads wait, but a search must not walk a chunk
        // that stopped being READY under it.
        if (chunk->generation_state != ChunkGenerationState::READY) return result;
        world_tile tile = table.nodes[size_t(current)].key;
        // The goal is tested when it leaves the heap, not when it is first seen as a neighbour,
        // since a cheaper way to it may turn up in between.
        if (tile.x == goal.x && tile.y == goal.y) {
            result.path = rebuild_tile_path(table, current, start);
            result.ok = true;
            return result;
        }
        f32 current_g = table.nodes[size_t(current)].g;
        s32 lx = s32(tile.x & (CHUNK_TILES - 1));
        s32 ly = s32(tile.y & (CHUNK_TILES - 1));
#pragma GCC unroll 8
        for (s32 d = 0; d < 8; ++d) {
            const Step& step = NEIGHBOURS[d];
            // Neighbours outside the chunk are rejected by their coordinates before any table or
            // chunk lookup; the search has its chunk already, so the tile test is one read.
            s32 nx = lx + s32(step.dx);
            s32 ny = ly + s32(step.dy);
            // The cast turns -1 into 4294967295, so one comparison rejects both ends of the range.
            if (u32(nx) >= u32(CHUNK_TILES) || u32(ny) >= u32(CHUNK_TILES)) continue;
            // For a diagonal step only the tile stepped onto is tested, not the two beside it.
            // steps_to_exits relies on the same moves, so a change to one must be made in both.
            if (!is_grass(*chunk, nx + s32(CHUNK_TILES) * ny)) continue;
            s32 node = search.neighbours[size_t(current)].node[d];
            s64 x = tile.x + step.dx;  // inside the chunk: no overflow
            s64 y = tile.y + step.dy;
            if (node < 0) {
                // The add may append to both the nodes and the neighbours, so the two entries are
                // written by index afterwards and not through references held across the call.
                node = search.add(x, y, coordinate_hash(x, y));
                search.neighbours[size_t(current)].node[d] = s16(node);
                search.neighbours[size_t(node)].node[OPPOSITE[d]] = s16(current);
            }
            f32 candidate = current_g + (step.dx != 0 && step.dy != 0 ? DIAGONAL_STEP_COST : SIDE_STEP_COST);
            SearchNode<world_tile>& record = table.nodes[size_t(node)];
            // A tile just added has to carry a g above every real cost for its first route to be
            // accepted. On a tie the earlier predecessor stays, which is how the order of
            // NEIGHBOURS comes to decide between equal paths.
            if (candidate < record.g) {
                record.predecessor = current;
                record.g = candidate;
                record.f = candidate + straight_line(goal.x - x, goal.y - y);
                (void)heap_insert_node(heap, table, node);
            }
        }
    }
}

}  // namespace

// Sets up fresh working memory for each call. Code that runs several searches in a row shares one
// TileSearch through a_star_in instead.
PathResult a_star(world_tile start, world_tile goal) {
    TileSearch search;
    return a_star_in(search, start, goal);
}

// ============================================================================================
// Portals and the chunk search
// ============================================================================================

namespace {

// Two adjacent chunks share one edge of CHUNK_TILES tiles, so the fixed array cannot overflow.
struct PortalList {
    Portal portals[CHUNK_TILES];
    s32 count = 0;
};

// Lists (or, with `first_only`, finds the first of) the portals between two READY chunks.
void list_portals(const Chunk& from, const Chunk& to, bool first_only, PortalList& out) {
    out.count = 0;
    // The wrapping difference is exactly 1 or -1 for side neighbours, even where the coordinates
    // wrap round. Equal, diagonal and distant chunks give an empty list.
    s64 dx = wrap_sub(to.key.x, from.key.x);
    s64 dy = wrap_sub(to.key.y, from.key.y);
    bool side_by_side = (dy == 0 && (dx == 1 || dx == -1)) || (dx == 0 && (dy == 1 || dy == -1));
    if (!side_by_side) return;
    world_tile from_origin = chunk_extent(from.key).first;
    world_tile to_origin = chunk_extent(to.key).first;
    for (s64 i = 0; i < CHUNK_TILES; ++i) {
        local_tile exit_local;
        local_tile entry_local;
        // The exit lies on the edge of `from` and the entry directly opposite on the edge of `to`.
        // With dx == 1 and i == 5 the exit is (CHUNK_TILES - 1, 5) and the entry (0, 5).
        if (dx == 1) {
            exit_local = {CHUNK_TILES - 1, i};
            entry_local = {0, i};
        } else if (dx == -1) {
            exit_local = {0, i};
            entry_local = {CHUNK_TILES - 1, i};
        } else if (dy == 1) {
            exit_local = {i, CHUNK_TILES - 1};
            entry_local = {i, 0};
        } else {
            exit_local = {i, 0};
            entry_local = {i, CHUNK_TILES - 1};
        }
        // Both sides must be GRASS. Blocked pairs are left out without a gap, so a portal's
        // position in the list follows the order along the edge but is not its offset there.
        if (!is_grass(from, s32(exit_local.x + CHUNK_TILES * exit_local.y))) continue;
        if (!is_grass(to, s32(entry_local.x + CHUNK_TILES * entry_local.y))) continue;
        out.portals[out.count++] = {
            world_tile{wrap_add(from_origin.x, exit_local.x), wrap_add(from_origin.y, exit_local.y)},
            world_tile{wrap_add(to_origin.x, entry_local.x), wrap_add(to_origin.y, entry_local.y)}};
        if (first_only) return;
    }
}

// None unless both chunks are resident and READY.
void list_portals(chunk_key from, chunk_key to, bool first_only, PortalList& out) {
    // Reset here as well, so that a caller reading the list after an unavailable chunk finds it
    // empty.
    out.count = 0;
    const Chunk* from_chunk = get_generated_chunk_for_pathfinding(from);
    const Chunk* to_chunk = from_chunk ? get_generated_chunk_for_pathfinding(to) : nullptr;
    if (to_chunk) list_portals(*from_chunk, *to_chunk, first_only, out);
}

// The fewest steps from `from` to each portal's exit over the moves of the tile search (eight
// directions onto GRASS, corners cut), -1 for an exit that cannot be reached inside the chunk. A
// breadth-first walk over the chunk's rows as bit masks: each round grows the reached tiles by
// one step in all eight directions at once. It only bounds the tile search; it keeps no table.
void steps_to_exits(const Chunk& chunk, world_tile from, const PortalList& list, s32 steps[CHUNK_TILES]) {
    constexpr s32 ROWS = s32(CHUNK_TILES);
    // Bit x of walkable[y] stands for tile (x, y), so a chunk may be at most 32 tiles wide.
    u32 walkable[ROWS];
    for (s32 y = 0; y < ROWS; ++y) {
        u32 row = 0;
        for (s32 x = 0; x < ROWS; ++x) row |= u32(is_grass(chunk, x + ROWS * y)) << x;
        walkable[y] = row;
    }
    s32 wanted = 0;
    s32 exit_x[CHUNK_TILES];
    s32 exit_y[CHUNK_TILES];
    for (s32 i = 0; i < list.count; ++i) {
        steps[i] = -1;
        exit_x[i] = s32(list.portals[i].exit.x & (CHUNK_TILES - 1));
        exit_y[i] = s32(list.portals[i].exit.y & (CHUNK_TILES - 1));
        ++wanted;
    }
    // Only the low bits of `from` are used, so a tile of another chunk would silently be taken for
    // one of this chunk. The caller checks that beforehand.
    s32 fx = s32(from.x & (CHUNK_TILES - 1));
    s32 fy = s32(from.y & (CHUNK_TILES - 1));
    if (!(walkable[fy] >> fx & 1)) return;

    u32 reached[ROWS] = {};
    u32 frontier[ROWS] = {};
    reached[fy] = frontier[fy] = u32(1) << fx;
    for (s32 round = 0;; ++round) {
        // Exits are tested before the first growth, so an exit on the starting tile gets 0 steps.
        // The walk ends early once every exit has its number.
        for (s32 i = 0; i < list.count; ++i) {
            if (steps[i] < 0 && (frontier[exit_y[i]] >> exit_x[i] & 1)) {
                steps[i] = round;
                --wanted;
            }
        }
        if (wanted == 0) return;
        u32 spread[ROWS];
        // Widens each row by one to both sides: a frontier with only bit 4 set (16) becomes 8 | 16
        // | 32 = 56. Joining the rows above and below then covers the full 3 by 3 block. The copy
        // is needed because frontier is overwritten row by row while neighbouring rows still need
        // the old values.
        for (s32 y = 0; y < ROWS; ++y) spread[y] = frontier[y] | frontier[y] << 1 | frontier[y] >> 1;
        u32 grown = 0;
        for (s32 y = 0; y < ROWS; ++y) {
            u32 around = spread[y] | (y > 0 ? spread[y - 1] : 0) | (y < ROWS - 1 ? spread[y + 1] : 0);
            // Masking with walkable also drops bits that the shift pushed past the chunk's edge.
            // Removing the reached tiles leaves those first met in this round.
            frontier[y] = around & walkable[y] & ~reached[y];
            reached[y] |= frontier[y];
            grown |= frontier[y];
        }
        // Nothing new was reached, so the exits still at -1 cannot be reached at all.
        if (grown == 0) return;
    }
}

PortalSegment choose_portal_segment_in(TileSearch& search, world_tile current, chunk_key from,
                                       chunk_key to, world_tile target) {
    PortalSegment result;
    PortalList list;
    list_portals(from, to, false, list);
    if (list.count == 0) return result;

    // The portal chosen is the one with the lowest score, the lower edge index among equal
    // scores, over the portals whose tile search succeeds. A segment has at least one tile more
    // than the fewest steps to its exit, so a portal whose bound already loses to the best score
    // found cannot be chosen, nor can one whose exit cannot be reached at all; their searches are
    // skipped. Trying the portals in order of their bounds makes that the common case.
    struct Candidate {
        f32 bound;
        s32 index;
    };
    Candidate candidates[CHUNK_TILES];
    s32 reachable = 0;
    if (chunk_of(current) == from) {  // else no tile search can reach an exit
        s32 steps[CHUNK_TILES];
        // The pointer needs no test: a list with portals in it means that list_portals has just
        // found this chunk READY.
        steps_to_exits(*get_generated_chunk_for_pathfinding(from), current, list, steps);
        for (s32 i = 0; i < list.count; ++i) {
            const Portal& portal = list.portals[i];
            s32 to_exit = steps[i];
            if (to_exit < 0) continue;
            // A path of n steps has n + 1 tiles, and the score below counts tiles. An exit 3 steps
            // away with 10 left from its entry gets the bound 14; its real score is 14 or more,
            // never less.
            candidates[reachable++] = {f32(to_exit + 1) + h(portal.entry, target), i};
        }
    }
    std::sort(candidates, candidates + reachable, [](const Candidate& a, const Candidate& b) {
        return a.bound < b.bound || (a.bound == b.bound && a.index < b.index);
    });

    s32 best = -1;
    f32 best_score = PATH_SCORE_NONE;
    for (s32 c = 0; c < reachable; ++c) {
        const Candidate& candidate = candidates[c];
        if (best >= 0 && !(candidate.bound < best_score ||
                           (candidate.bound == best_score && candidate.index < best)))
            break;  // the candidates are sorted, so no later one can win either
        const Portal& portal = list.portals[candidate.index];
        PathResult segment = a_star_in(search, current, portal.exit);
        if (!segment.ok) continue;
        f32 score = f32(segment.path.size()) + h(portal.entry, target);
        // Candidates come in order of bound, not of index, so ties need the index test. If portal
        // 5 with bound 13 scored 14, portal 2 with bound 14 still wins by also scoring 14.
        if (best < 0 || score < best_score || (score == best_score && candidate.index < best)) {
            best = candidate.index;
            best_score = score;
            result.segment = std::move(segment.path);
        }
    }

    if (best < 0) {
        log_verbose(TOPIC_PATHFINDING,
                    "portal stitch failed: from_chunk=% to_chunk=% current=% target=% portals=%", from, to,
                    current, target, list.count);
        return result;
    }
    // The segment ends on the exit, in `from`. The entry across the border is reported separately
    // and is not part of the segment.
    result.next = list.portals[best].entry;
    result.ok = true;
    log_verbose(TOPIC_PATHFINDING,
                "portal stitch: from_chunk=% to_chunk=% current=% exit=% entry=% local_len=% portals=%", from,
                to, current, result.segment.front(), result.next, result.segment.size(), list.count);
    return result;
}

}  // namespace

std::vector<Portal> find_portals_between_chunks(chunk_key from, chunk_key to) {
    PortalList list;
    list_portals(from, to, false, list);
    return std::vector<Portal>(list.portals, list.portals + list.count);
}

// Stops at the first open pair, which is cheaper than listing them all when only the yes or no
// matters.
bool chunks_share_traversable_portal(chunk_key a, chunk_key b) {
    PortalList list;
    list_portals(a, b, true, list);
    return list.count > 0;
}

// A* over chunks, each crossing costing 1. A route promises that each chunk shares a portal with
// the next; whether tiles connect those portals inside a chunk is settled later by
// choose_portal_segment_in. If start and end are the same chunk, the route is that one chunk.
ChunkRouteResult find_chunk_path(chunk_key start, chunk_key end) {
    ChunkRouteResult result;
    if (!get_generated_chunk_for_pathfinding(start)) return result;
    if (!get_generated_chunk_for_pathfinding(end)) return result;

    SearchTable<chunk_key> table;
    OpenSet<chunk_key> heap;
    search_table_reserve(table, 64);
    s32 first = search_table_add(table, start);
    table.nodes[size_t(first)].g = 0;
    table.nodes[size_t(first)].f = chunk_path_h(start, end);
    (void)heap_insert_node(heap, table, first);

    constexpr s64 SIDES[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    for (s64 steps = 0;; ++steps) {
        if (heap.count == 0) break;
        if (steps > CHUNK_A_STAR_STEP_LIMIT) {
            log_warning(TOPIC_PATHFINDING, "Chunk A* took too long: start=% end=% steps=% open=%", start, end,
                        steps, heap.count);
            break;
        }
        s32 current = heap_extract_node(heap, table);
        chunk_key key = table.nodes[size_t(current)].key;
        if (key == end) {
            for (s32 node = current; table.nodes[size_t(node)].key != start;) {
                // Collected from the end backwards, so the route holds the end at index 0 and the
                // start last; find_path counts its index down for that reason.
                result.route.push_back(table.nodes[size_t(node)].key);
                node = table.nodes[size_t(node)].predecessor;
                if (node == SEARCH_NODE_NONE) {
                    // A chain that breaks off before the start must not leave a partial route
                    // behind, so the result goes back empty and not ok.
                    result.route.clear();
                    heapdestroy(heap);
                    return result;
                }
            }
            result.route.push_back(start);
            result.ok = true;
            break;
        }
        const Chunk* chunk = get_generated_chunk_for_pathfinding(key);
        for (const auto& side : SIDES) {
            chunk_key next{wrap_add(key.x, side[0]), wrap_add(key.y, side[1])};
            const Chunk* neighbour = get_generated_chunk_for_pathfinding(next);
            if (!neighbour || !chunk) continue;
            PortalList portal;
            list_portals(*chunk, *neighbour, true, portal);
            if (portal.count == 0) continue;
            // The cost is copied out before the add, so it does not matter if the nodes then move.
            f32 candidate = table.nodes[size_t(current)].g + 1.0f;
            s32 node = search_table_add(table, next);  // may move the nodes
            SearchNode<chunk_key>& record = table.nodes[size_t(node)];
            if (candidate < record.g) {
                record.predecessor = current;
                record.g = candidate;
                record.f = candidate + chunk_path_h(next, end);
                (void)heap_insert_node(heap, table, node);
            }
        }
    }
    heapdestroy(heap);
    return result;
}

PortalSegment choose_portal_segment(world_tile current, chunk_key from, chunk_key to, world_tile target) {
    TileSearch search;
    return choose_portal_segment_in(search, current, from, to, target);
}

// ============================================================================================
// Paths across chunks
// ============================================================================================

void append_path_segment_forward(TilePath& path, const TilePath& segment) {
    // Segments come goal first, so reading them backwards puts them in walking order. A tile equal
    // to the current last one is skipped: appending the segment {C, B} to the path {A, B} gives
    // {A, B, C}, with B once.
    for (auto it = segment.rbegin(); it != segment.rend(); ++it)
        if (path.empty() || path.back() != *it) path.push_back(*it);
}

TilePath reverse_forward_path(const TilePath& path) { return TilePath(path.rbegin(), path.rend()); }

PathResult find_path(world_tile start, world_tile end) {
    PathResult result;
    chunk_key start_chunk = chunk_of(start);
    chunk_key end_chunk = chunk_of(end);
    if (!is_traversable_for_pathfinding(start)) {
        log_verbose(TOPIC_PATHFINDING,
                    "path rejected: start tile is not traversable/generated start=% end=% start_chunk=% "
                    "end_chunk=%",
                    start, end, start_chunk, end_chunk);
        return result;
    }
    if (!is_traversable_for_pathfinding(end)) {
        log_verbose(TOPIC_PATHFINDING,
                    "path rejected: end tile is not traversable/generated start=% end=% start_chunk=% "
                    "end_chunk=%",
                    start, end, start_chunk, end_chunk);
        return result;
    }

    // Created only after both ends have passed, so a rejected request does not pay for its memory.
    // All the tile searches below share it.
    TileSearch search;
    if (start_chunk == end_chunk) {
        result = a_star_in(search, start, end);
        log_verbose(TOPIC_PATHFINDING, "local path %: start=% end=% chunk=% tiles=%",
                    result.ok ? "succeeded" : "failed", start, end, start_chunk, result.path.size());
        return result;
    }

    ChunkRouteResult route = find_chunk_path(start_chunk, end_chunk);
    if (!route.ok) {
        log_verbose(TOPIC_PATHFINDING,
                    "hierarchical path failed: no generated chunk route start=% end=% start_chunk=% "
                    "end_chunk=%",
                    start, end, start_chunk, end_chunk);
        return result;
    }
    log_verbose(TOPIC_PATHFINDING, "hierarchical chunk route: start=% end=% start_chunk=% end_chunk=% chunks=%",
                start, end, start_chunk, end_chunk, route.route.size());

    TilePath forward;
    forward.reserve(size_t(CHUNK_TILES) * route.route.size());
    world_tile current = start;
    // The two chunks differ, so the route has at least two entries and the loop runs once per
    // border. Stopping at k == 1 keeps `k - 1` valid and the unsigned counter from wrapping below
    // zero.
    for (size_t k = route.route.size() - 1; k >= 1; --k) {
        chunk_key from = route.route[k];
        chunk_key to = route.route[k - 1];
        // The target is the final end, not the next chunk, so each crossing favours portals that
        // lead towards it. One failed crossing ends the whole request, and the tiles gathered in
        // `forward` are dropped.
        PortalSegment crossing = choose_portal_segment_in(search, current, from, to, end);
        if (!crossing.ok) {
            log_verbose(TOPIC_PATHFINDING,
                        "hierarchical path failed: no local portal segment start=% end=% current=% "
                        "from_chunk=% to_chunk=%",
                        start, end, current, from, to);
            return result;
        }
        append_path_segment_forward(forward, crossing.segment);
        if (forward.back() != crossing.next) forward.push_back(crossing.next);
        // The next search starts on the entry tile just appended. Its segment repeats that tile at
        // the start, and append_path_segment_forward drops the repeat.
        current = crossing.next;
    }

    // `current` now lies in the end chunk, as the single-chunk search requires. If it already is
    // the end tile, the search returns that one tile and nothing is added twice.
    PathResult last = a_star_in(search, current, end);
    if (!last.ok) {
        log_verbose(TOPIC_PATHFINDING,
                    "hierarchical path failed: final local segment start=% end=% current=% end_chunk=%", start,
                    end, current, end_chunk);
        return result;
    }
    append_path_segment_forward(forward, last.path);

    // Turned round so that callers get the same order, goal first, as from a path within a single
    // chunk.
    result.path = reverse_forward_path(forward);
    result.ok = true;
    log_verbose(TOPIC_PATHFINDING, "hierarchical path succeeded: start=% end=% chunks=% tiles=%", start, end,
                route.route.size(), result.path.size());
    return result;
}
