// "pathfinding_hierarchy": the path finder on synthetic READY chunks of its own in chunk row
// -9000, columns 9000 to 9051, each case building its chunks, searching once and removing them.
#include "game/chunk.h"
#include "game/pathfinding.h"
#include "game/scenarios/scenarios.h"

namespace {

// Maps a case's small coordinates onto the scenario's corner of the world: pf_test_key(11, 0) is
// chunk (9011, -9000). A key used by a new case must also go into PATHFINDING_SCENARIO_KEYS,
// because the guard at the start of the run looks only at that list.
chunk_key pf_test_key(s64 x, s64 y) { return chunk_key(x + 9000, y - 9000); }

world_tile tile_of(chunk_key key, s64 x, s64 y) { return chunk_tile_to_world_tile(key, local_tile(x, y), 0); }

Chunk* pf_make_chunk(chunk_key key, TILE_TYPE tile) {
    // The keys were free when the run began (its guard), so a chunk here is one an earlier case
    // of this run left.
    if (Chunk* left = get_chunk(key); left && !left->group) (void)remove_chunk(key);
    Chunk* chunk = init_chunk(key);
    if (!chunk) return nullptr;
    // Set by hand because the fill below supplies the tiles, not a generation run.
    chunk->generation_state = ChunkGenerationState::READY;
    for (TILE_TYPE& t : chunk->tiles) t = tile;
    return chunk;
}

// Does nothing when the key has no chunk, so a failed build shows up only in the checks of the
// case.
void pf_set_tile(chunk_key key, local_tile local, TILE_TYPE tile) {
    Chunk* chunk = get_chunk(key);
    if (!chunk) return;
    // Row-major: with 32 tiles to a side, tile (3, 7) is index 3 + 32 * 7 = 227. The bounds test
    // covers the whole array and not x alone, so callers keep x inside the row; x = 32 in row 0
    // would land on the first tile of row 1.
    s64 index = local.x + CHUNK_TILES * local.y;
    if (index >= 0 && index < CHUNK_TILE_COUNT) chunk->tiles[index] = tile;
}

// Leaves a passage one tile wide from the first column to the last. Neighbours built with the same
// row therefore meet in exactly one pair of walkable edge tiles.
void pf_make_row_corridor(chunk_key key, s64 row) {
    (void)pf_make_chunk(key, TILE_TYPE::WATER);
    for (s64 x = 0; x < CHUNK_TILES; ++x) pf_set_tile(key, local_tile(x, row), TILE_TYPE::GRASS);
}

// Results are dropped because a key may have no chunk: case 4 passes its gap as well.
void pf_clear_chunks(std::span<const chunk_key> keys) {
    for (chunk_key key : keys) (void)remove_chunk(key);
}

bool pf_path_has_boundary_step(std::span<const world_tile> path) {
    if (path.size() < 2) return false;
    // Paths list the goal first, so going from the back follows the walk from start to goal.
    for (size_t i = path.size() - 1; i > 0; --i) {
        const world_tile& a = path[i];
        const world_tile& b = path[i - 1];
        // The shift by 5 divides by 32 and rounds down, which keeps negative rows right: tile y
        // -287969 belongs to chunk row -9000, while a plain division would give -8999.
        if ((a.x >> 5) != (b.x >> 5) || (a.y >> 5) != (b.y >> 5)) return true;
    }
    return false;
}

// One tile inside the chunk is enough; the order of the visited chunks is not examined.
bool pf_path_crosses_chunk(std::span<const world_tile> path, chunk_key key) {
    for (const world_tile& t : path)
        if ((t.x >> 5) == key.x && (t.y >> 5) == key.y) return true;
    return false;
}

}  // namespace

