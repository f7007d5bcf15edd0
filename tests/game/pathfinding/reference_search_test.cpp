// The searches against a plain transcription of their rules (hash maps for the three tables, an
// open set that scans for duplicates and compares through the f map, every portal searched in
// edge order) on many generated worlds: the fast forms must find exactly the same paths, fail in
// exactly the same cases and warn in the same cases.
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/game/pathfinding/test_world.h"

namespace {

using namespace path_tests;
using test_support::LogCapture;

// Keeps a slow, simple form of the path searches and runs it beside the game's own on seeded
// random worlds, comparing the results tile by tile. Reference holds one tile search;
// reference_portal_segment runs it for the portals of one chunk crossing, and reference_find_path
// chains those crossings from the start chunk to the end chunk. Portal lists, chunk routes, h and
// the joining of segments come from the game's functions, so the two sides share them. Both tests
// count their outcomes, so that they fail if the generated worlds stop covering enough of them.
constexpr f32 NONE_SCORE = 3.4028235e38f;

// State of one tile search. a_star does not reset the maps or the heap, so each search needs a
// fresh object; scores left from an earlier goal would turn valid candidates away.
struct Reference {
    std::unordered_map<world_tile, f32> g;
    std::unordered_map<world_tile, f32> f;
    std::unordered_map<world_tile, world_tile> predecessor;
    std::vector<world_tile> heap;
    bool warned = false;

    f32 score(const std::unordered_map<world_tile, f32>& table, world_tile tile) const {
        auto it = table.find(tile);
        // A tile with no entry gets the largest finite f32, so the first route to reach it is
        // always cheaper and is taken.
        return it == table.end() ? NONE_SCORE : it->second;
    }

    void insert(world_tile tile) {
        // A tile already in the heap stays where it is, even when its f has just fallen. The new
        // score still counts in later comparisons, because they look it up in f each time.
        for (world_tile present : heap)
            if (present == tile) return;
        heap.push_back(tile);
        size_t i = heap.size() - 1;
        while (i > 0) {
            size_t parent = (i - 1) / 2;
            // Only a strictly higher parent is swapped, so a new tile with an equal score stays
            // below. Such ties decide which of several equally short paths is found.
            if (!(score(f, heap[parent]) > score(f, heap[i]))) break;
            std::swap(heap[parent], heap[i]);
            i = parent;
        }
    }

    world_tile extract() {
        world_tile root = heap[0];
        if (heap.size() == 1) {
            heap.clear();
            return root;
        }
        heap[0] = heap.back();
        heap.pop_back();
        size_t i = 0;
        for (;;) {
            size_t chosen = i;
            size_t left = 2 * i + 1;
            size_t right = 2 * i + 2;
            if (left < heap.size() && score(f, heap[left]) < score(f, heap[chosen])) chosen = left;
            // Compared with the winner so far, not with the parent: with parent 5, left 3 and
            // right 3, the left child is chosen.
            if (right < heap.size() && score(f, heap[right]) < score(f, heap[chosen])) chosen = right;
            if (chosen == i) break;
            std::swap(heap[i], heap[chosen]);
            i = chosen;
        }
        return root;
    }

