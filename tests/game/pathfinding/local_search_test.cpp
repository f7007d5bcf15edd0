// The tile search inside one chunk: the traversable-tile rule, paths found and refused, corner
// cutting, the confinement to one chunk, the expansion limit with its warning, and the open
// set's ordering rules.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/game/pathfinding/test_world.h"

namespace {

using namespace path_tests;
using test_support::LogCapture;

using LocalSearch = PathWorld;

TEST_F(LocalSearch, OnlyGrassOfReadyChunksIsTraversable) {
    make_chunk({0, 0});
    set_tile({3, 4}, TILE_TYPE::WATER);
    set_tile({3, 5}, TILE_TYPE::NONE);
    make_chunk({-1, 0}, TILE_TYPE::GRASS, ChunkGenerationState::FINALIZING);

    EXPECT_TRUE(is_traversable_for_pathfinding({0, 0}));
    EXPECT_TRUE(is_traversable_generated_tile({31, 31}));
    EXPECT_FALSE(is_traversable_for_pathfinding({3, 4}));
    EXPECT_FALSE(is_traversable_for_pathfinding({3, 5}));
    EXPECT_FALSE(is_traversable_for_pathfinding({-1, 0}));  // GRASS, but the chunk is not READY
    EXPECT_FALSE(is_traversable_for_pathfinding({32, 0}));  // no chunk there
    EXPECT_EQ(get_generated_chunk_for_pathfinding({0, 0}), get_chunk(chunk_key(0, 0)));
    EXPECT_EQ(get_generated_chunk_for_pathfinding({-1, 0}), nullptr);
    EXPECT_EQ(tilemap.chunk_table.size(), 2u);  // looking never creates a chunk

    EXPECT_EQ(h({0, 0}, {3, 4}), 5.0f);
    EXPECT_EQ(h({5, 5}, {6, 6}), 1.4142135f);
    EXPECT_EQ(chunk_path_h({-1, -1}, {2, 3}), 5.0f);
}

TEST_F(LocalSearch, PathsInsideOneChunk) {
    struct Case {
        const char* name;
        std::function<void()> build;
        world_tile start;
        world_tile goal;
        bool ok;
        size_t tiles;  // checked when ok
    };
    const Case cases[] = {
        {"start equals goal", [] { make_chunk({0, 0}); }, {5, 5}, {5, 5}, true, 1},
        {"open diagonal", [] { make_chunk({0, 0}); }, {0, 0}, {31, 31}, true, 32},
        {"straight row", [] { make_chunk({0, 0}); }, {2, 7}, {12, 7}, true, 11},
        {"negative chunk", [] { make_chunk({-1, -1}); }, {-32, -1}, {-1, -32}, true, 32},
        {"diagonal gaps only",
         [] {
             make_chunk({0, 0}, TILE_TYPE::WATER);
             for (s64 k = 0; k < 6; ++k) set_tile({k, k}, TILE_TYPE::GRASS);
         },
         {0, 0}, {5, 5}, true, 6},
        {"L-shaped corridor",
         [] {
             make_chunk({0, 0}, TILE_TYPE::WATER);
             fill_tiles({2, 2}, {20, 2}, TILE_TYPE::GRASS);
             fill_tiles({20, 3}, {20, 25}, TILE_TYPE::GRASS);
         },
         {2, 2}, {20, 25}, true, 41},  // (19,2) -> (20,3) cuts the corner
        {"around a wall",
         [] {
             make_chunk({0, 0});
             fill_tiles({10, 0}, {10, 20}, TILE_TYPE::WATER);
         },
         {5, 5}, {15, 5}, true, 0},
        {"goal on water",
         [] {
             make_chunk({0, 0});
             set_tile({10, 10}, TILE_TYPE::WATER);
         },
         {0, 0}, {10, 10}, false, 0},
        {"start on water",
         [] {
             make_chunk({0, 0});
             set_tile({0, 0}, TILE_TYPE::WATER);
         },
         {0, 0}, {10, 10}, false, 0},
        {"walled off",
         [] {
             make_chunk({0, 0});
             fill_tiles({4, 0}, {4, 31}, TILE_TYPE::WATER);
         },
         {1, 1}, {20, 20}, false, 0},
        {"goal in the adjacent chunk",
         [] {
             make_chunk({0, 0});
             make_chunk({1, 0});
         },
         {31, 5}, {32, 5}, false, 0},
        {"corridor that leaves the chunk",
         [] {
             make_chunk({0, 0}, TILE_TYPE::WATER);
             fill_tiles({28, 3}, {31, 3}, TILE_TYPE::GRASS);
             fill_tiles({28, 10}, {31, 10}, TILE_TYPE::GRASS);
             make_chunk({1, 0});
         },
         {28, 3}, {28, 10}, false, 0},
        {"chunk not READY",
         [] { make_chunk({0, 0}, TILE_TYPE::GRASS, ChunkGenerationState::FINALIZING); },
         {1, 1}, {2, 2}, false, 0},
        {"chunk missing", [] {}, {1, 1}, {2, 2}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_tilemap_chunk_storage();
        c.build();
        size_t chunks = tilemap.chunk_table.size();
        LogCapture log;
        PathResult found = a_star(c.start, c.goal);
        EXPECT_EQ(found.ok, c.ok);
        if (c.ok) {
            expect_walkable_path(found.path, c.start, c.goal);
            if (c.tiles) {
                EXPECT_EQ(found.path.size(), c.tiles);
            }
            for (world_tile tile : found.path)
                EXPECT_EQ(tile_to_chunk(tile, 0), tile_to_chunk(c.start, 0)) << tile_text(tile);
        } else {
            EXPECT_TRUE(found.path.empty());
        }
        EXPECT_TRUE(log.lines().empty()) << log.lines().front().text;
        EXPECT_EQ(tilemap.chunk_table.size(), chunks);
    }
}

TEST_F(LocalSearch, CornersAreCutAndTheCorridorIsFollowedExactly) {
    make_chunk({0, 0}, TILE_TYPE::WATER);
    draw_tiles({0, 0}, {
                           "..~~~",
                           "~~.~~",
                           "~~~..",
                           "~~~~~",
                       });
    PathResult found = a_star({0, 0}, {4, 2});
    ASSERT_TRUE(found.ok);
    // The goal first, then back along the corridor to the start; (1,0) -> (2,1) -> (3,2) are
    // diagonal steps between two water tiles.
    const std::vector<world_tile> expected = {{4, 2}, {3, 2}, {2, 1}, {1, 0}, {0, 0}};
    EXPECT_EQ(found.path, expected);
}

TEST_F(LocalSearch, TheExpansionLimitStopsWithItsWarning) {
    // The goal is walled in, so the search takes the 1,015 other tiles of the chunk from the
    // open set, some of them twice, and runs past 1,025 tiles before the open set is empty.
    make_chunk({0, 0});
    fill_tiles({0, 0}, {2, 2}, TILE_TYPE::WATER);
    set_tile({1, 1}, TILE_TYPE::GRASS);

    LogCapture log;
    PathResult found = a_star({30, 30}, {1, 1});
    EXPECT_FALSE(found.ok);
    EXPECT_TRUE(found.path.empty());
    std::vector<std::string> warnings = log.warnings();
    ASSERT_EQ(warnings.size(), 1u);
    const std::string prefix = "A* took too long: start={30, 30} end={1, 1} distance=41.012192 steps=1025 open=";
    ASSERT_EQ(warnings[0].compare(0, prefix.size(), prefix), 0) << warnings[0];
    std::string open = warnings[0].substr(prefix.size());
    ASSERT_FALSE(open.empty());
    EXPECT_EQ(open.find_first_not_of("0123456789"), std::string::npos) << open;
    EXPECT_GT(std::stoll(open), 0);  // the open set was not empty yet
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].bits & TOPIC_MASK, TOPIC_PATHFINDING);

