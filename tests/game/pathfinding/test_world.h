// Hand-built READY chunks for the path searches, drawn with the tile map's own calls, and the
// checks every path found must pass.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "game/chunk.h"
#include "game/pathfinding.h"

namespace path_tests {

// A tile map emptied before and after each test.
class PathWorld : public ::testing::Test {
protected:
    void SetUp() override { reset_tilemap_chunk_storage(); }
    void TearDown() override { reset_tilemap_chunk_storage(); }
};

inline Chunk* make_chunk(chunk_key key, TILE_TYPE fill = TILE_TYPE::GRASS,
                         ChunkGenerationState state = ChunkGenerationState::READY) {
    Chunk* chunk = init_chunk(key);
    EXPECT_NE(chunk, nullptr) << "chunk " << key.x << "," << key.y;
    if (!chunk) return nullptr;
    for (TILE_TYPE& tile : chunk->tiles) tile = fill;
    chunk->generation_state = state;
    return chunk;
}

inline void set_tile(world_tile tile, TILE_TYPE type) {
    Chunk* chunk = get_chunk(tile);
    ASSERT_NE(chunk, nullptr) << "no chunk for tile " << tile.x << "," << tile.y;
    local_tile local = world_tile_to_chunk_tile(tile, 0);
    chunk->tiles[local.x + CHUNK_TILES * local.y] = type;
}

// Every tile of the inclusive rectangle.
inline void fill_tiles(world_tile first, world_tile last, TILE_TYPE type) {
    for (s64 y = first.y; y <= last.y; ++y)
        for (s64 x = first.x; x <= last.x; ++x) set_tile({x, y}, type);
}

// Rows drawn from `origin` on: '.' GRASS, '~' WATER.
inline void draw_tiles(world_tile origin, std::initializer_list<const char*> rows) {
    s64 y = origin.y;
    for (const char* row : rows) {
        for (s64 x = 0; row[x]; ++x)
            set_tile({origin.x + x, y}, row[x] == '.' ? TILE_TYPE::GRASS : TILE_TYPE::WATER);
        ++y;
    }
}

inline std::string tile_text(world_tile tile) { return format("%", tile); }

// Goal first, start last, every element walkable and a neighbour of the one before it.
inline void expect_walkable_path(const TilePath& path, world_tile start, world_tile goal) {
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), goal) << tile_text(path.front());
    EXPECT_EQ(path.back(), start) << tile_text(path.back());
    for (size_t i = 0; i < path.size(); ++i) {
        EXPECT_TRUE(is_traversable_for_pathfinding(path[i])) << "element " << i << " " << tile_text(path[i]);
        if (i == 0) continue;
        s64 dx = path[i].x - path[i - 1].x;
        s64 dy = path[i].y - path[i - 1].y;
        EXPECT_TRUE(dx >= -1 && dx <= 1 && dy >= -1 && dy <= 1 && (dx != 0 || dy != 0))
            << "elements " << i - 1 << " and " << i << ": " << tile_text(path[i - 1]) << " "
            << tile_text(path[i]);
    }
}

}  // namespace path_tests
