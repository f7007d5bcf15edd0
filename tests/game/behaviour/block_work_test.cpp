// The block work leaves, ticked directly for a unit standing on the work tile with its task
// assigned: what each refuses, how many steps building, sowing, felling and mining take, what
// reaping and gathering leave behind (and undo when their stack cannot be placed), and what a
// missing tree or ore deposit logs.
#include <algorithm>
#include <string>
#include <vector>

#include "game/block/block_lookup.h"
#include "game/block/bush.h"
#include "game/block/ore.h"
#include "game/block/tree.h"
#include "game/block/wall.h"
#include "game/block/wheat.h"
#include "game/block/workshop.h"
#include "game/generated_ids.h"
#include "game/item/axe.h"
#include "game/item/berry.h"
#include "game/item/item_owner.h"
#include "game/item/item_spawn.h"
#include "game/item/item_wheat.h"
#include "game/item/log.h"
#include "game/outbox.h"
#include "tests/game/behaviour/leaf_world.h"

namespace behaviour_tests {
namespace {

using R = BehaviourReturnType;

// Lies in the west chunk, so in group 1. The tables below step east from here by two or three
// tiles a row and reach x = 17 at most, inside that chunk's 0..31, so their yields land in group
// 1's item pool.
constexpr world_tile WORK{5, 5};

// Fixture that skips walking: a test spawns a block, gives unit 10 a task naming it and ticks one
// leaf by hand. The group itself is not stepped, so what changes between two checks comes from the
// leaf or from the test.
class BlockWork : public BehaviourWorld {
protected:
    // The base must run first: it resets the world and adds the chunks, and place_unit needs the
    // group of the tile's chunk to store the unit in.
    void SetUp() override {
        BehaviourWorld::SetUp();
        unit = place_unit(10, WORK);
    }

