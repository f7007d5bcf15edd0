// The worlds the benchmarks build by hand: chunks put straight into a chosen group, bypassing
// the group choice rule, as the chunk generation would have left them.
#pragma once

#include "game/chunk.h"

namespace bench_world {

// The chunk joins the group, which becomes active when it was not.
inline void put_chunk_in_group(Chunk& chunk, ChunkGroup& group) {
    if (!group.active) {
        group.active = true;
        tilemap.active_groups.push_back(&group);
    }
    group.chunks.push_back(chunk.key);
    chunk.group = &group;
    chunk.chunk_group = group.id;
}

}  // namespace bench_world
