/*
 * Stops at the first key that has a chunk or that any group lists; an empty span gives false.
 */
#include <algorithm>

#include "game/chunk.h"
#include "game/scenarios/scenarios.h"

bool scenario_chunk_keys_taken(std::span<const chunk_key> keys) {
    for (chunk_key key : keys) {
        if (get_chunk(key)) return true;
        for (const ChunkGroup& group : tilemap.groups)
            if (std::find(group.chunks.begin(), group.chunks.end(), key) != group.chunks.end()) return true;
    }
    return false;
}
