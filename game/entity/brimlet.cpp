#include "game/entity/brimlet.h"

#include <cmath>

#include "game/chunk.h"

Brimlet* get_closest_brimlet(world_tile tile) {
    ChunkGroup* group = get_chunk_group(tile);
    if (!group) return nullptr;
    f32 corner_x = f32(tile.x) * f32(TILE_SIZE);
    f32 corner_y = f32(tile.y) * f32(TILE_SIZE);
    Brimlet* best = nullptr;
    f32 best_distance = 0;
    storage_array<Brimlet>(group->entities).for_each([&](Brimlet& unit) {
        f32 dx = unit.p.x - corner_x;
        f32 dy = unit.p.y - corner_y;
        f32 distance = f32(std::sqrt(f64(dx * dx + dy * dy)));
        if (!best || distance < best_distance) {
            best = &unit;
            best_distance = distance;
        }
    });
    return best;
}