    PathResult a_star(world_tile start, world_tile goal) {
        PathResult result;
        g[start] = 0;
        f[start] = h(start, goal);
        insert(start);
        if (!is_traversable_for_pathfinding(start) || !is_traversable_for_pathfinding(goal)) return result;
        chunk_key key = tile_to_chunk(start, 0);
        if (tile_to_chunk(goal, 0) != key) return result;
        // The order is part of the result: neighbours with equal scores enter the heap in this
        // order, so swapping two entries can change the path.
        const s64 order[8][2] = {{-1, 0}, {0, -1}, {1, 0}, {0, 1}, {1, 1}, {1, -1}, {-1, 1}, {-1, -1}};
        for (s64 steps = 0;; ++steps) {
            if (heap.empty()) return result;
            // Tested after the empty check and before the extraction: steps 0 to 1024 take 1,025
            // tiles, and the next round stops with the warning. A heap that is empty at that point
            // fails without one.
            if (steps > 1024) {
                warned = true;
                return result;
            }
            world_tile current = extract();
            if (!chunk_is_ready(get_chunk(tile_to_chunk(current, 0)))) return result;
            if (current == goal) {
                // Goal first, start last. No candidate can be below the start's g of 0, so the
                // start never gets a predecessor and the walk ends there. When start equals goal
                // the path is that one tile.
                for (world_tile at = goal; at != start; at = predecessor.at(at)) result.path.push_back(at);
                result.path.push_back(start);
                result.ok = true;
                return result;
            }
            for (const auto& step : order) {
                world_tile next{current.x + step[0], current.y + step[1]};
                if (tile_to_chunk(next, 0) != key) continue;
                if (!is_traversable_for_pathfinding(next)) continue;
                // h doubles as the step cost: 1 for a straight step, 1.4142135 for a diagonal one.
                f32 candidate = score(g, current) + h(current, next);
                // Strictly lower, so the first of two equal routes keeps its predecessor. There is
                // no closed set: a tile already extracted goes back into the heap when a cheaper
                // route reaches it.
                if (candidate < score(g, next)) {
                    predecessor[next] = current;
                    g[next] = candidate;
                    f[next] = candidate + h(next, goal);
                    insert(next);
                }
            }
        }
    }
};

PathResult reference_a_star(world_tile start, world_tile goal, bool* warned = nullptr) {
    Reference search;
    PathResult result = search.a_star(start, goal);
    if (warned) *warned = search.warned;
    return result;
}

// Picks the portal with the lowest sum of tiles walked to its exit and straight distance from its
// entry to the target. A 10-tile segment whose entry lies 5 from the target scores 15. On a tie
// the earlier portal stays.
PortalSegment reference_portal_segment(world_tile current, chunk_key from, chunk_key to, world_tile target) {
    PortalSegment result;
    bool have = false;
    f32 best = 0;
    for (const Portal& portal : find_portals_between_chunks(from, to)) {
        PathResult segment = reference_a_star(current, portal.exit);
        if (!segment.ok) continue;
        f32 score = f32(segment.path.size()) + h(portal.entry, target);
        if (!have || score < best) {
            have = true;
            best = score;
            result.segment = segment.path;
            result.next = portal.entry;
        }
    }
    result.ok = have;
    if (!have) result.segment.clear();
    return result;
}

PathResult reference_find_path(world_tile start, world_tile end) {
    PathResult result;
    if (!is_traversable_for_pathfinding(start) || !is_traversable_for_pathfinding(end)) return result;
    chunk_key start_chunk = tile_to_chunk(start, 0);
    chunk_key end_chunk = tile_to_chunk(end, 0);
    if (start_chunk == end_chunk) return reference_a_star(start, end);
    ChunkRouteResult route = find_chunk_path(start_chunk, end_chunk);
    if (!route.ok) return result;
    TilePath forward;
    world_tile current = start;
    // The route is stored end chunk first, so it is walked backwards. With three chunks, k = 2
    // crosses from route[2] to route[1] and k = 1 from route[1] to route[0]. One failed crossing
    // fails the whole path; no other route is tried.
    for (size_t k = route.route.size() - 1; k >= 1; --k) {
        PortalSegment crossing = reference_portal_segment(current, route.route[k], route.route[k - 1], end);
        if (!crossing.ok) return result;
        append_path_segment_forward(forward, crossing.segment);
        if (forward.back() != crossing.next) forward.push_back(crossing.next);
        current = crossing.next;
    }
    PathResult last = reference_a_star(current, end);
    if (!last.ok) return result;
    append_path_segment_forward(forward, last.path);
    result.path = reverse_forward_path(forward);
    result.ok = true;
    return result;
}

// Seeded generator, so each run sees the same worlds. Every draw shifts the ones after it: adding
// or moving a call changes all later worlds and queries.
struct Random {
    u64 state;
    u32 next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return u32(state >> 33);
    }
    s64 below(s64 n) { return s64(next() % u32(n)); }
};

// Water blobs and single water tiles at a density that changes from world to world.
void roughen(Chunk* chunk, Random& random, u32 percent) {
    for (TILE_TYPE& tile : chunk->tiles)
        if (random.next() % 100 < percent) tile = TILE_TYPE::WATER;
    s64 walls = random.below(4);
    for (s64 w = 0; w < walls; ++w) {
        bool across = random.below(2) == 0;
        s64 at = random.below(CHUNK_TILES);
        // The gap is up to three tiles wide: one starting at 31 is cut to a single tile by the
        // chunk's edge. Gap tiles keep what the first loop gave them, so they may be water too.
        s64 gap = random.below(CHUNK_TILES);
        for (s64 i = 0; i < CHUNK_TILES; ++i) {
            if (i >= gap && i < gap + 3) continue;
            // Tiles are stored as x + CHUNK_TILES * y, so `across` fixes x and draws a column.
            // With at = 5 and i = 2 it gives (5, 2), otherwise (2, 5).
            s64 index = across ? at + CHUNK_TILES * i : i + CHUNK_TILES * at;
            chunk->tiles[index] = TILE_TYPE::WATER;
        }
    }
}

