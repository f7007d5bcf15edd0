// The per-step rules: wheat and bush growth with their exact 32-bit timings and database marks,
// trees and iron ore felled once their health is spent (the material stack on their tile, the
// log lines), and the chunk step that runs the rules of live blocks only.
#include <gtest/gtest.h>

#include "game/block/bush.h"
#include "game/block/ore.h"
#include "game/block/tree.h"
#include "game/block/wall.h"
#include "game/block/wheat.h"
#include "game/id_counters.h"
#include "game/item/iron_ore_item.h"
#include "game/item/log.h"
#include "tests/game/blocks/block_world.h"
#include "tests/support/test_database.h"

namespace {

using block_tests::BlockWorld;
using block_tests::containing;
using block_tests::LogCapture;

// One step is 1/240 of a second. Growth adds the step's seconds times 0.1, so a plant needs about
// ten seconds, or 2400 of these steps, to go from 0 to 1.
constexpr f32 STEP = 1.0f / 240.0f;

class BlockRules : public BlockWorld {
protected:
    // Writes a record straight into the storage of the tile's chunk and then enters its id in the
    // location table. The chunk must already exist, since the result of get_chunk is used
    // unchecked. The returned pointer is the stored record itself, so what a test sets through it
    // is what the rules see. Tests keep these pointers while placing more blocks of the same kind,
    // so they count on storage not moving its records.
    template <class K>
    K* place(world_tile tile, block_id id, player_id owner = 0) {
        K record;
        record.id = id;
        record.owner_id = owner;
        record.pos = tile;
        K* stored = block_storage_add<K>(get_chunk(tile)->blocks, record);
        register_block_in_chunk(id, get_chunk(tile));
        return stored;
    }
    // Searches the queue of blocks waiting to be saved, holding the queue's mutex for the whole
    // search. This is separate from the block's own persist_dirty flag, so tests check both.
    static bool queued(block_id id) {
        std::lock_guard lock(dirty_queue_mutex);
        return std::find(dirty_block_ids.begin(), dirty_block_ids.end(), id) != dirty_block_ids.end();
    }
};

TEST_F(BlockRules, WheatGrowsOnlyWhileGrowingAndStopsAtExactlyOne) {
    // Left in its default wheat state, which must not grow: half a second would otherwise add
    // 0.05.
    Wheat* unsown = place<Wheat>(world_tile(1, 1), 1, 5);
    Wheat* grown = place<Wheat>(world_tile(2, 1), 2, 5);
    grown->wheatstate = WHEAT_STATE::GROWN;
    grown->growthprogress = 1.0f;
    update_block(*unsown, 0.5f);
    update_block(*grown, 0.5f);
    EXPECT_EQ(unsown->growthprogress, 0.0f);
    EXPECT_FALSE(unsown->dirty);
    EXPECT_EQ(grown->growthprogress, 1.0f);
    EXPECT_FALSE(grown->dirty);

    Wheat* field = place<Wheat>(world_tile(3, 1), 3, 5);
    field->wheatstate = WHEAT_STATE::GROWING;
    // 0.96 + 0.5 * 0.1 is about 1.01, past the end, so the exact 1.0 expected below shows that
    // progress is cut off there.
    field->growthprogress = 0.96f;
    LogCapture log;
    update_block(*field, 0.5f);
    EXPECT_EQ(field->wheatstate, WHEAT_STATE::GROWN);
    EXPECT_EQ(field->growthprogress, 1.0f);
    EXPECT_TRUE(field->dirty);
    // Without a database connection there is no checkpoint and no line about one.
    for (const auto& line : log.lines()) EXPECT_EQ(line.text.find("wheat.growth_checkpoint"), std::string::npos);
    EXPECT_FALSE(field->persist_dirty);

    // From 0, ten simulated seconds of steps in 32-bit arithmetic.
    Wheat* sown = place<Wheat>(world_tile(4, 1), 4, 5);
    sown->wheatstate = WHEAT_STATE::GROWING;
    f32 expected = 0;
    s32 steps = 0;
    // The expected value is summed with the same 32-bit operations in the same order as the rule,
    // so the two can be compared for exact equality. The final step is left out of that comparison
    // because the field is then set to 1 whatever the sum says.
    while (sown->wheatstate == WHEAT_STATE::GROWING) {
        update_block(*sown, STEP);
        expected = expected + STEP * 0.1f;
        ++steps;
        if (expected < 1.0f) {
            ASSERT_EQ(sown->growthprogress, expected) << "step " << steps;
        }
        // Ends the loop if the field never ripens.
        ASSERT_LT(steps, 3000);
    }
    EXPECT_EQ(sown->growthprogress, 1.0f);
    // 1 / (0.1 / 240) is 2400; the tolerance of two steps allows for rounding that builds up over
    // the additions.
    EXPECT_NEAR(steps, 2400, 2);
}

TEST_F(BlockRules, ARipeFieldIsCheckpointedWhenADatabaseIsConnected) {
    test_support::TestDatabase database;
    ASSERT_TRUE(database.ok()) << database.error();
    install_server_outbox();
    ASSERT_TRUE(db_connect(main_db, database.url().c_str()).ok);
    ASSERT_TRUE(db_async_start(main_db));

    Wheat* field = place<Wheat>(world_tile(3, 1), 3, 5);
    field->wheatstate = WHEAT_STATE::GROWING;
    field->growthprogress = 0.96f;
    LogCapture log;
    update_block(*field, 0.5f);
    update_block(*field, 0.5f);  // grown: nothing more
    std::vector<std::string> texts;
    for (const auto& line : log.lines()) texts.push_back(line.text);
    // The whole filtered list is compared, so a second checkpoint from the repeated update would
    // fail here as well.
    EXPECT_EQ(containing(texts, "wheat.growth_checkpoint"),
              std::vector<std::string>{"wheat.growth_checkpoint block=3 pos={3, 1} state=GROWN progress=1"});
    EXPECT_TRUE(field->persist_dirty);
    EXPECT_TRUE(queued(3));
    // The connection is global, and the test of wheat without a checkpoint depends on there being
    // none.
    db_disconnect(main_db);
}

TEST_F(BlockRules, BushesRegrowFromNothingAndGeneratedOnesAreMarkedWhenRipe) {
    Bush* picked = place<Bush>(world_tile(1, 1), 1);
    // An idle bush starts over: its old progress of 1 is dropped and the same update already adds
    // the first step's growth, leaving 1/2400 rather than 0.
    picked->bushstate = BUSH_STATE::IDLE;
    picked->growthprogress = 1.0f;
    update_block(*picked, STEP);
    EXPECT_EQ(picked->bushstate, BUSH_STATE::GROWING);
    EXPECT_EQ(picked->growthprogress, 0.0f + STEP * 0.1f);
    EXPECT_TRUE(picked->dirty);

    Bush* ripe = place<Bush>(world_tile(2, 1), 2);
    ripe->bushstate = BUSH_STATE::GROWN;
    Bush* none = place<Bush>(world_tile(3, 1), 3);
    none->bushstate = BUSH_STATE::NONE;
    update_block(*ripe, 1.0f);
    update_block(*none, 1.0f);
    EXPECT_FALSE(ripe->dirty);
    EXPECT_FALSE(none->dirty);
    EXPECT_EQ(none->growthprogress, 0.0f);

    // The bit in the id is what marks a bush as generated. The other bush has a plain id and an
    // owner.
    block_id generated_id = GENERATED_ID_BIT | 9;
    Bush* generated = place<Bush>(world_tile(4, 1), generated_id);
    Bush* ordinary = place<Bush>(world_tile(5, 1), 5, 3);
    for (Bush* bush : {generated, ordinary}) {
        // 0.99 + 0.05 passes 1 and is cut off there. No state is set because a new bush record
        // already grows.
        bush->growthprogress = 0.99f;
        update_block(*bush, 0.5f);
        EXPECT_EQ(bush->bushstate, BUSH_STATE::GROWN);
        EXPECT_EQ(bush->growthprogress, 1.0f);
    }
    // The generated bush is marked and queued even though this test connects no database, unlike
    // ripe wheat, which is marked only with a connection.
    EXPECT_TRUE(generated->persist_dirty);
    EXPECT_TRUE(queued(generated_id));
    EXPECT_FALSE(ordinary->persist_dirty);
    EXPECT_FALSE(queued(5));
}

TEST_F(BlockRules, FelledTreesAndOreLeaveTheirMaterialOnTheirTileOnce) {
    Tree* standing = place<Tree>(world_tile(1, 1), 1);
    standing->health = 1;
    // Negative tiles round down, so this tree lies in chunk (-1, -1), which is why two chunks are
    // stepped below.
    Tree* felled = place<Tree>(world_tile(-3, -4), 2);
    felled->health = 0;
    // Differs from the default of 64, so the stack's count must come from this tree's own field.
    felled->material = 40;
    IronOre* mined = place<IronOre>(world_tile(6, 6), 3);
    // Health below zero counts as spent just as zero does.
    mined->health = -5;

    LogCapture log;
    update_chunk_blocks(*c00, STEP);
    update_chunk_blocks(*cmm, STEP);

    EXPECT_EQ(u8(standing->state), 0);
    EXPECT_TRUE(world_stacks_at(world_tile(1, 1)).empty());

    EXPECT_TRUE(has_flag(felled->state, BLOCK_STATE::DESTROYED));
    EXPECT_TRUE(felled->persist_dirty);
    EXPECT_TRUE(queued(2));
    EXPECT_FALSE(felled->dirty);  // its removal travels with the frame flush
    std::vector<ItemStack> logs = world_stacks_at(world_tile(-3, -4));
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].item_type, type_of<Log>());
    EXPECT_EQ(logs[0].count, 40);
    EXPECT_EQ(logs[0].owner_id, 0u);

    EXPECT_TRUE(has_flag(mined->state, BLOCK_STATE::DESTROYED));
    std::vector<ItemStack> ore = world_stacks_at(world_tile(6, 6));
    ASSERT_EQ(ore.size(), 1u);
    EXPECT_EQ(ore[0].item_type, type_of<IronOreItem>());
    EXPECT_EQ(ore[0].count, 4);

    std::vector<std::string> texts;
    for (const auto& line : log.lines()) texts.push_back(line.text);
    EXPECT_EQ(containing(texts, "item.spawn_from_tree"),
              std::vector<std::string>{format("item.spawn_from_tree tree=2 pos={-3, -4} material=40 stack=% count=40 "
                                              "owner=CHUNK_GROUP:1 slot_pos={-3, -4} replicated=true",
                                              logs[0].id)});
    EXPECT_EQ(containing(texts, "item.spawn_from_ore"),
              std::vector<std::string>{format("item.spawn_from_ore ore=3 pos={6, 6} material=4 stack=% count=4 "
                                              "owner=CHUNK_GROUP:1 slot_pos={6, 6} replicated=true",
                                              ore[0].id)});

    // Destroyed blocks are passed over from now on: no second stack.
    u64 counter = next_item_id.load();
    update_chunk_blocks(*c00, STEP);
    update_chunk_blocks(*cmm, STEP);
    // No item id was drawn, so no new stack was even begun. The count of 40 below also rules out
    // more logs having been merged into the old stack, which would give 80.
    EXPECT_EQ(next_item_id.load(), counter);
    EXPECT_EQ(world_stacks_at(world_tile(-3, -4)).size(), 1u);
    EXPECT_EQ(world_stacks_at(world_tile(-3, -4))[0].count, 40);
}