    // The same wall with one tile open: the goal is found well inside the limit.
    log.clear();
    set_tile({2, 2}, TILE_TYPE::GRASS);
    found = a_star({30, 30}, {1, 1});
    EXPECT_TRUE(found.ok);
    EXPECT_TRUE(log.lines().empty());
}

TEST(OpenSet, OrdersByTheTableScoresAndKeepsTiesInPlace) {
    SearchTable<world_tile> table;
    OpenSet<world_tile> heap;
    auto score = [&](world_tile tile, f32 f) { table.nodes[size_t(search_table_add(table, tile))].f = f; };
    auto next = [&] {
        world_tile out{-99, -99};
        EXPECT_EQ(heapextract(heap, table, &out), 0);
        return out;
    };

    world_tile none{-7, -7};
    EXPECT_EQ(heapextract(heap, table, &none), -1);
    EXPECT_EQ(none, world_tile(-7, -7));

    // Equal scores: the root leaves first, then the last element moved to the root stays there,
    // because a child replaces it only when strictly lower.
    score({1, 0}, 1.0f);
    score({2, 0}, 1.0f);
    score({3, 0}, 1.0f);
    for (s64 x = 1; x <= 3; ++x) EXPECT_EQ(heapinsert(heap, world_tile(x, 0), table), 0);
    EXPECT_EQ(heapinsert(heap, world_tile(2, 0), table), -1);  // already in the heap
    EXPECT_EQ(heap.count, 3);
    EXPECT_EQ(next(), world_tile(1, 0));
    EXPECT_EQ(next(), world_tile(3, 0));
    EXPECT_EQ(next(), world_tile(2, 0));
    EXPECT_EQ(heap.count, 0);

    // A coordinate without a score sorts last; a score that falls later does not move its
    // coordinate up, but counts in every comparison after that.
    score({5, 0}, 5.0f);
    score({6, 0}, 6.0f);
    score({7, 0}, 7.0f);
    EXPECT_EQ(heapinsert(heap, world_tile(9, 9), table), 0);
    EXPECT_EQ(search_table_f(table, world_tile(9, 9)), PATH_SCORE_NONE);
    for (s64 x : {6, 5, 7}) EXPECT_EQ(heapinsert(heap, world_tile(x, 0), table), 0);
    score({7, 0}, 0.5f);  // (7,0) sits below (5,0) and stays there
    EXPECT_EQ(next(), world_tile(5, 0));
    EXPECT_EQ(next(), world_tile(7, 0));
    EXPECT_EQ(next(), world_tile(6, 0));
    EXPECT_EQ(heapinsert(heap, world_tile(5, 0), table), 0);  // out of the heap, so back in
    EXPECT_EQ(next(), world_tile(5, 0));
    EXPECT_EQ(next(), world_tile(9, 9));
    EXPECT_EQ(heap.count, 0);

    EXPECT_EQ(heapinsert(heap, world_tile(1, 0), table), 0);
    heapdestroy(heap);
    EXPECT_EQ(heap.count, 0);
    EXPECT_TRUE(heap.items.empty());
}