// Draws until it hits a walkable tile, so the area must hold at least one or the loop never ends.
world_tile random_grass(Random& random, chunk_key first, s64 chunks_x, s64 chunks_y) {
    for (;;) {
        world_tile tile{first.x * CHUNK_TILES + random.below(chunks_x * CHUNK_TILES),
                        first.y * CHUNK_TILES + random.below(chunks_y * CHUNK_TILES)};
        if (is_traversable_for_pathfinding(tile)) return tile;
    }
}

using ReferenceSearch = PathWorld;

TEST_F(ReferenceSearch, TileSearchesMatchOnGeneratedChunks) {
    Random random{12345};
    int found = 0;
    int warned = 0;
    for (int world = 0; world < 60; ++world) {
        reset_tilemap_chunk_storage();
        chunk_key key{random.below(5) - 2, random.below(5) - 2};
        Chunk* chunk = make_chunk(key);
        // Worlds 0, 10, 20, 30, 40 and 50 are walled.
        bool walled = world % 10 == 0;
        world_tile walled_goal;
        if (walled) {
            // Open land around a walled-in goal: the searches towards it run into the limit.
            walled_goal = {key.x * CHUNK_TILES + 1 + random.below(30), key.y * CHUNK_TILES + 1 + random.below(30)};
            // The goal's offset in the chunk is 1 to 30, so the 3 by 3 block stays inside it.
            // set_tile fails for a tile without a chunk.
            fill_tiles(walled_goal - world_tile(1, 1), walled_goal + world_tile(1, 1), TILE_TYPE::WATER);
            set_tile(walled_goal, TILE_TYPE::GRASS);
        } else {
            // Water density runs through 0, 7, 14, 21, 28 and 35 percent.
            roughen(chunk, random, u32(world % 6) * 7);
        }
        for (int query = 0; query < 6; ++query) {
            world_tile start = random_grass(random, key, 1, 1);
            world_tile goal = walled && query % 2 == 0 ? walled_goal : random_grass(random, key, 1, 1);
            SCOPED_TRACE(format("world % start % goal %", world, start, goal));
            bool reference_warned = false;
            PathResult expected = reference_a_star(start, goal, &reference_warned);
            // A new capture for each query, so the count below belongs to this one search.
            LogCapture log;
            PathResult got = a_star(start, goal);
            ASSERT_EQ(got.ok, expected.ok);
            ASSERT_EQ(got.path, expected.path);
            ASSERT_EQ(log.warnings().size(), reference_warned ? 1u : 0u);
            found += got.ok;
            warned += reference_warned;
        }
    }
    // The generated worlds cover both outcomes, and the expansion limit as well.
    EXPECT_GT(found, 100);
    EXPECT_GT(warned, 0);
}

TEST_F(ReferenceSearch, PortalChoicesAndPathsMatchAcrossChunks) {
    Random random{777};
    int found = 0;
    int failed = 0;
    int choices = 0;
    for (int world = 0; world < 12; ++world) {
        reset_tilemap_chunk_storage();
        chunk_key first{random.below(3) - 1, random.below(3) - 1};
        for (s64 y = 0; y < 2; ++y)
            for (s64 x = 0; x < 3; ++x) roughen(make_chunk({first.x + x, first.y + y}), random, u32(world % 4) * 8);
        for (int query = 0; query < 3; ++query) {
            world_tile start = random_grass(random, first, 3, 2);
            world_tile end = random_grass(random, first, 3, 2);
            SCOPED_TRACE(format("world % start % end %", world, start, end));
            PathResult expected = reference_find_path(start, end);
            PathResult got = find_path(start, end);
            ASSERT_EQ(got.ok, expected.ok);
            ASSERT_EQ(got.path, expected.path);
            (got.ok ? found : failed) += 1;

            // One side of the start's chunk, towards the end.
            chunk_key from = tile_to_chunk(start, 0);
            const chunk_key sides[4] = {{from.x + 1, from.y}, {from.x - 1, from.y}, {from.x, from.y + 1},
                                        {from.x, from.y - 1}};
            // A random side, which may lie outside the 3 by 2 block where no chunk was made. `end`
            // only serves as the target of the portal score.
            chunk_key to = sides[random.below(4)];
            PortalSegment expected_choice = reference_portal_segment(start, from, to, end);
            PortalSegment choice = choose_portal_segment(start, from, to, end);
            ASSERT_EQ(choice.ok, expected_choice.ok);
            // Compared on failure too, where the reference segment is empty.
            ASSERT_EQ(choice.segment, expected_choice.segment);
            if (choice.ok) {
                ASSERT_EQ(choice.next, expected_choice.next);
            }
            choices += choice.ok;
        }
    }
    EXPECT_GT(found, 10);
    EXPECT_GT(failed, 0);
    EXPECT_GT(choices, 10);
}

}  // namespace