bool run_pathfinding_hierarchy_test() {
    // Has to come before the first build, since building and clearing both remove whatever chunk
    // stands at these keys.
    if (scenario_chunk_keys_taken(PATHFINDING_SCENARIO_KEYS)) {
        test_expect(false, SCENARIO_KEYS_TAKEN_CHECK);
        return false;
    }
    // Each check is folded in with &=, which still evaluates its right side after a failure; &&
    // would skip the remaining checks.
    bool all = true;

    {  // 1: inside one chunk
        const chunk_key keys[] = {pf_test_key(0, 0)};
        (void)pf_make_chunk(keys[0], TILE_TYPE::GRASS);
        world_tile start = tile_of(keys[0], 1, 1);
        world_tile goal = tile_of(keys[0], 5, 1);
        PathResult found = find_path(start, goal);
        all &= test_expect(found.ok && !found.path.empty(), "same-chunk path still uses direct tile A*");
        if (found.ok)
            all &= test_expect(!found.path.empty() && found.path.front() == goal && found.path.back() == start,
                               "same-chunk path keeps reversed WalkNode contract");
        pf_clear_chunks(keys);
    }
    {  // 2: two open chunks side by side
        const chunk_key keys[] = {pf_test_key(10, 0), pf_test_key(11, 0)};
        for (chunk_key key : keys) (void)pf_make_chunk(key, TILE_TYPE::GRASS);
        // Both ends are at column 4, so the walk has to pass from column 31 of the left chunk to
        // column 0 of the right one.
        PathResult found = find_path(tile_of(keys[0], 4, 4), tile_of(keys[1], 4, 4));
        all &= test_expect(found.ok, "adjacent chunks route through a valid edge portal");
        if (found.ok)
            all &= test_expect(pf_path_has_boundary_step(found.path), "adjacent chunk path crosses a chunk boundary");
        pf_clear_chunks(keys);
    }
    {  // 3: corridors whose centres are water
        const chunk_key keys[] = {pf_test_key(20, 0), pf_test_key(21, 0)};
        for (chunk_key key : keys) pf_make_row_corridor(key, 7);
        world_tile centre_a = tile_of(keys[0], 16, 16);
        world_tile centre_b = tile_of(keys[1], 16, 16);
        // The route has to follow row 7, well away from the centres at row 16, so success shows
        // that a chunk's centre need not be walkable.
        PathResult found = find_path(tile_of(keys[0], 1, 7), tile_of(keys[1], 3, 7));
        bool blocked = !is_traversable_for_pathfinding(centre_a) && !is_traversable_for_pathfinding(centre_b);
        all &= test_expect(blocked, "synthetic chunk centers are blocked");
        all &= test_expect(found.ok, "blocked centers with valid edge portal still succeed");
        pf_clear_chunks(keys);
    }
    {  // 4: a missing chunk in the middle
        const chunk_key keys[] = {pf_test_key(30, 0), pf_test_key(31, 0), pf_test_key(32, 0)};
        (void)pf_make_chunk(keys[0], TILE_TYPE::GRASS);
        (void)pf_make_chunk(keys[2], TILE_TYPE::GRASS);
        // Taken after the two builds and compared after the search, so a chunk created at any key
        // would show, not just one in the gap.
        size_t resident = tilemap.chunk_table.size();
        PathResult found = find_path(tile_of(keys[0], 2, 2), tile_of(keys[2], 2, 2));
        all &= test_expect(!found.ok, "missing chunk between start/end fails quickly");
        all &= test_expect(!get_chunk(keys[1]) && tilemap.chunk_table.size() == resident,
                           "missing chunk path search does not create chunks");
        pf_clear_chunks(keys);
    }
    {  // 5: four corridors in a row
        const chunk_key keys[] = {pf_test_key(40, 0), pf_test_key(41, 0), pf_test_key(42, 0), pf_test_key(43, 0)};
        for (chunk_key key : keys) pf_make_row_corridor(key, 11);
        PathResult found = find_path(tile_of(keys[0], 1, 11), tile_of(keys[3], 30, 11));
        all &= test_expect(found.ok, "multi-chunk generated corridor succeeds");
        if (found.ok)
            all &= test_expect(pf_path_crosses_chunk(found.path, keys[1]) && pf_path_crosses_chunk(found.path, keys[2]),
                               "multi-chunk path includes intermediate chunks");
        pf_clear_chunks(keys);
    }
    {  // 6: a shared edge that is water on both sides
        const chunk_key keys[] = {pf_test_key(50, 0), pf_test_key(51, 0)};
        for (chunk_key key : keys) (void)pf_make_chunk(key, TILE_TYPE::GRASS);
        // Column 31 on the left and column 0 on the right face each other. With both under water
        // in every row, no pair of walkable tiles joins the chunks, though their interiors stay
        // open.
        for (s64 y = 0; y < CHUNK_TILES; ++y) {
            pf_set_tile(keys[0], local_tile(31, y), TILE_TYPE::WATER);
            pf_set_tile(keys[1], local_tile(0, y), TILE_TYPE::WATER);
        }
        PathResult found = find_path(tile_of(keys[0], 2, 2), tile_of(keys[1], 2, 2));
        all &= test_expect(!found.ok, "fully blocked edge between generated chunks makes chunk route fail");
        pf_clear_chunks(keys);
    }
    return all;
}

void register_pathfinding_hierarchy_test() {
    // The registry's copy holds only views of these texts, so they must outlive it, as literals
    // do.
    test_register(TestCase{.name = "pathfinding_hierarchy",
                           .category = "Unit",
                           .description = "Hierarchical generated-chunk routing and portal stitching checks.",
                           .kind = TEST_KIND::EXTERNAL,
                           .flags = 1,
                           .run = run_pathfinding_hierarchy_test});
}