TEST(SearchTableHash, TheInlineHashIsTheCoordinateHash) {
    EXPECT_EQ(coordinate_hash(0, 0), 0xe8df7bdcu);
    EXPECT_EQ(coordinate_hash(1, 0), 0x74c845d5u);
    const s64 values[] = {0, 1, -1, 31, 32, -32, -33, 255, 256, 65535, -65536, 1ll << 40, -(1ll << 52),
                          INT64_MAX, INT64_MIN};
    for (s64 x : values) {
        for (s64 y : values) {
            EXPECT_EQ(coordinate_hash(x, y), hash_world_tile({x, y})) << x << "," << y;
            EXPECT_EQ(coordinate_hash(x, y), u32(std::hash<chunk_key>{}(chunk_key(x, y)))) << x << "," << y;
        }
    }
}

TEST(SearchTableGrowth, KeysStayFoundAcrossGrowth) {
    SearchTable<chunk_key> table;
    for (s64 i = 0; i < 5000; ++i) {
        s32 node = search_table_add(table, chunk_key(i % 71 - 35, i / 71 - 35));
        ASSERT_EQ(node, s32(i));
        table.nodes[size_t(node)].f = f32(i);
    }
    for (s64 i = 0; i < 5000; ++i) ASSERT_EQ(search_table_f(table, chunk_key(i % 71 - 35, i / 71 - 35)), f32(i));
    EXPECT_EQ(search_table_find(table, chunk_key(1000, 1000)), SEARCH_NODE_NONE);
    EXPECT_EQ(search_table_f(table, chunk_key(1000, 1000)), PATH_SCORE_NONE);
    EXPECT_EQ(search_table_add(table, chunk_key(-35, -35)), 0);  // present: no new node
}

}  // namespace
