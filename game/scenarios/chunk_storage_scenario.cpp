// "chunk_storage": chunk addresses across storage growth, generated block insertion, guarded
// removal and a stale generation identity, on nine chunks of its own in chunk row -9100.
#include "game/block/block.h"
#include "game/block/block_lookup.h"
#include "game/block/ore.h"
#include "game/block/tree.h"
#include "game/chunk.h"
#include "game/scenarios/scenarios.h"

namespace {

// Keys 0 to 7 are created up front. The ninth, index 8, is held back until a chunk has been
// removed.
constexpr s64 SETUP_CHUNKS = 8;
constexpr chunk_key REUSE_KEY = CHUNK_STORAGE_SCENARIO_KEYS[8];

// Takes how many chunks were made, counted from the front of the key list: 3 removes keys 0, 1 and
// 2. Results are dropped because key 0 may be gone already.
void remove_made(s64 made) {
    for (s64 i = 0; i < made; ++i) (void)remove_chunk(CHUNK_STORAGE_SCENARIO_KEYS[size_t(i)]);
}

}  // namespace

bool run_chunk_storage_test() {
    // Must come before any init_chunk: the cleanup removes by key, so with a key already in use it
    // would remove a chunk this test did not make.
    if (scenario_chunk_keys_taken(CHUNK_STORAGE_SCENARIO_KEYS)) {
        test_expect(false, SCENARIO_KEYS_TAKEN_CHECK);
        return false;
    }
    const chunk_key* keys = CHUNK_STORAGE_SCENARIO_KEYS.data();
    Chunk* chunks[SETUP_CHUNKS] = {};
    for (s64 i = 0; i < SETUP_CHUNKS; ++i) {
        chunks[i] = init_chunk(keys[i]);
        if (!chunks[i]) {
            // Creation of chunk i failed, so only the i chunks before it need removing.
            remove_made(i);
            return false;
        }
        chunks[i]->generation_state = ChunkGenerationState::READY;
    }

    bool all = true;
    // Compared only after all eight are created, so that a move caused by a later init_chunk would
    // show in an earlier pointer. The steps below go on using these pointers.
    for (s64 j = 0; j < SETUP_CHUNKS; ++j)
        all &= test_expect(get_chunk(keys[j]) == chunks[j], "chunk pointer remains stable across storage growth");

    Chunk* chunk_1 = chunks[1];
    world_tile tile = chunk_tile_to_world_tile(keys[1], local_tile(0, 0), 0);
    s64 before = chunk_1->blocks.count;
    bool ok1 = add_generated_block_to_chunk<Tree>(chunk_1, tile);
    Tree* tree = find_block_in_storage_by_pos(storage_array<Tree>(chunk_1->blocks), tile);
    all &= test_expect(tree && ok1, "generated block enters its concrete storage bucket");
    if (tree) {
        all &= test_expect(tree->owner_id == 0 && tree->id == 0,
                           "generated block starts Gaia-owned with a temporary zero ID");
        all &= test_expect(!has_flag(tree->state, BLOCK_STATE::BUILDING), "natural generated block is not under construction");
    }
    all &= test_expect(chunk_1->blocks.count == before + 1, "generated block insertion increments aggregate block count");
    // The tile already holds the Tree. A different block type is tried on purpose: occupancy has
    // to hold across types, and the count must stay at before + 1.
    bool ok2 = add_generated_block_to_chunk<IronOre>(chunk_1, tile);
    all &= test_expect(!ok2 && chunk_1->blocks.count == before + 1,
                       "generated block placement rejects an occupied tile without changing count");

    Chunk* chunk_0 = chunks[0];
    // The state is set by hand to provoke the refusal, then put back to READY so that the second
    // removal can succeed.
    chunk_0->generation_state = ChunkGenerationState::GENERATING_TILES;
    bool r1 = remove_chunk(keys[0]);
    all &= test_expect(!r1 && get_chunk(keys[0]) == chunk_0, "generating chunk cannot be removed");
    chunk_0->generation_state = ChunkGenerationState::READY;
    // Read before the removal, since chunk_0 must not be dereferenced once its chunk is gone.
    u64 serial0 = chunk_0->generation_serial;
    bool r2 = remove_chunk(keys[0]);
    all &= test_expect(r2 && !get_chunk(keys[0]), "ready chunk removal clears its locator");

    // Pairs the new chunk with the removed chunk's key and serial. Work begun for the old chunk
    // must not be taken as belonging to this one.
    Chunk* reused = init_chunk(REUSE_KEY);
    if (reused) {
        reused->generation_state = ChunkGenerationState::READY;
        all &= test_expect(!chunk_generation_matches(reused, keys[0], serial0),
                           "reused storage rejects a stale generation identity");
    } else {
        all = false;
    }

    // Reached even when checks failed, because they only clear `all` and do not return.
    remove_made(SETUP_CHUNKS);
    (void)remove_chunk(REUSE_KEY);
    return all;
}

void register_chunk_storage_test() {
    test_register(TestCase{.name = "chunk_storage",
                           .category = "Unit",
                           .description = "Stable chunk pointers, guarded removal, slot reuse, and stale generation checks.",
                           .kind = TEST_KIND::EXTERNAL,
                           .flags = 1,
                           .run = run_chunk_storage_test});
}
