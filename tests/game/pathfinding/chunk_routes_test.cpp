// Paths across chunks: portals on shared edges, the chunk route, the choice of portal, the
// stitched path with its order and its log lines, and the ways the search fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/game/pathfinding/test_world.h"

namespace {

using namespace path_tests;
using test_support::LogCapture;

using ChunkRoutes = PathWorld;

// Compares whole lines, so a test pins the complete wording and every number in it, not just a
// fragment.
bool logged(const LogCapture& log, const std::string& line) {
    for (const auto& entry : log.lines())
        if (entry.text == line) return true;
    return false;
}

std::string all_lines(const LogCapture& log) {
    std::string text;
    for (const auto& entry : log.lines()) text += entry.text + "\n";
    return text;
}

// The chunks a path passes through, in the path's order, each run of tiles counted once.
std::vector<chunk_key> chunks_along(const TilePath& path) {
    std::vector<chunk_key> chunks;
    for (world_tile tile : path) {
        // Only a change from the previous tile's chunk adds an entry. A path that left a chunk and
        // came back would list it twice, so the result also reveals detours.
        chunk_key key = tile_to_chunk(tile, 0);
        if (chunks.empty() || chunks.back() != key) chunks.push_back(key);
    }
    return chunks;
}

TEST_F(ChunkRoutes, PortalsFaceEachOtherInEdgeOrder) {
    make_chunk({0, 0});
    make_chunk({1, 0});
    make_chunk({-1, 0});
    make_chunk({0, 1});
    make_chunk({0, -1});
    // This diagonal neighbour exists and is READY, so the empty answer for the corner below is due
    // to its position and not to a missing chunk.
    make_chunk({1, 1});
    struct Case {
        chunk_key to;
        world_tile exit0;  // the portal of edge index i is exit0 + step * i, entry0 + step * i
        world_tile entry0;
        world_tile step;
    };
    // A chunk is 32 tiles wide, so its east edge is x = 31 and the neighbour begins at x = 32. For
    // the first case, index 5 gives exit {31, 5} and entry {32, 5}.
    const Case cases[] = {
        {{1, 0}, {31, 0}, {32, 0}, {0, 1}},
        {{-1, 0}, {0, 0}, {-1, 0}, {0, 1}},
        {{0, 1}, {0, 31}, {0, 32}, {1, 0}},
        {{0, -1}, {0, 0}, {0, -1}, {1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(format("to %", c.to));
        std::vector<Portal> portals = find_portals_between_chunks({0, 0}, c.to);
        ASSERT_EQ(portals.size(), 32u);
        for (s64 i = 0; i < 32; ++i) {
            EXPECT_EQ(portals[size_t(i)].exit, c.exit0 + c.step * i);
            EXPECT_EQ(portals[size_t(i)].entry, c.entry0 + c.step * i);
        }
        EXPECT_TRUE(chunks_share_traversable_portal({0, 0}, c.to));
    }

    // Only pairs with GRASS on both sides count.
    set_tile({31, 3}, TILE_TYPE::WATER);
    set_tile({32, 5}, TILE_TYPE::WATER);
    std::vector<Portal> east = find_portals_between_chunks({0, 0}, {1, 0});
    ASSERT_EQ(east.size(), 30u);
    EXPECT_EQ(east[3].exit, world_tile(31, 4));
    EXPECT_EQ(east[4].exit, world_tile(31, 6));

    // Corners, distant chunks, chunks not READY and missing chunks are never linked.
    EXPECT_TRUE(find_portals_between_chunks({0, 0}, {1, 1}).empty());
    EXPECT_TRUE(find_portals_between_chunks({0, 0}, {2, 0}).empty());
    EXPECT_TRUE(find_portals_between_chunks({0, 0}, {0, 0}).empty());
    // The chunk is tried once as the destination and once as the source, since either side not
    // being READY must break the link.
    get_chunk(chunk_key(0, 1))->generation_state = ChunkGenerationState::FINALIZING;
    EXPECT_TRUE(find_portals_between_chunks({0, 0}, {0, 1}).empty());
    EXPECT_FALSE(chunks_share_traversable_portal({0, 1}, {0, 0}));
    EXPECT_FALSE(chunks_share_traversable_portal({2, 0}, {1, 0}));
    // Still the six chunks made above: asking about missing chunks has not created any.
    EXPECT_EQ(tilemap.chunk_table.size(), 6u);
}

TEST_F(ChunkRoutes, ThePathCrossesAtTheOnlyPortal) {
    make_chunk({0, 0});
    make_chunk({1, 0});
    // Turns the whole east edge column to water and opens a single row again, so the crossing
    // point is forced and the log line can be written out in full.
    fill_tiles({31, 0}, {31, 31}, TILE_TYPE::WATER);
    set_tile({31, 17}, TILE_TYPE::GRASS);

    LogCapture log;
    PathResult found = find_path({5, 5}, {40, 25});
    ASSERT_TRUE(found.ok) << all_lines(log);
    expect_walkable_path(found.path, {5, 5}, {40, 25});
    // 27 tiles to the exit (Chebyshev 26), 9 from the entry to the end (Chebyshev 8).
    EXPECT_EQ(found.path.size(), 36u);
    // The path runs from the end to the start, so the tile stored just before the exit is the one
    // walked to just after it.
    auto exit = std::find(found.path.begin(), found.path.end(), world_tile(31, 17));
    ASSERT_NE(exit, found.path.end());
    ASSERT_NE(exit, found.path.begin());
    EXPECT_EQ(*(exit - 1), world_tile(32, 17));  // the entry comes before the exit: end first
    // Exit and entry are the joints between the two segments; counting them shows that stitching
    // neither doubles nor drops a tile there.
    EXPECT_EQ(std::count(found.path.begin(), found.path.end(), world_tile(31, 17)), 1);
    EXPECT_EQ(std::count(found.path.begin(), found.path.end(), world_tile(32, 17)), 1);

    const std::vector<std::string> expected = {
        "hierarchical chunk route: start={5, 5} end={40, 25} start_chunk={0, 0} end_chunk={1, 0} chunks=2",
        "portal stitch: from_chunk={0, 0} to_chunk={1, 0} current={5, 5} exit={31, 17} entry={32, 17} "
        "local_len=27 portals=1",
        "hierarchical path succeeded: start={5, 5} end={40, 25} chunks=2 tiles=36",
    };
    std::vector<std::string> texts;
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.flags & LOG_VERBOSE_ONLY, LOG_VERBOSE_ONLY) << line.text;
        EXPECT_EQ(line.bits & TOPIC_MASK, TOPIC_PATHFINDING) << line.text;
        texts.push_back(line.text);
    }
    // Comparing the complete list also fixes the order and rules out extra lines. The 36 tiles are
    // the 27 of local_len, both ends included, plus 9 in the end chunk.
    EXPECT_EQ(texts, expected);
}

TEST_F(ChunkRoutes, InsideOneChunkTheAnswerIsTheTileSearch) {
    make_chunk({0, 0});
    make_chunk({1, 0});
    // Leaves only rows 30 and 31 open, so the search has to go around the wall and a straight line
    // cannot pass for a correct answer.
    fill_tiles({10, 0}, {10, 29}, TILE_TYPE::WATER);

    LogCapture log;
    PathResult found = find_path({3, 3}, {20, 3});
    PathResult local = a_star({3, 3}, {20, 3});
    ASSERT_TRUE(found.ok);
    EXPECT_EQ(found.path, local.path);
    EXPECT_TRUE(logged(log, format("local path succeeded: start={3, 3} end={20, 3} chunk={0, 0} tiles=%",
                                   found.path.size())))
        << all_lines(log);

    // A detour through the next chunk is not taken inside one chunk.
    fill_tiles({10, 30}, {10, 31}, TILE_TYPE::WATER);
    log.clear();
    found = find_path({3, 3}, {20, 3});
    EXPECT_FALSE(found.ok);
    EXPECT_TRUE(found.path.empty());
    EXPECT_TRUE(logged(log, "local path failed: start={3, 3} end={20, 3} chunk={0, 0} tiles=0")) << all_lines(log);
}

TEST_F(ChunkRoutes, TheRouteNamesEveryChunkOfACorridor) {
    // An S of open chunks; the chunks beside it are READY but all water, so no shortcut exists.
    for (chunk_key key : {chunk_key(0, 0), chunk_key(1, 0), chunk_key(1, 1), chunk_key(2, 1)}) make_chunk(key);
    for (chunk_key key : {chunk_key(0, 1), chunk_key(2, 0)}) make_chunk(key, TILE_TYPE::WATER);

    ChunkRouteResult route = find_chunk_path({0, 0}, {2, 1});
    ASSERT_TRUE(route.ok);
    // Routes are listed from the end chunk to the start chunk, the same direction as tile paths,
    // so the same list can be compared with chunks_along() below.
    const std::vector<chunk_key> expected = {{2, 1}, {1, 1}, {1, 0}, {0, 0}};
    EXPECT_EQ(route.route, expected);

    // A route from a chunk to itself succeeds with that one chunk in it; it is not an empty route.
    ChunkRouteResult same = find_chunk_path({1, 1}, {1, 1});
    ASSERT_TRUE(same.ok);
    EXPECT_EQ(same.route, std::vector<chunk_key>{chunk_key(1, 1)});

    LogCapture log;
    PathResult found = find_path({4, 20}, {80, 40});
    ASSERT_TRUE(found.ok) << all_lines(log);
    expect_walkable_path(found.path, {4, 20}, {80, 40});
    EXPECT_EQ(chunks_along(found.path), expected);
    EXPECT_TRUE(logged(log, "hierarchical chunk route: start={4, 20} end={80, 40} start_chunk={0, 0} "
                            "end_chunk={2, 1} chunks=4"))
        << all_lines(log);
}

// The centre of the middle chunk is water, so a route search that judged a chunk by its centre
// would reject it. What counts is that each shared edge has a portal, here only the one at row 0.
TEST_F(ChunkRoutes, AnEdgeCorridorCarriesThePathPastWaterCentres) {
    make_chunk({0, 0});
    make_chunk({1, 0}, TILE_TYPE::WATER);
    make_chunk({2, 0});
    fill_tiles({32, 0}, {63, 0}, TILE_TYPE::GRASS);  // the middle chunk's top row only

    PathResult found = find_path({10, 20}, {80, 20});
    ASSERT_TRUE(found.ok);
    expect_walkable_path(found.path, {10, 20}, {80, 20});
    for (world_tile tile : found.path) {
        // These x values are the middle chunk, where row 0 is the only grass.
        if (tile.x >= 32 && tile.x < 64) {
            EXPECT_EQ(tile.y, 0) << tile_text(tile);
        }
    }
    const std::vector<chunk_key> expected = {{2, 0}, {1, 0}, {0, 0}};
    EXPECT_EQ(chunks_along(found.path), expected);
}

// The score weighs the length of the segment to the exit together with the distance from the entry
// to the target. The cases hold both equal, then vary one at a time, with just two portals at rows
// 8 and 16.
TEST_F(ChunkRoutes, ThePortalWithTheLowestScoreWins) {
    make_chunk({0, 0});
    make_chunk({1, 0});
    fill_tiles({31, 0}, {31, 31}, TILE_TYPE::WATER);
    set_tile({31, 8}, TILE_TYPE::GRASS);
    set_tile({31, 16}, TILE_TYPE::GRASS);

    struct Case {
        const char* name;
        world_tile current;
        world_tile target;
        world_tile entry;
        size_t tiles;
    };
    const Case cases[] = {
        // Both segments 12 tiles and both entries sqrt(80) from the target: the lower index.
        {"equal scores", {20, 12}, {40, 12}, {32, 8}, 12},
        // Equal segments, the later portal's entry nearer the target.
        {"nearer entry", {20, 12}, {40, 15}, {32, 16}, 12},
        // Equal distances from the entries, the later portal's segment shorter (12 against 17).
        {"shorter segment", {20, 24}, {40, 12}, {32, 16}, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        PortalSegment chosen = choose_portal_segment(c.current, {0, 0}, {1, 0}, c.target);
        ASSERT_TRUE(chosen.ok);
        EXPECT_EQ(chosen.next, c.entry);
        // The crossing goes east, so the exit lies one tile to the left of the entry, in the same
        // row.
        world_tile exit{c.entry.x - 1, c.entry.y};
        expect_walkable_path(chosen.segment, c.current, exit);
        EXPECT_EQ(chosen.segment.size(), c.tiles);
        EXPECT_TRUE(logged(log, format("portal stitch: from_chunk={0, 0} to_chunk={1, 0} current=% exit=% "
                                       "entry=% local_len=% portals=2",
                                       c.current, exit, c.entry, c.tiles)))
            << all_lines(log);
    }

    // The portal that would score best cannot be reached: the next best is taken.
    fill_tiles({30, 7}, {30, 9}, TILE_TYPE::WATER);
    PortalSegment chosen = choose_portal_segment({20, 8}, {0, 0}, {1, 0}, {40, 8});
    ASSERT_TRUE(chosen.ok);
    EXPECT_EQ(chosen.next, world_tile(32, 16));

    // None reachable.
    fill_tiles({30, 15}, {30, 17}, TILE_TYPE::WATER);
    LogCapture log;
    chosen = choose_portal_segment({20, 8}, {0, 0}, {1, 0}, {40, 8});
    EXPECT_FALSE(chosen.ok);
    EXPECT_TRUE(chosen.segment.empty());
    EXPECT_TRUE(logged(log, "portal stitch failed: from_chunk={0, 0} to_chunk={1, 0} current={20, 8} "
                            "target={40, 8} portals=2"))
        << all_lines(log);
}

// The cases follow the stages of the search: the checks of the two end tiles, the chunk route, the
// segment to a portal and the final segment. Each world lets the earlier stages pass, so the
// expected line names the stage that failed.
TEST_F(ChunkRoutes, FailuresGiveAnEmptyPathAndTheirLine) {
    struct Case {
        const char* name;
        // Runs after the tilemap has been emptied, so it has to make every chunk the case needs.
        std::function<void()> build;
        world_tile start;
        world_tile end;
        std::string line;
    };
    const Case cases[] = {
        {"start on water",
         [] {
             make_chunk({0, 0});
             make_chunk({1, 0});
             set_tile({5, 5}, TILE_TYPE::WATER);
         },
         {5, 5}, {40, 5},
         "path rejected: start tile is not traversable/generated start={5, 5} end={40, 5} start_chunk={0, 0} "
         "end_chunk={1, 0}"},
        {"end in a missing chunk", [] { make_chunk({0, 0}); }, {5, 5}, {40, 5},
         "path rejected: end tile is not traversable/generated start={5, 5} end={40, 5} start_chunk={0, 0} "
         "end_chunk={1, 0}"},
        {"missing chunk between",
         [] {
             make_chunk({0, 0});
             make_chunk({2, 0});
         },
         {5, 5}, {70, 5},
         "hierarchical path failed: no generated chunk route start={5, 5} end={70, 5} start_chunk={0, 0} "
         "end_chunk={2, 0}"},
        {"chunk between not READY",
         [] {
             make_chunk({0, 0});
             make_chunk({1, 0}, TILE_TYPE::GRASS, ChunkGenerationState::FINALIZING);
             make_chunk({2, 0});
         },
         {5, 5}, {70, 5},
         "hierarchical path failed: no generated chunk route start={5, 5} end={70, 5} start_chunk={0, 0} "
         "end_chunk={2, 0}"},
        {"edge blocked on one side or the other",
         [] {
             make_chunk({0, 0});
             make_chunk({1, 0});
             // Even rows lose the tile at x = 31 and odd rows the one at x = 32, so row 4 is
             // blocked at {31, 4} and row 5 at {32, 5}. Grass tiles still touch diagonally across
             // the edge, but a portal needs both tiles of one row.
             for (s64 y = 0; y < 32; ++y) set_tile({y % 2 ? 32 : 31, y}, TILE_TYPE::WATER);
         },
         {5, 5}, {40, 5},
         "hierarchical path failed: no generated chunk route start={5, 5} end={40, 5} start_chunk={0, 0} "
         "end_chunk={1, 0}"},
        {"portals cut off from the start",
         [] {
             make_chunk({0, 0});
             make_chunk({1, 0});
             // The wall stands between the start at x = 2 and the east edge. The portals
             // themselves are intact, so the chunk route is found and only the segment to an exit
             // fails.
             fill_tiles({8, 0}, {8, 31}, TILE_TYPE::WATER);
         },
         {2, 2}, {40, 5},
         "hierarchical path failed: no local portal segment start={2, 2} end={40, 5} current={2, 2} "
         "from_chunk={0, 0} to_chunk={1, 0}"},
        {"end walled in",
         [] {
             make_chunk({0, 0});
             make_chunk({1, 0}, TILE_TYPE::WATER);
             fill_tiles({31, 0}, {31, 31}, TILE_TYPE::WATER);
             // The single portal at row 10 leads into a grass pocket of x 32 to 40 and y 5 to 15.
             // The end tile is grass but lies alone in the water, so everything succeeds up to the
             // search from {32, 10}.
             set_tile({31, 10}, TILE_TYPE::GRASS);
             fill_tiles({32, 5}, {40, 15}, TILE_TYPE::GRASS);
             set_tile({50, 20}, TILE_TYPE::GRASS);
         },
         {5, 5}, {50, 20},
         "hierarchical path failed: final local segment start={5, 5} end={50, 20} current={32, 10} "
         "end_chunk={1, 0}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_tilemap_chunk_storage();
        c.build();
        // Counted after the build, so the comparison at the end covers the search alone.
        size_t chunks = tilemap.chunk_table.size();
        LogCapture log;
        PathResult found = find_path(c.start, c.end);
        EXPECT_FALSE(found.ok);
        EXPECT_TRUE(found.path.empty());
        EXPECT_TRUE(logged(log, c.line)) << all_lines(log);
        // An unreachable target is an ordinary answer, so it must not raise a warning.
        EXPECT_TRUE(log.warnings().empty()) << all_lines(log);
        EXPECT_EQ(tilemap.chunk_table.size(), chunks);  // no chunk was made or asked for
    }
}

// Works on plain lists of tiles and needs no chunks, hence TEST without the fixture.
TEST(PathStitching, SegmentsJoinWithoutRepeatsAndReverse) {
    TilePath forward;
    // A segment arrives goal first, as the tile search returns it, and is added back to front, so
    // forward begins with {0, 0}.
    append_path_segment_forward(forward, {{2, 0}, {1, 0}, {0, 0}});  // goal first
    // Turned around, this segment begins with {2, 0}, which forward already ends with. The shared
    // tile is added once, so two segments of three tiles give five and not six.
    append_path_segment_forward(forward, {{4, 1}, {3, 0}, {2, 0}});  // begins where the last ended
    const TilePath expected = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 1}};
    EXPECT_EQ(forward, expected);
    const TilePath reversed = {{4, 1}, {3, 0}, {2, 0}, {1, 0}, {0, 0}};
    // Turns the joined list back into the end-first order that callers of find_path receive.
    EXPECT_EQ(reverse_forward_path(forward), reversed);
    EXPECT_TRUE(reverse_forward_path({}).empty());
}

}  // namespace