    // The block a spawn placed, DESTROYED or not.
    template <class K>
    static K* placed(const BlockSpawnResult& spawned) {
        // A failed spawn is recorded but does not stop the test, and the cast below is unchecked,
        // so K must be the kind that was spawned or its base Block. The raw lookup keeps the block
        // reachable after a test has it DESTROYED.
        EXPECT_TRUE(spawned.ok);
        return static_cast<K*>(get_block_from_chunk_raw(spawned.pos, spawned.id));
    }
    // A world-owned block of the kind with the id, stored in the chunk of the tile.
    template <class K>
    static K* stored(world_tile tile, block_id id) {
        // Attached by hand because the caller chooses the id, which is how a test gets a block
        // with a generated id or a plain one.
        BlockSpawnResult attached =
            attach_block_to_chunk(get_chunk(tile), create_block_from_spawn_spec<K>(make_block_spawn_spec<K>(0, tile, id)));
        return placed<K>(attached);
    }
    // Drops only the BUILDING bit and keeps the other flags. On a freshly spawned field this
    // stands in for the sowing, so a reap test need not run the sow leaf first.
    static void clear_building(Block& block) { block.state = BLOCK_STATE(u8(block.state) & ~u8(BLOCK_STATE::BUILDING)); }

public:
    // A root task of the kind at the location, its block id set, assigned to the unit.
    template <class K>
    K* give(world_tile location, block_id K::*member, block_id id) {
        // The id goes into the local record before queue_root copies it, but the pointer returned
        // is the task the manager holds. A failed assign ends only assign itself: it is reported,
        // and the task is still returned.
        K record;
        record.*member = id;
        K* task = queue_root(location, record);
        assign(task, unit);
        return task;
    }

protected:
    // Lives in the first group's entity storage, not in the fixture; each SetUp places a new one.
    Brimlet* unit = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Refusals

struct Refusal {
    const char* name;
    NodeKind node;
    BlockSpawnResult (*place)(world_tile);
    // Takes the fixture as a parameter because a plain function pointer cannot capture the test's
    // this; that is also why give is public.
    Task* (*give)(BlockWork&, block_id);
    const char* missing_warning;  // the start of the warning a missing block logs, or null
};

// Each row works on a tile of its own.
world_tile refusal_tile{WORK};

// Returns the base Task so that six task kinds fit one function pointer type. The tile comes from
// refusal_tile, since that signature has room only for the world and the id.
template <class K>
Task* give_as(BlockWork& world, block_id K::*member, block_id id) {
    return world.give<K>(refusal_tile, member, id);
}

using BlockWorkRefusals = BlockWork;

// Each row ticks its leaf three times: with a hunt task, with an id no block has, and with the
// real block marked DESTROYED. The last two must look the same to the leaf, warning included.
TEST_F(BlockWorkRefusals, EveryKindFailsForAnotherKindsTaskAMissingBlockOrADestroyedOne) {
    const Refusal rows[] = {
        {"build", NodeKind::BuildNode, [](world_tile t) { return spawn_wall(1, t); },
         [](BlockWork& w, block_id id) { return give_as<BuildTask>(w, &BuildTask::blockid, id); }, nullptr},
        {"sow", NodeKind::SowNode, [](world_tile t) { return spawn_wheat(1, t); },
         [](BlockWork& w, block_id id) { return give_as<SowTask>(w, &SowTask::wheatid, id); }, nullptr},
        {"reap", NodeKind::ReapNode, [](world_tile t) { return spawn_wheat(1, t); },
         [](BlockWork& w, block_id id) { return give_as<ReapTask>(w, &ReapTask::wheatid, id); }, nullptr},
        {"gather", NodeKind::GatherNode, [](world_tile t) { return spawn_bush(0, t); },
         [](BlockWork& w, block_id id) { return give_as<GatherTask>(w, &GatherTask::bushid, id); }, nullptr},
        {"woodcut", NodeKind::WoodCutNode, [](world_tile t) { return spawn_tree(0, t); },
         [](BlockWork& w, block_id id) { return give_as<WoodCutTask>(w, &WoodCutTask::treeid, id); },
         "woodcut failed: missing tree task="},
        {"mine", NodeKind::MineOreNode, [](world_tile t) { return spawn_iron_ore(0, t); },
         [](BlockWork& w, block_id id) { return give_as<MineOreTask>(w, &MineOreTask::oreid, id); },
         "mine failed: missing ore task="},
    };
    // The fixture does not reset this variable, so a repeated run in the same process would
    // otherwise start where the last one ended. The first row then works at x = 7.
    refusal_tile = WORK;
    for (const Refusal& row : rows) {
        SCOPED_TRACE(row.name);
        refusal_tile = world_tile(refusal_tile.x + 2, refusal_tile.y);
        Block* block = placed<Block>(row.place(refusal_tile));
        ASSERT_NE(block, nullptr);
        // Copies the common Block part only, which holds all the fields compared at the end of the
        // row.
        const Block before = *block;
        Leaf leaf(row.node);
        LogCapture capture;

        // A task of another kind that names the block.
        HuntTask other;
        // The hunt carries the block's own number, so the leaf has to refuse by the kind of task.
        // No warning may follow, even from the two kinds that log a missing block.
        other.target = entity_id(u64(block->id));
        assign(queue_root(refusal_tile, other), unit);
        EXPECT_EQ(leaf.tick(*unit), R::FAILURE);
        EXPECT_EQ(capture.warnings().size(), 0u);

        // No block with the id, then the block itself once it is DESTROYED.
        for (bool destroyed : {false, true}) {
            if (destroyed) block->state |= BLOCK_STATE::DESTROYED;
            // Written outright so that the tick works on this task, whatever id the unit still
            // holds from the tick before.
            unit->taskid = row.give(*this, destroyed ? block->id : block_id(999))->id;
            // Cleared after the task is given, so that only what the tick logs is counted.
            capture.clear();
            EXPECT_EQ(leaf.tick(*unit), R::FAILURE);
            if (row.missing_warning) {
                ASSERT_EQ(capture.warnings().size(), 1u);
                EXPECT_TRUE(capture.warnings()[0].starts_with(row.missing_warning)) << capture.warnings()[0];
            } else {
                EXPECT_EQ(capture.warnings().size(), 0u);
            }
        }
        // Nothing of the block was touched.
        EXPECT_EQ(block->health, before.health);
        EXPECT_EQ(block->build_progress, before.build_progress);
        EXPECT_EQ(block->dirty, before.dirty);
        // The test set DESTROYED itself, so this compares every other flag with its value before
        // the three ticks.
        EXPECT_EQ(u8(block->state), u8(before.state | BLOCK_STATE::DESTROYED));
        unit->taskid = 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Building and sowing

TEST_F(BlockWork, BuildingTakes2400StepsAtBuildSpeedOneAndAWorkshopSiteBecomesIdle) {
    struct Row {
        const char* name;
        BlockSpawnResult (*place)(world_tile);
        bool workshop;
    };
    const Row rows[] = {
        {"workshop", [](world_tile t) { return spawn_workshop(1, t, WORKSHOP_TYPE::WOODWORK); }, true},
        {"wall", [](world_tile t) { return spawn_wall(1, t); }, false},
    };
    world_tile tile = WORK;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Block* site = placed<Block>(row.place(tile));
        ASSERT_TRUE(has_flag(site->state, BLOCK_STATE::BUILDING));
        give<BuildTask>(tile, &BuildTask::blockid, site->id);
        Leaf leaf(NodeKind::BuildNode);

        Leaf::Outcome almost = leaf.run(*unit, 2398);
        EXPECT_EQ(almost.ticks, 2399);  // never resolved
        // Progress alone does not open the site: the flag must last until the tick that returns
        // SUCCESS, which also brings progress to 1.
        EXPECT_LT(site->build_progress, 1.0f);
        EXPECT_TRUE(has_flag(site->state, BLOCK_STATE::BUILDING));
        EXPECT_TRUE(site->dirty);
        EXPECT_EQ(leaf.tick(*unit), R::SUCCESS);  // the 2400th step

        // An exact comparison: progress that ended slightly above or below 1 would fail.
        EXPECT_EQ(site->build_progress, 1.0f);
        EXPECT_FALSE(has_flag(site->state, BLOCK_STATE::BUILDING));
        // Only this row's block really is a Workshop; the cast would be invalid for the wall.
        if (row.workshop) {
            EXPECT_EQ(static_cast<Workshop*>(site)->workshopstate, WORKSHOP_STATE::IDLE);
        }
        tile = world_tile(tile.x + 2, tile.y);
        unit->taskid = 0;
    }
}

TEST_F(BlockWork, SowingTakes480StepsAndASownFieldIsNotSownAgain) {
    Wheat* field = placed<Wheat>(spawn_wheat(1, WORK));
    give<SowTask>(WORK, &SowTask::wheatid, field->id);
    Leaf leaf(NodeKind::SowNode);

    // The limit is well above 480, so a slower sowing would show as a wrong tick count.
    Leaf::Outcome sown = leaf.run(*unit, 1000);
    EXPECT_EQ(sown.ticks, 480);
    EXPECT_EQ(sown.result, R::SUCCESS);
    EXPECT_EQ(field->build_progress, 1.0f);
    EXPECT_FALSE(has_flag(field->state, BLOCK_STATE::BUILDING));
    EXPECT_EQ(field->wheatstate, WHEAT_STATE::GROWING);

    // Cleared because the sowing may have set it; the refused second attempt must leave it false.
    field->dirty = false;
    // With a new leaf, the refusal has to come from the state of the field and not from a leaf
    // that has already resolved.
    Leaf again(NodeKind::SowNode);
    EXPECT_EQ(again.tick(*unit), R::FAILURE);
    EXPECT_FALSE(field->dirty);
    EXPECT_EQ(field->build_progress, 1.0f);
    EXPECT_EQ(field->wheatstate, WHEAT_STATE::GROWING);
}

// ---------------------------------------------------------------------------------------------
// Reaping and gathering

TEST_F(BlockWork, ReapingAGrownFieldDestroysItAndLeavesSixteenWheatOfTheOwner) {
    Wheat* field = placed<Wheat>(spawn_wheat(1, WORK));
    clear_building(*field);
    field->wheatstate = WHEAT_STATE::GROWN;
    // Spawning may already have queued the field for saving. Emptying the list and the flag lets
    // the exact one-entry comparison below count the reap alone.
    dirty_block_ids.clear();
    field->persist_dirty = false;
    give<ReapTask>(WORK, &ReapTask::wheatid, field->id);

    Leaf leaf(NodeKind::ReapNode);
    EXPECT_EQ(leaf.tick(*unit), R::SUCCESS);
    EXPECT_TRUE(has_flag(field->state, BLOCK_STATE::DESTROYED));
    // The typed lookup no longer finds a DESTROYED field, though the block is still in memory and
    // the pointer held here can be read.
    EXPECT_EQ(get_wheat_from_chunk(WORK, field->id), nullptr);
    EXPECT_TRUE(field->persist_dirty);
    EXPECT_EQ(dirty_block_ids, std::vector<block_id>{field->id});
    std::vector<ItemStack> stacks = world_stacks_at(WORK);
    ASSERT_EQ(stacks.size(), 1u);
    EXPECT_EQ(stacks[0].item_type, type_of<ItemWheat>());
    EXPECT_EQ(stacks[0].count, 16);
    EXPECT_EQ(stacks[0].owner_id, 1u);
}

TEST_F(BlockWork, AFieldThatIsUnsownOrUnripeIsNotReaped) {
    struct Row {
        const char* name;
        bool building;
        WHEAT_STATE state;
    };
    // Each row breaks one condition and meets the other: the first is GROWN but still BUILDING,
    // the second is past BUILDING but only GROWING. Checking just one of the two would let a row
    // through.
    const Row rows[] = {{"unsown", true, WHEAT_STATE::GROWN}, {"growing", false, WHEAT_STATE::GROWING}};
    world_tile tile = WORK;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Wheat* field = placed<Wheat>(spawn_wheat(1, tile));
        if (!row.building) clear_building(*field);
        field->wheatstate = row.state;
        const BLOCK_STATE before = field->state;
        give<ReapTask>(tile, &ReapTask::wheatid, field->id);
        Leaf leaf(NodeKind::ReapNode);
        EXPECT_EQ(leaf.tick(*unit), R::FAILURE);
        EXPECT_EQ(u8(field->state), u8(before));
        EXPECT_EQ(field->wheatstate, row.state);
        EXPECT_TRUE(world_stacks_at(tile).empty());
        tile = world_tile(tile.x + 2, tile.y);
    }
}

TEST_F(BlockWork, GatheringAGrownBushLeavesSixteenBerriesDiagonallyNextToItAndAnUnripeOneFails) {
    // A generated bush also asks for its row on every gathering.
    Bush* bush = stored<Bush>(WORK, make_generated_block_id(type_of<Bush>(), WORK));
    ASSERT_NE(bush, nullptr);
    give<GatherTask>(WORK, &GatherTask::bushid, bush->id);

    // The unripe attempt comes first on the same bush, because it must leave the state and the
    // dirty flag as they were for the ripe one.
    bush->bushstate = BUSH_STATE::GROWING;
    Leaf unripe(NodeKind::GatherNode);
    EXPECT_EQ(unripe.tick(*unit), R::FAILURE);
    EXPECT_EQ(bush->bushstate, BUSH_STATE::GROWING);
    EXPECT_FALSE(bush->dirty);

    bush->bushstate = BUSH_STATE::GROWN;
    Leaf leaf(NodeKind::GatherNode);
    EXPECT_EQ(leaf.tick(*unit), R::SUCCESS);
    EXPECT_EQ(bush->bushstate, BUSH_STATE::IDLE);
    EXPECT_TRUE(bush->dirty);
    EXPECT_TRUE(bush->persist_dirty);
    EXPECT_TRUE(world_stacks_at(WORK).empty());
    std::vector<ItemStack> stacks = world_stacks_at(world_tile(WORK.x + 1, WORK.y + 1));
    ASSERT_EQ(stacks.size(), 1u);
    EXPECT_EQ(stacks[0].item_type, type_of<Berry>());
    EXPECT_EQ(stacks[0].count, 16);
    // The bush is the world's, yet the berries belong to player 1, so the owner is taken from the
    // worker's side and not from the block.
    EXPECT_EQ(stacks[0].owner_id, 1u);
}

TEST_F(BlockWork, AYieldWithNowhereToLieUndoesTheReapOrTheGathering) {
    // Reaping: the field's chunk belongs to no group, so its stack has no pool to go to.
    const world_tile lonely{100, 5};
    // Chunk (3, 0) covers x = 96..127, so the field can be stored there while its tile has no
    // group.
    test_support::add_test_chunk({3, 0}, nullptr);
    Wheat* field = placed<Wheat>(spawn_wheat(1, lonely));
    clear_building(*field);
    field->wheatstate = WHEAT_STATE::GROWN;
    // Read after the spawn, which may have set it; the undone reap has to restore this value and
    // not simply false.
    const bool persist_before = field->persist_dirty;
    give<ReapTask>(lonely, &ReapTask::wheatid, field->id);
    Leaf reap(NodeKind::ReapNode);
    EXPECT_EQ(reap.tick(*unit), R::FAILURE);
    EXPECT_FALSE(has_flag(field->state, BLOCK_STATE::DESTROYED));
    EXPECT_EQ(field->persist_dirty, persist_before);
    EXPECT_EQ(field->wheatstate, WHEAT_STATE::GROWN);

    // Gathering: the bush stands on the last column of the loaded world, its berries beyond it.
    unit->taskid = 0;
    // The berries would go to (64, 6). The loaded chunks cover x = 0..63 and 96..127, so that tile
    // falls in the gap between them.
    const world_tile edge{63, 5};
    Bush* bush = placed<Bush>(spawn_bush(0, edge));
    bush->bushstate = BUSH_STATE::GROWN;
    give<GatherTask>(edge, &GatherTask::bushid, bush->id);
    Leaf gather(NodeKind::GatherNode);
    EXPECT_EQ(gather.tick(*unit), R::FAILURE);
    EXPECT_EQ(bush->bushstate, BUSH_STATE::GROWN);
    EXPECT_FALSE(bush->dirty);
}

// ---------------------------------------------------------------------------------------------
// Felling and mining

TEST_F(BlockWork, FellingTakes100StepsBareHandedAnd50WithAnEquippedAxeAndTheTreeLeaves64Logs) {
    struct Row {
        const char* name;
        enum { NONE, LYING, EQUIPPED } axe;
        s64 ticks;
    };
    // The tree starts with 100 health: one per step takes 100 steps, two per step takes 50. The
    // middle row shows that an axe merely lying on the tile does not speed up the work.
    const Row rows[] = {{"no axe", Row::NONE, 100}, {"axe lying by", Row::LYING, 100}, {"axe equipped", Row::EQUIPPED, 50}};
    world_tile tile = WORK;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        unit->equipped_tool_id = 0;
        if (row.axe == Row::LYING) {
            ASSERT_TRUE(spawn_axe(1, tile).ok);
        }
        if (row.axe == Row::EQUIPPED) {
            // The axe goes into the unit's own storage, and the id is set by hand below because no
            // EquipToolNode runs here.
            ItemSpawnResult axe = attach_item_to_owner(make_entity_owner(u64(unit->id)),
                                                       create_item_stack(type_of<Axe>(), 1, 0, 1), tile, false);
            ASSERT_TRUE(axe.ok);
            unit->equipped_tool_id = axe.id;
        }
        Tree* tree = placed<Tree>(spawn_tree(0, tile));
        ASSERT_EQ(tree->health, 100);
        give<WoodCutTask>(tile, &WoodCutTask::treeid, tree->id);

        Leaf leaf(NodeKind::WoodCutNode);
        Leaf::Outcome felled = leaf.run(*unit, 200);
        EXPECT_EQ(felled.ticks, row.ticks);
        EXPECT_EQ(felled.result, R::SUCCESS);
        EXPECT_EQ(tree->health, 0);
        EXPECT_TRUE(tree->dirty);
        // The leaf only spends the health; the tree's own rule fells it.
        EXPECT_FALSE(has_flag(tree->state, BLOCK_STATE::DESTROYED));
        // Run by hand, since no group step updates the block here. This call turns zero health
        // into DESTROYED and drops the logs.
        update_block(*tree, STEP);
        EXPECT_TRUE(has_flag(tree->state, BLOCK_STATE::DESTROYED));
        std::vector<ItemStack> logs;
        // In the second row the axe lies on this tile too, so the stacks are filtered by type
        // before counting.
        for (const ItemStack& stack : world_stacks_at(tile))
            if (stack.item_type == type_of<Log>()) logs.push_back(stack);
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].count, 64);
        EXPECT_EQ(logs[0].owner_id, 0u);
        tile = world_tile(tile.x + 3, tile.y);
        unit->taskid = 0;
    }
}