TEST_F(BlockRules, AFelledTreeWithoutAChunkGroupStaysDestroyedAndSaysWhy) {
    // Tiles 128 to 159 belong to chunk column 4. With no group there is no owner for a world stack
    // on this chunk.
    Chunk* lonely = add_chunk(chunk_key(4, 0), nullptr);
    Tree record;
    record.id = 8;
    record.pos = world_tile(130, 3);
    record.health = 0;
    // The id is not entered in the location table; the chunk step walks the chunk's own storage
    // and does not need it.
    Tree* tree = block_storage_add(lonely->blocks, record);
    LogCapture log;
    update_chunk_blocks(*lonely, STEP);
    EXPECT_TRUE(has_flag(tree->state, BLOCK_STATE::DESTROYED));
    EXPECT_TRUE(tree->persist_dirty);
    EXPECT_EQ(log.warnings(),
              std::vector<std::string>{"item.spawn_from_tree failed tree=8 pos={130, 3} material=64 error=MISSING_CHUNK_GROUP"});
    // The counter still has its first value: the spawn gave up before taking an item id.
    EXPECT_EQ(next_item_id.load(), 1u);
}

TEST_F(BlockRules, TheChunkStepRunsTheRulesOfLiveBlocksOnly) {
    Wheat* live = place<Wheat>(world_tile(1, 1), 1, 2);
    live->wheatstate = WHEAT_STATE::GROWING;
    Wheat* reaped = place<Wheat>(world_tile(2, 1), 2, 2);
    reaped->wheatstate = WHEAT_STATE::GROWING;
    // Its wheat state still says growing, so the flag alone must keep the chunk step from
    // advancing it.
    reaped->state |= BLOCK_STATE::DESTROYED;
    Bush* bush = place<Bush>(world_tile(3, 1), 3);
    Wall* wall = place<Wall>(world_tile(4, 1), 4, 2);
    update_chunk_blocks(*c00, 1.0f);
    EXPECT_EQ(live->growthprogress, 0.1f);
    EXPECT_EQ(reaped->growthprogress, 0.0f);
    EXPECT_FALSE(reaped->dirty);
    EXPECT_EQ(bush->growthprogress, 0.1f);
    EXPECT_FALSE(wall->dirty);

    // The kind switch over a base record reaches the same rules.
    Block& as_block = *bush;
    // The base reference selects the overload for Block, which has to find the bush rule from the
    // block's kind. A second whole second brings progress to 0.1 + 0.1.
    update_block(as_block, 1.0f);
    EXPECT_EQ(bush->growthprogress, 0.1f + 0.1f);
}

}  // namespace
