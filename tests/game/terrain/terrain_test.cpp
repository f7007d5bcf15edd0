/*
 * Checks terrain generation from the bottom up: the noise, the sum that decides land or water, the
 * hashed chance of a tile, the thresholds, and whole generated chunks. The low-level tests pin
 * known numbers, some to the bit. The chunk tests then rebuild the expected trees, ore, bushes and
 * animals from the one-tile functions and compare them with what the generator stored. The fixture
 * prepares the tile chance before each test, and GeneratedChunk holds a chunk's contents for one
 * scope. The chances hash the world seed, so another seed means other expected numbers.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "game/block/bed.h"
#include "game/block/bush.h"
#include "game/block/door.h"
#include "game/block/exchange.h"
#include "game/block/ore.h"
#include "game/block/tree.h"
#include "game/block/wall.h"
#include "game/block/wheat.h"
#include "game/block/workshop.h"
#include "definitions.h"
#include "engine/format.h"
#include "game/chunk.h"
#include "game/entity/brimlet.h"
#include "game/entity/cow.h"
#include "game/entity/pig.h"
#include "game/generated_ids.h"
#include "game/noise/noise.h"
#include "game/object_storage.h"
#include "game/terrain.h"
#include "tests/support/log_capture.h"

// Failure messages show coordinates the way the logs do.
template <class Tag>
std::ostream& operator<<(std::ostream& out, const DistinctVec2l<Tag>& v) {
    return out << format("%", v);
}
// Both operators stand in the global namespace because gtest finds them by argument-dependent
// lookup, which would not look into the unnamed namespace below.
std::ostream& operator<<(std::ostream& out, const world_pos& p) { return out << format("%", p); }

namespace {

// A chance is a 24-bit integer divided by this. An f32 holds every integer up to 2^24 exactly and
// dividing by a power of two does not round, so expected chances can be compared with EXPECT_EQ.
constexpr f32 TWO_POW_24 = 16777216.0f;

// Comparing bits is stricter than comparing floats: 0.0f == -0.0f is true, but their bits differ.
u32 bits(f32 v) { return std::bit_cast<u32>(v); }

class Terrain : public ::testing::Test {
protected:
    void SetUp() override { init_world_tile_chance(); }
};

// A chunk generated off the tile map, with its animals; frees its blocks afterwards.
struct GeneratedChunk {
    Chunk chunk;
    EntityStorage entities;
    explicit GeneratedChunk(chunk_key key) {
        // The key must be set before the call, since the generator gets nothing else that says
        // where in the world the chunk lies.
        chunk.key = key;
        generate_chunk_contents(&chunk, &entities);
    }
    ~GeneratedChunk() { deinit_chunk_contents(&chunk); }
};

// Returns the tiles in the storage's own order. Callers compare whole vectors and look at the
// first element, so that order is part of what they test.
template <class K>
std::vector<world_tile> block_tiles(KindArray<K>& blocks) {
    std::vector<world_tile> tiles;
    blocks.for_each([&](K& block) { tiles.push_back(block.pos); });
    return tiles;
}

template <class K>
std::vector<world_pos> animal_positions(KindArray<K>& animals) {
    std::vector<world_pos> positions;
    animals.for_each([&](K& animal) { positions.push_back(animal.p); });
    return positions;
}

// Integer coordinates are the lattice, where the noise must be zero for negative and large values
// too. Off the lattice, three forms must agree: one lane of noise2x4, noise2, and noise with z =
// 0.
TEST_F(Terrain, NoiseIsZeroOnTheLatticeAndTheFourWideFormMatchesBitForBit) {
    for (f32 x : {0.0f, 1.0f, -1.0f, 17.0f, -256.0f, 255.0f, 1000.0f}) {
        for (f32 y : {0.0f, 3.0f, -5.0f, 256.0f}) {
            EXPECT_EQ(noise2(x, y), 0.0f) << x << ", " << y;
            EXPECT_EQ(noise(x, y, 7.0f), 0.0f) << x << ", " << y;
        }
    }

    // The fixed seed repeats the same coordinates on each run, so a failure can be reproduced.
    std::mt19937 rng(42);
    std::uniform_real_distribution<f32> coordinate(-600.0f, 600.0f);
    for (int round = 0; round < 2000; ++round) {
        std::array<f32, 4> xs = {coordinate(rng), coordinate(rng), coordinate(rng), coordinate(rng)};
        // Random values hardly ever hit an integer, so every seventh round floors lane 1. The
        // other three lanes stay off the line, which shows whether one lane's special case
        // disturbs its neighbours.
        if (round % 7 == 0) xs[1] = std::floor(xs[1]);  // a lane exactly on a lattice line
        f32 y = coordinate(rng);
        std::array<f32, 4> four = noise2x4(xs, y);
        for (int k = 0; k < 4; ++k) {
            f32 one = noise2(xs[k], y);
            ASSERT_EQ(bits(four[k]), bits(one)) << xs[k] << ", " << y;
            ASSERT_EQ(bits(noise(xs[k], y, 0.0f)), bits(one)) << xs[k] << ", " << y;
            ASSERT_LE(std::fabs(one), 1.0f);
        }
    }
}

// The bits of a few values, so that a change of the operations' order or rounding (which the
// chunk counts above may not notice) fails here.
TEST_F(Terrain, NoiseKeepsItsBits) {
    struct Case {
        f32 x, y, value;
    };
    // Hexadecimal literals state the f32 values exactly, with no decimal rounding. The first row
    // reads noise2(0.5, 0.5) = -0.25.
    const Case cases[] = {
        {0x1p-1f, 0x1p-1f, -0x1p-2f},
        {0x1.4p+0f, -0x1.ep+1f, -0x1.6bcfcp-2f},
        {-0x1.14ccccp+4f, 0x1.51p+5f, -0x1.78adfcp-5f},
        {0x1.f40148p+9f, -0x1.f3feb8p+9f, 0x1.47fe56p-7f},
        {0x1.99999ap-4f, 0x1.ccccccp-1f, -0x1.f8e38p-8f},
    };
    for (const Case& c : cases) EXPECT_EQ(bits(noise2(c.x, c.y)), bits(c.value)) << c.x << ", " << c.y;
}

// The bump is 0.75 at the origin and fades to nothing far out. At (300, 0) it adds 0.1600 to an
// octave sum of -0.1811, which leaves -0.0211, so the tile is still water.
TEST_F(Terrain, BumpAndTileTypesAtKnownTiles) {
    EXPECT_EQ(central_mountain_bump(world_tile(0, 0)), 0.75f);
    EXPECT_NEAR(central_mountain_bump(world_tile(300, 0)), 0.1600f, 1e-4);
    EXPECT_NEAR(central_mountain_bump(world_tile(1000, 1000)), 0.0f, 1e-12);

    struct Case {
        world_tile tile;
        f32 octave_sum;
        TILE_TYPE type;
    };
    const Case cases[] = {
        {world_tile(1000, 1000), -0.2674f, TILE_TYPE::WATER},
        {world_tile(-1000, -1000), 0.3290f, TILE_TYPE::GRASS},
        {world_tile(500, 500), -0.2207f, TILE_TYPE::WATER},
        {world_tile(300, 0), -0.1811f, TILE_TYPE::WATER},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(terrain_octave_sum(c.tile), c.octave_sum, 1e-4) << c.tile;
        EXPECT_EQ(procedural_terrain_type(c.tile), c.type) << c.tile;
    }
    // The octave sum is close to zero here, so the bump of 0.75 alone makes the origin land.
    EXPECT_NEAR(terrain_octave_sum(world_tile(0, 0)), 0.0f, 0.01);
    EXPECT_EQ(procedural_terrain_type(world_tile(0, 0)), TILE_TYPE::GRASS);

    // The sum with the bump decides, and a sum of exactly zero is land.
    EXPECT_EQ(terrain_type_from_noise(world_tile(0, 0), -0.75f), TILE_TYPE::GRASS);
    // The next float below -0.75 is -0.75 - 2^-24. With the bump the sum is -2^-24, the smallest
    // step below zero that this input can give, and that is already water.
    EXPECT_EQ(terrain_type_from_noise(world_tile(0, 0), std::nextafter(-0.75f, -1.0f)), TILE_TYPE::WATER);
}

TEST_F(Terrain, ChancesAreTheHashOfSeedChannelAndTile) {
    EXPECT_EQ(world_tile_chance(world_tile(0, 0), CHANCE_TREE), 167370.0f / TWO_POW_24);
    EXPECT_EQ(world_tile_chance(world_tile(1, 0), CHANCE_PIG), 16714094.0f / TWO_POW_24);
    // 16714094 / 2^24 is about 0.9962, high but still below the pig threshold of about 0.9995.
    EXPECT_FALSE(world_tile_chance(world_tile(1, 0), CHANCE_PIG) > PIG_THRESHOLD);

    // The FNV-1a 64 of the 32 bytes seed, channel, x, y, whatever was asked before.
    auto direct = [](s32 channel, world_tile tile) {
        u64 h = 0xcbf29ce484222325ull;
        // Each value enters as eight bytes, lowest first. Negative coordinates enter in two's
        // complement, so -1 gives eight bytes of 0xff.
        for (u64 value : {u64(world_seed), u64(channel), u64(tile.x), u64(tile.y)}) {
            for (int i = 0; i < 8; ++i) {
                h ^= (value >> (8 * i)) & 0xff;
                h *= 0x100000001b3ull;
            }
        }
        // The low 24 bits are kept, so the largest chance is (2^24 - 1) / 2^24 and 1.0 is never
        // reached.
        return f32(h & 0xffffff) / TWO_POW_24;
    };
    for (world_tile tile : {world_tile(-1, -1), world_tile(123456789, -987654321), world_tile(31, 32)}) {
        for (s32 channel = 1; channel <= 5; ++channel) {
            f32 first = world_tile_chance(tile, channel);
            EXPECT_EQ(first, direct(channel, tile)) << tile << " channel " << channel;
            EXPECT_GE(first, 0.0f);
            EXPECT_LT(first, 1.0f);
            // Asks for another tile and channel in between, so that state left over from one call
            // would show in the repeated question below.
            world_tile_chance(world_tile(5, 5), 3);
            EXPECT_EQ(world_tile_chance(tile, channel), first);
        }
    }
}

// A chance has to be strictly greater than its threshold. The tree threshold is exactly 15099494 /
// 2^24, so that k places nothing and 15099495 places a tree: 1677721 of the 2^24 values pass,
// about one in ten. For bushes it is about one in 1000, for pigs one in 2000.
TEST_F(Terrain, ThresholdsSitBetweenTwoNeighbouringChances) {
    struct Case {
        f32 threshold;
        u32 last_k_that_places_nothing;
    };
    const Case cases[] = {
        {TREE_THRESHOLD, 15099494},
        {IRON_ORE_THRESHOLD, 15099494},
        {BUSH_THRESHOLD, 16760439},
        {COW_THRESHOLD, 16760439},
        {PIG_THRESHOLD, 16768827},
    };
    for (const Case& c : cases) {
        u32 k = c.last_k_that_places_nothing;
        EXPECT_FALSE(f32(k) / TWO_POW_24 > c.threshold) << k;
        EXPECT_TRUE(f32(k + 1) / TWO_POW_24 > c.threshold) << k + 1;
    }
    EXPECT_EQ(bits(TREE_THRESHOLD), 0x3F666666u);
    EXPECT_EQ(bits(BUSH_THRESHOLD), 0x3F7FBE77u);
    EXPECT_EQ(bits(PIG_THRESHOLD), 0x3F7FDF3Bu);
}

TEST_F(Terrain, ChunkAtTheOriginIsAllGrassWithItsKnownTreesOreAndPig) {
    // The capture has to exist before the chunk is generated, or the log line checked at the end
    // would be missed.
    test_support::LogCapture log;
    GeneratedChunk generated(chunk_key(0, 0));
    Chunk& chunk = generated.chunk;

    int grass = 0;
    for (TILE_TYPE type : chunk.tiles) grass += type == TILE_TYPE::GRASS;
    EXPECT_EQ(grass, 1024);

    std::vector<world_tile> trees = block_tiles(chunk.blocks._tree);
    // ASSERT, because front() on an empty vector would be undefined behaviour.
    ASSERT_EQ(trees.size(), 102u);
    EXPECT_EQ(trees.front(), world_tile(3, 0));
    EXPECT_EQ(block_tiles(chunk.blocks._ironore).size(), 74u);
    EXPECT_TRUE(block_tiles(chunk.blocks._bush).empty());
    // 102 trees and 74 ores make 176, so no other kind of block was placed.
    EXPECT_EQ(chunk.blocks.count, 176);

    EXPECT_TRUE(animal_positions(generated.entities._cow).empty());
    std::vector<world_pos> pigs = animal_positions(generated.entities._pig);
    ASSERT_EQ(pigs.size(), 1u);
    // A tile is 32 units wide and animals stand at its centre: 2 * 32 + 16 = 80 and 22 * 32 + 16 =
    // 720.
    EXPECT_EQ(pigs[0], world_pos(80.0f, 720.0f));  // local tile (2, 22)

    // Generated objects carry no ids yet and belong to the world.
    chunk.blocks._tree.for_each([](Tree& tree) {
        EXPECT_EQ(tree.id, 0u);
        EXPECT_EQ(tree.owner_id, 0u);
    });
    generated.entities._pig.for_each([](Pig& pig) { EXPECT_EQ(pig.id, 0u); });

    EXPECT_EQ(log.texts(), std::vector<std::string>{"Generating chunk {0, 0}"});
}

// Every chunk agrees tile by tile with the one-tile functions: types, a tree exactly where the
// chance passes and all eight neighbours are land (across chunk edges too), ore and bushes only
// on tiles still free, animals at tile centres whatever stands there.
TEST_F(Terrain, GeneratedChunksAgreeWithTheTileRules) {
    // These two counters prove that the chosen chunks reach the interesting cases. Without them
    // the test could pass on chunks that hold no coast at all.
    int trees_refused_across_an_edge = 0;
    int water_tiles = 0;
    for (chunk_key key : {chunk_key(9, 0), chunk_key(31, 31), chunk_key(-2, -2), chunk_key(9, -10), chunk_key(3, -9)}) {
        GeneratedChunk generated(key);
        Chunk& chunk = generated.chunk;
        std::vector<world_tile> want_trees, want_ore, want_bushes;
        std::vector<world_pos> want_cows, want_pigs;
        // Rows outside, columns inside: the expected vectors are compared element by element, so
        // this scan must visit the tiles in the order in which the generator stores its objects.
        for (s64 ly = 0; ly < 32; ++ly) {
            for (s64 lx = 0; lx < 32; ++lx) {
                world_tile tile = chunk_tile_to_world_tile(key, local_tile(lx, ly), 0);
                TILE_TYPE type = procedural_terrain_type(tile);
                ASSERT_EQ(chunk.tiles[lx + 32 * ly], type) << tile;
                if (type != TILE_TYPE::GRASS) {
                    ++water_tiles;
                    // Water carries nothing, neither blocks nor animals.
                    continue;
                }
                bool occupied = false;
                if (world_tile_chance(tile, CHANCE_TREE) > TREE_THRESHOLD) {
                    bool water_inside = false, water_outside = false;
                    for (s64 dy = -1; dy <= 1; ++dy) {
                        for (s64 dx = -1; dx <= 1; ++dx) {
                            if (procedural_terrain_type(world_tile(tile.x + dx, tile.y + dy)) != TILE_TYPE::WATER)
                                continue;
                            // Tells the chunk's own tiles from its neighbours': for lx = 0 and dx
                            // = -1 the tile lies in the chunk to the left.
                            bool inside = lx + dx >= 0 && lx + dx < 32 && ly + dy >= 0 && ly + dy < 32;
                            (inside ? water_inside : water_outside) = true;
                        }
                    }
                    if (!water_inside && !water_outside) {
                        want_trees.push_back(tile);
                        occupied = true;
                    } else if (!water_inside) {
                        // Counts a tree refused solely because of water across the edge, the case
                        // that a generator looking at its own 32 x 32 tiles would get wrong.
                        ++trees_refused_across_an_edge;
                    }
                }
                // A refused tree leaves occupied false, so ore may still take that tile. The order
                // tree, ore, bush decides who wins when several chances pass.
                if (world_tile_chance(tile, CHANCE_IRON_ORE) > IRON_ORE_THRESHOLD && !occupied) {
                    want_ore.push_back(tile);
                    occupied = true;
                }
                if (world_tile_chance(tile, CHANCE_BUSH) > BUSH_THRESHOLD && !occupied) want_bushes.push_back(tile);
                world_pos centre(f32(tile.x * 32 + 16), f32(tile.y * 32 + 16));
                // Animals ignore occupied, so one tile can hold a tree, a cow and a pig together.
                if (world_tile_chance(tile, CHANCE_COW) > COW_THRESHOLD) want_cows.push_back(centre);
                if (world_tile_chance(tile, CHANCE_PIG) > PIG_THRESHOLD) want_pigs.push_back(centre);
            }
        }
        EXPECT_EQ(block_tiles(chunk.blocks._tree), want_trees) << key;
        EXPECT_EQ(block_tiles(chunk.blocks._ironore), want_ore) << key;
        EXPECT_EQ(block_tiles(chunk.blocks._bush), want_bushes) << key;
        EXPECT_EQ(animal_positions(generated.entities._cow), want_cows) << key;
        EXPECT_EQ(animal_positions(generated.entities._pig), want_pigs) << key;
    }
    // The sample holds coasts; in chunks (9, -10) and (3, -9), all land, trees are held back by
    // water that lies only in a neighbouring chunk.
    EXPECT_GT(water_tiles, 0);
    EXPECT_GT(trees_refused_across_an_edge, 0);
}

// A null chunk returns quietly, before the log line. A null storage or a channel outside 0..5 ends
// the process with a message.
TEST_F(Terrain, WithoutAChunkNothingHappensAndWithoutAStorageTheProcessStops) {
    test_support::LogCapture log;
    EntityStorage entities;
    generate_chunk_contents(nullptr, &entities);
    EXPECT_EQ(entities.count, 0);
    EXPECT_TRUE(log.texts().empty());

    Chunk chunk;
    chunk.key = chunk_key(0, 0);
    // The statement of a death test runs in a child process, so the chunk here stays empty and
    // needs no deinit_chunk_contents.
    EXPECT_DEATH(generate_chunk_contents(&chunk, nullptr), "without an entity storage");
    EXPECT_DEATH(world_tile_chance(world_tile(0, 0), 6), "channel 6 outside 0..5");
    EXPECT_DEATH(world_tile_chance(world_tile(0, 0), -1), "channel -1 outside 0..5");
}

}  // namespace