// With speed 2, health goes 5, 3, 1, 0: the last hit stops at zero instead of going to -1. With
// speed 0 each hit still takes one: 3, 2, 1, 0. Both need three ticks.
TEST_F(BlockWork, EveryHitTakesAtLeastOneHealthAndAGeneratedDepositAsksForItsRowEachTime) {
    struct Row {
        const char* name;
        s32 cut_speed;
        s32 health;
        bool generated;
        std::vector<R> results;
    };
    const Row rows[] = {
        {"hit for 2", 2, 5, false, {R::RUNNING, R::RUNNING, R::SUCCESS}},
        {"no speed", 0, 3, true, {R::RUNNING, R::RUNNING, R::SUCCESS}},
    };
    world_tile tile = WORK;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        unit->cut_speed = row.cut_speed;
        block_id id = row.generated ? make_generated_block_id(type_of<IronOre>(), tile) : block_id(77);
        IronOre* ore = stored<IronOre>(tile, id);
        ASSERT_NE(ore, nullptr);
        ore->health = row.health;
        give<MineOreTask>(tile, &MineOreTask::oreid, ore->id);

        Leaf leaf(NodeKind::MineOreNode);
        for (R expected : row.results) {
            // Both flags are cleared before every tick, so each hit has to set them again and one
            // early mark cannot cover for the later hits.
            dirty_flag_clear(ore->persist_dirty);  // as the frame flush leaves it
            ore->dirty = false;
            EXPECT_EQ(leaf.tick(*unit), expected);
            EXPECT_TRUE(ore->dirty);
            // Only the deposit with the generated id asks to be saved; the one with id 77 changes
            // just as much but must stay unmarked.
            EXPECT_EQ(ore->persist_dirty, row.generated);
        }
        EXPECT_EQ(ore->health, 0);
        tile = world_tile(tile.x + 2, tile.y);
        unit->taskid = 0;
    }
}

