// World coordinates: conversions (negative values above all), wrapping arithmetic, distances,
// the table hash, and the guarantee that one coordinate kind cannot stand in for another.
#include <gtest/gtest.h>

#include <limits>
#include <type_traits>
#include <unordered_set>

#include "game/coordinates.h"

namespace {

// Asks whether an expression compiles at all. A missing operator then becomes a false value that a
// static_assert can demand, instead of a build error.
template <class A, class B>
concept Comparable = requires(A a, B b) { a == b; };
template <class A, class B>
concept Addable = requires(A a, B b) { a + b; };

// A tile is never accepted where a chunk key is expected, nor compared with one.
static_assert(!std::is_convertible_v<world_tile, chunk_key>);
static_assert(!std::is_convertible_v<chunk_key, world_tile>);
static_assert(!std::is_convertible_v<local_tile, world_tile>);
static_assert(!std::is_convertible_v<vec2l, chunk_key>);
// Crossing from a plain vector to a chunk key stays possible when it is spelled out; the line
// above rules out the silent conversion.
static_assert(std::is_constructible_v<chunk_key, vec2l>);
static_assert(!Comparable<world_tile, chunk_key> && Comparable<world_tile, world_tile>);
static_assert(!Addable<world_tile, chunk_key> && Addable<chunk_key, chunk_key>);
// Local tiles have no addition: 31 + 31 would already lie outside a chunk.
static_assert(!Addable<local_tile, local_tile>);
// Two 64-bit integers make 16 bytes and two 32-bit floats make 8, so the separate kinds add no
// padding or tag.
static_assert(sizeof(world_tile) == 16 && sizeof(chunk_key) == 16 && sizeof(world_pos) == 8);

constexpr s64 kMax = std::numeric_limits<s64>::max();
constexpr s64 kMin = std::numeric_limits<s64>::min();

// Compares exactly, without a tolerance, so the expected values must be ones a float can hold. A
// failure is reported at these lines, not at the caller's.
void expect_pos(world_pos got, f32 x, f32 y) {
    EXPECT_EQ(got.x, x);
    EXPECT_EQ(got.y, y);
}

TEST(WorldCoordinates, PositionsRoundDownToTilesAndChunks) {
    struct Case {
        world_pos pos;
        s32 level;
        world_tile tile;
    };
    // A tile is 32 units wide at level 0 and doubles with each level, up to 1024 at level 5.
    // Rounding must go down, not towards zero: -0.5 / 32 belongs to tile -1, where truncation
    // would give 0.
    const Case tiles[] = {
        {{0.0f, 31.999f}, 0, {0, 0}},     {{32.0f, -0.001f}, 0, {1, -1}},   {{-32.0f, -32.5f}, 0, {-1, -2}},
        {{-0.5f, -0.0f}, 0, {-1, 0}},     {{-64.0f, 127.9f}, 1, {-1, 1}},   {{-0.001f, 256.0f}, 3, {-1, 1}},
        {{1023.9f, -1.0f}, 5, {0, -1}},   {{-1024.0f, 2048.0f}, 5, {-1, 2}},
    };
    for (const Case& c : tiles) {
        SCOPED_TRACE(format("pos=% level=%", c.pos, c.level));
        EXPECT_EQ(world_to_tile(c.pos, c.level), c.tile);
    }

    struct ChunkCase {
        world_pos pos;
        chunk_key key;
    };
    // A chunk is 1024 units wide at every level. Exactly -1024 is still the first position of
    // chunk -1, and a little below it chunk -2 begins.
    const ChunkCase chunks[] = {
        {{-1.0f, 1024.0f}, {-1, 1}},
        {{1023.9f, -1024.0f}, {0, -1}},
        {{-1024.0f, -1024.001f}, {-1, -2}},
        {{0.0f, -0.0f}, {0, 0}},
    };
    for (const ChunkCase& c : chunks) {
        SCOPED_TRACE(format("pos=%", c.pos));
        EXPECT_EQ(world_to_chunk(c.pos), c.key);
    }
}

TEST(WorldCoordinates, TilesSplitIntoChunkAndLocalTileByFloor) {
    struct Case {
        world_tile tile;
        s32 level;
        chunk_key key;
        local_tile local;
    };
    // A chunk has 32 tiles a side at level 0 and half as many with each further level: 8 at level
    // 2, 4 at level 3, 1 at level 5. Tile -33 at level 0 floors to chunk -2, which starts at -64,
    // so its local tile is -33 + 64 = 31.
    const Case cases[] = {
        {{-1, -33}, 0, {-1, -2}, {31, 31}}, {{64, 31}, 0, {2, 0}, {0, 31}},  {{-32, -33}, 0, {-1, -2}, {0, 31}},
        {{-32, 32}, 0, {-1, 1}, {0, 0}},    {{31, 0}, 0, {0, 0}, {31, 0}},   {{-8, -9}, 2, {-1, -2}, {0, 7}},
        {{7, 8}, 2, {0, 1}, {7, 0}},        {{-1, 5}, 3, {-1, 1}, {3, 1}},   {{-5, 5}, 5, {-5, 5}, {0, 0}},
        {{kMin, kMax}, 0, {kMin >> 5, kMax >> 5}, {0, 31}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(format("tile=% level=%", c.tile, c.level));
        EXPECT_EQ(tile_to_chunk(c.tile, c.level), c.key);
        EXPECT_EQ(world_tile_to_chunk_tile(c.tile, c.level), c.local);
    }
    // The way back: -1 * 32 + 31 = -1.
    EXPECT_EQ(chunk_tile_to_world_tile({-1, 0}, {31, 0}, 0), (world_tile{-1, 0}));
}

TEST(WorldCoordinates, ChunkAndLocalTileGiveTheTileBackAtEveryLevel) {
    for (s32 level = 0; level < CHUNK_LEVEL_COUNT; ++level) {
        s64 n = CHUNK_LEVELS[level].tiles_per_chunk;
        for (s64 x = -70; x <= 70; ++x) {
            // Makes y run against x, from 209 down to -211, so the loop meets mixed signs and
            // crosses several chunk borders on both axes.
            world_tile tile{x, -x * 3 - 1};
            chunk_key key = tile_to_chunk(tile, level);
            local_tile local = world_tile_to_chunk_tile(tile, level);
            // The local tile has to stay within the chunk for negative tiles too; the plain %
            // operator would give negative remainders there.
            ASSERT_TRUE(local.x >= 0 && local.x < n && local.y >= 0 && local.y < n)
                << format("tile=% level=% local=%", tile, level, local);
            ASSERT_EQ(chunk_tile_to_world_tile(key, local, level), tile) << format("level=%", level);
            // At level 0 the key can be checked independently, as a right shift by 5 divides by 32
            // and rounds down. The middle of the tile must also land in the same chunk when it
            // goes through world positions.
            if (level == 0) {
                ASSERT_EQ(key, (chunk_key{x >> 5, (-x * 3 - 1) >> 5}));
                ASSERT_EQ(world_to_chunk(tile_middle_to_world(tile, 0)), key);
            }
        }
    }
}

TEST(WorldCoordinates, TilesAndChunksMapToWorldPositions) {
    expect_pos(tile_to_world({-1, 2}, 0), -32, 64);
    expect_pos(tile_to_world({-1, 2}, 1), -64, 128);
    expect_pos(tile_middle_to_world({0, 0}, 0), 16, 16);
    expect_pos(tile_middle_to_world({-1, 2}, 0), -16, 80);
    // At level 2 a tile is 128 wide, so the middle lies at 128 + 64 = 192 and -128 + 64 = -64.
    expect_pos(tile_middle_to_world({1, -1}, 2), 192, -64);
    // The bottom edge has the larger y, since y grows downwards: half a tile is added to x and a
    // whole one to y.
    expect_pos(tile_to_world_bottom_middle({0, 0}, 0), 16, 32);
    expect_pos(tile_to_world_bottom_middle({-1, 2}, 0), -16, 96);
    expect_pos(tile_to_world_bottom_middle({0, 0}, 5), 512, 1024);
    expect_pos(chunk_to_world({-1, 2}), -1024, 2048);
    expect_pos(chunk_tile_to_world_space({-1, 2}, {31, 0}, 0), -32, 2048);
    // The chunk starts at (-1024, 2048) and level 1 tiles are 64 wide: -1024 + 3 * 64 = -832 and
    // 2048 + 15 * 64 = 3008.
    expect_pos(chunk_tile_to_world_space({-1, 2}, {3, 15}, 1), -832, 3008);

    ChunkExtent extent = chunk_extent({-1, 2});
    EXPECT_EQ(extent.first, (world_tile{-32, 64}));
    // The last tile is inclusive: 64 + 31 = 95, not 96.
    EXPECT_EQ(extent.last, (world_tile{-1, 95}));
}

// Signed overflow is undefined in C++, so the operators must wrap in a defined way at both ends of
// the range.
TEST(WorldCoordinates, ArithmeticWrapsInsteadOfOverflowing) {
    EXPECT_EQ((chunk_key{1, -2} + chunk_key{3, 4}), (chunk_key{4, 2}));
    EXPECT_EQ((chunk_key{1, -2} - chunk_key{3, 4}), (chunk_key{-2, -6}));
    EXPECT_EQ((chunk_key{1, -2} * 32), (chunk_key{32, -64}));
    EXPECT_EQ((world_tile{kMax, kMin} + world_tile{1, -1}), (world_tile{kMin, kMax}));
    EXPECT_EQ((world_tile{kMin, 0} - world_tile{1, 0}), (world_tile{kMax, 0}));
    // The negative of the smallest value does not fit into 64 bits and wraps back to itself.
    EXPECT_EQ((world_tile{kMin, 3} * -1), (world_tile{kMin, -3}));
    EXPECT_TRUE(chunk_key_equal({5, -5}, {5, -5}));
    EXPECT_FALSE(world_tile_equal({5, -5}, {-5, 5}));
    EXPECT_TRUE(local_tile_equal({0, 31}, {0, 31}));
}

TEST(WorldCoordinates, DistanceBetweenTiles) {
    struct Case {
        world_tile a, b;
        f32 distance;
    };
    // The fourth case lies 2^41 tiles apart; its square, 2^82, would not fit into a 64-bit
    // integer, so the distance must not be squared in one.
    const Case cases[] = {
        {{0, 0}, {3, 4}, 5.0f},
        {{-7, 2}, {-7, 3}, 1.0f},
        {{-1, -1}, {0, 0}, 1.4142135f},
        {{-(s64(1) << 40), 0}, {s64(1) << 40, 0}, 0x1p41f},
        {{2, 2}, {2, 2}, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(format("% -> %", c.a, c.b));
        EXPECT_EQ(distance(c.a, c.b), c.distance);
        EXPECT_EQ(distance(c.b, c.a), c.distance);
    }
}

TEST(WorldCoordinates, EqualKeysHashEquallyWhateverTheirKind) {
    // Exact values pin the hash function itself, so that a change to it shows up here even if
    // equal keys still hash equally.
    EXPECT_EQ(hash_chunk_key({0, 0}), 0xe8df7bdcu);
    EXPECT_EQ(hash_chunk_key({1, 0}), 0x74c845d5u);
    EXPECT_NE(hash_chunk_key({0, 1}), hash_chunk_key({1, 0}));
    for (vec2l v : {v2l(0, 0), v2l(1, 0), v2l(-1, 2), v2l(kMin, kMax)}) {
        u32 h = hash_vec2l(v);
        EXPECT_EQ(hash_chunk_key(chunk_key(v)), h);
        EXPECT_EQ(hash_world_tile(world_tile(v)), h);
        EXPECT_EQ(hash_local_tile(local_tile(v)), h);
        EXPECT_EQ(std::hash<chunk_key>{}(chunk_key(v)), h);
    }
    // The repeated {-1, 0} collapses into one entry, while {0, -1} with the same numbers swapped
    // stays a key of its own.
    std::unordered_set<chunk_key> keys{{-1, 0}, {0, -1}, {-1, 0}};
    EXPECT_EQ(keys.size(), 2u);
    EXPECT_TRUE(keys.contains({0, -1}));
}

// EXPECT_DEATH runs the call in a child process and matches its error output against a pattern,
// which is why the braces are escaped. The values tried lie one step outside the valid range:
// levels 6 and -1, local tiles 32 and -1.
TEST(WorldCoordinatesDeathTest, BrokenLevelOrLocalTileStopsTheProcess) {
    EXPECT_DEATH(world_to_tile({0, 0}, 6), "chunk level 6 outside 0..5");
    EXPECT_DEATH(tile_to_chunk({0, 0}, -1), "chunk level -1 outside 0..5");
    EXPECT_DEATH(chunk_tile_to_world_tile({0, 0}, {32, 0}, 0), "local tile \\{32, 0\\} outside 0..31");
    EXPECT_DEATH(chunk_tile_to_world_tile({0, 0}, {0, -1}, 0), "local tile \\{0, -1\\} outside 0..31");
}

}  // namespace