// Queuing order fixes the ids in the expected texts: build is 1, woodcut 2, mining 3. The build
// and mining tasks are only queued, so they print state=1 beside the assigned woodcut's state=2.
TEST_F(BlockWork, AMissingTreeLogsItsTaskAndEveryTaskOfTheOwnerAMissingDepositOnlyItsTask) {
    BuildTask build;
    build.blockid = 500;
    queue_root(world_tile(1, 2), build);
    WoodCutTask* cut = give<WoodCutTask>(WORK, &WoodCutTask::treeid, 999);
    MineOreTask mine_record;
    mine_record.oreid = 998;
    MineOreTask* mine = queue_root(world_tile(3, 4), mine_record);

    LogCapture capture;
    Leaf woodcut(NodeKind::WoodCutNode);
    EXPECT_EQ(woodcut.tick(*unit), R::FAILURE);
    EXPECT_EQ(capture.warnings(), std::vector<std::string>{"woodcut failed: missing tree task=2 tree=999 location={5, 5} brimlet=10"});
    EXPECT_EQ(capture.with(LOG_VERBOSE_ONLY),
              (std::vector<std::string>{
                  "woodcut failed context task id=1 type=BuildTask state=1 owner=1 location={1, 2}",
                  "woodcut failed context task id=2 type=WoodCutTask state=2 owner=1 location={5, 5}",
                  "woodcut failed context task id=3 type=MineOreTask state=1 owner=1 location={3, 4}",
              }));

    // The unit takes this task while still holding the woodcut one; the expected text below names
    // task 3, so the new assignment replaces the old.
    ASSERT_TRUE(task_assign(mine, unit)) << cut->id;
    capture.clear();
    Leaf mining(NodeKind::MineOreNode);
    EXPECT_EQ(mining.tick(*unit), R::FAILURE);
    // Compares everything captured, not just warnings, so a context line for any task would fail
    // here.
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"mine failed: missing ore task=3 ore=998 location={3, 4} brimlet=10"});
}

}  // namespace
}  // namespace behaviour_tests
