// Workshops: spawning and its refusals, the craft cycle as a craft task runs it (inputs used up,
// outputs on the first free neighbour tile, the order counted down and removed), the cycle that
// has nowhere to put its outputs, inputs given back by a failed cycle, and the workshop's JSON
// record written and read back.
#include <gtest/gtest.h>

#include "game/block/ore.h"
#include "game/block/tree.h"
#include "game/block/workshop.h"
#include "game/id_counters.h"
#include "game/item/axe.h"
#include "game/item/berry.h"
#include "game/item/iron_ore_item.h"
#include "game/item/item_bed.h"
#include "game/item/item_owner.h"
#include "game/item/log.h"
#include "game/item/pickaxe.h"
#include "tests/game/blocks/block_world.h"

namespace {

using block_tests::BlockWorld;
using block_tests::LogCapture;

// Fixture for the workshop tests. Each test starts with the default recipes loaded and sets up its
// workshops and orders through the helpers, which write the fields directly, so no build step or
// craft task has to run. Amounts in the tests follow from the default recipes: a bed takes 16 logs
// and an axe takes 2.
class Workshops : public BlockWorld {
protected:
    void SetUp() override {
        BlockWorld::SetUp();
        // The recipe list lives outside the fixture and would carry over from one test to the
        // next, so it is emptied before the defaults go in.
        recipe_list.clear();
        RecipeFile defaults = make_default_recipe_file();
        // A failed ASSERT in SetUp keeps the test body from running, so no test works on a
        // half-filled recipe list.
        for (const RecipeDefinition& definition : defaults.recipes) ASSERT_TRUE(add_recipe_definition(definition));
    }

    // A built, idle workshop of the player at the tile.
    Workshop* built_workshop(world_tile tile, player_id owner = 7) {
        // Goes through the real spawn, so the tile must be free and in a resident chunk. The
        // result is a building site, which the next steps turn into a finished workshop.
        BlockSpawnResult spawned = spawn_workshop(owner, tile, WORKSHOP_TYPE::WOODWORK);
        EXPECT_TRUE(spawned.ok);
        Workshop* workshop = get_workshop_globally(spawned.id);
        // The state is a set of bit flags: masking out BUILDING leaves any other flag as it was,
        // where a plain assignment would drop them.
        workshop->state = BLOCK_STATE(u8(workshop->state) & ~u8(BLOCK_STATE::BUILDING));
        workshop->workshopstate = WORKSHOP_STATE::IDLE;
        return workshop;
    }
    // Puts an order straight into the workshop's list and returns its id. Callers hold on to the
    // id rather than a reference, because adding or removing orders can move or destroy the
    // entries.
    static craftorder_id give_order(Workshop& workshop, CRAFT_ORDER_TYPE type, Type kind, s32 amount) {
        CraftOrder order = make_craftorder(type, kind, amount);
        // Starting from INPROGRESS also lets the tests see that the end of a cycle sets the order
        // back to NONE.
        order.state = CRAFT_ORDER_STATE::INPROGRESS;  // a craft task took it
        workshop.orders.push_back(order);
        return order.id;
    }

    // One cycle as the craft task's behaviour runs it; whether it ended with the finish step.
    static bool run_cycle(Workshop& workshop, craftorder_id order_id, Type kind) {
        // The recipe is copied into the workshop, so the cycle works on its own copy. The kind
        // must have a recipe in the list, since the result of the lookup is dereferenced
        // unchecked.
        workshop.active_recipe = *get_recipe(kind);
        workshop.craft_progress = 0;
        workshop.has_active_recipe = true;
        // The check runs before the consumption and short-circuits it: with 15 of 16 logs nothing
        // is taken. Either refusal ends the cycle through the fail step, which frees the order
        // again with its amount unchanged.
        if (!is_recipe_satisfied(&workshop) || !consume_recipe_inputs(&workshop)) {
            workshop.workshopstate = WORKSHOP_STATE::IDLE;
            fail_craft_order_cycle(&workshop, order_id);
            return false;
        }
        // Progress climbs in steps of 0.25, which a float holds exactly, so the loop ends after
        // four steps at exactly 1.0.
        workshop.workshopstate = WORKSHOP_STATE::CRAFTING;
        while (workshop.craft_progress < 1.0f) workshop.craft_progress += 0.25f;
        workshop.workshopstate = WORKSHOP_STATE::IDLE;
        workshop.craft_progress = 1.0f;
        // The output tile is looked for after the inputs have been used up. A workshop that is
        // walled in therefore relies on the fail step below to get its inputs back.
        WorkshopOutputTile drop = find_workshop_output_tile(workshop);
        // The found flag has to be tested first: without a free neighbour the tile reads {0, 0},
        // which is a real tile, and the outputs would land there.
        if (drop.found && create_workshop_outputs(&workshop, drop.tile)) {
            finish_craft_order_cycle(&workshop, order_id);
            return true;
        }
        // Covers both a missing tile and outputs that could not be made. The inputs return to the
        // workshop and the order keeps its amount.
        fail_craft_order_cycle(&workshop, order_id);
        return false;
    }
};

// One good spawn is checked field by field, then a table of refused spawns is run against the same
// world, where that first workshop also serves as the occupied tile.
TEST_F(Workshops, SpawningMakesABuildingSiteOrSaysWhyNot) {
    BlockSpawnResult spawned = spawn_workshop(7, world_tile(5, 5), WORKSHOP_TYPE::WOODWORK);
    ASSERT_TRUE(spawned.ok);
    EXPECT_EQ(spawned.id, 1u);
    Workshop* workshop = get_workshop_from_pos(world_tile(5, 5));
    ASSERT_NE(workshop, nullptr);
    EXPECT_EQ(workshop->id, spawned.id);
    // The two type fields differ: object_type names the general Block, while block_type names the
    // concrete kind.
    EXPECT_EQ(workshop->object_type, type_of<Block>());
    EXPECT_EQ(workshop->block_type, type_of<Workshop>());
    EXPECT_EQ(workshop->owner_id, 7u);
    // A new workshop is a site that still needs 16 logs, and its own workshopstate stays NONE
    // until something sets it, which is why built_workshop changes both states.
    EXPECT_EQ(workshop->state, BLOCK_STATE::BUILDING);
    EXPECT_EQ(workshop->needed_materials[0].material, type_of<Log>());
    EXPECT_EQ(workshop->needed_materials[0].amount, 16);
    EXPECT_EQ(workshop->type, WORKSHOP_TYPE::WOODWORK);
    EXPECT_EQ(workshop->workshopstate, WORKSHOP_STATE::NONE);
    EXPECT_TRUE(workshop->orders.empty());
    EXPECT_FALSE(workshop->has_active_recipe);
    // The tilemap records the chunk that holds each block id. Tile (5, 5) lies in chunk (0, 0),
    // which spans tiles 0 to 31 on both axes.
    EXPECT_EQ(tilemap.block_locations.at(spawned.id), chunk_key(0, 0));

    // This chunk spans tiles 64 to 95 on both axes, so tile (70, 70) of the table below is
    // resident but not finished, and is refused with the same error as a chunk that is not there.
    add_chunk(chunk_key(2, 2), group, ChunkGenerationState::GENERATING_TILES);
    struct Case {
        const char* what;
        world_tile tile;
        WORKSHOP_TYPE type;
        BlockSpawnError error;
        u64 counter_after;  // from 2
    };
    // The last column shows when an id is spent. The first three refusals come before an id is
    // taken and leave the counter at 2; an occupied tile is noticed after that, so the id 2 is
    // lost and the counter reads 3.
    const Case cases[] = {
        {"a chunk that is not resident", world_tile(900, 900), WORKSHOP_TYPE::WOODWORK, BlockSpawnError::MISSING_CHUNK, 2},
        {"a chunk still generating", world_tile(70, 70), WORKSHOP_TYPE::WOODWORK, BlockSpawnError::MISSING_CHUNK, 2},
        {"a type outside the enum", world_tile(6, 6), WORKSHOP_TYPE(7), BlockSpawnError::INVALID_BLOCK_TYPE, 2},
        {"an occupied tile", world_tile(5, 5), WORKSHOP_TYPE::WOODWORK, BlockSpawnError::POSITION_OCCUPIED, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset for every case, so that the id spent by one refusal does not shift the expectation
        // of the next.
        next_block_id.store(2);
        BlockSpawnResult result = spawn_workshop(7, c.tile, c.type);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(next_block_id.load(), c.counter_after);
        // The block from the first spawn is still the only one in the chunk: a refused spawn
        // leaves nothing behind, even when it has used an id.
        EXPECT_EQ(c00->blocks.count, 1);
    }
    // A workshop of no type yet is still a known type.
    EXPECT_TRUE(spawn_workshop(7, world_tile(6, 6), WORKSHOP_TYPE::NONE).ok);
}

// Follows an order for two beds through a good cycle, a cycle that is short of logs and a final
// cycle. Stock is topped up in between so that each cycle starts from a known amount.
TEST_F(Workshops, ACraftOrderRunsItsCyclesUntilItIsUsedUp) {
    Workshop* workshop = built_workshop(world_tile(10, 10));
    craftorder_id order = give_order(*workshop, CRAFT_ORDER_TYPE::MANY, type_of<ItemBed>(), 2);
    // The logs arrive in two lots, 10 and 6, which together make exactly the 16 that one bed
    // needs. The berries are no input of the recipe and must still be there afterwards.
    stock(*workshop, type_of<Log>(), 10);
    stock(*workshop, type_of<Log>(), 6);
    stock(*workshop, type_of<Berry>(), 3);

    ASSERT_TRUE(run_cycle(*workshop, order, type_of<ItemBed>()));
    EXPECT_EQ(stock_of(*workshop, type_of<Log>()), 0);
    EXPECT_EQ(stock_of(*workshop, type_of<Berry>()), 3);
    // (11, 10) is the neighbour at x+1, the first one tried for outputs. The bed lies there as a
    // world stack that carries the workshop's owner.
    std::vector<ItemStack> beds = world_stacks_at(world_tile(11, 10));
    ASSERT_EQ(beds.size(), 1u);
    EXPECT_EQ(beds[0].item_type, type_of<ItemBed>());
    EXPECT_EQ(beds[0].count, 1);
    EXPECT_EQ(beds[0].owner_id, 7u);
    ASSERT_EQ(workshop->orders.size(), 1u);
    // The finish step counts the order down from 2 to 1, sets it back to NONE so that it can be
    // taken again, and marks both the order and the workshop dirty.
    EXPECT_EQ(workshop->orders[0].amount, 1);
    EXPECT_EQ(workshop->orders[0].state, CRAFT_ORDER_STATE::NONE);
    EXPECT_TRUE(workshop->orders[0].dirty);
    EXPECT_FALSE(workshop->has_active_recipe);
    EXPECT_EQ(workshop->craft_progress, 0.0f);
    EXPECT_EQ(workshop->workshopstate, WORKSHOP_STATE::IDLE);
    EXPECT_TRUE(workshop->dirty);

    // 15 logs are one short: nothing is used up and the order waits with its amount.
    stock(*workshop, type_of<Log>(), 15);
    // The finished cycle left the order at NONE, so it is taken again by hand before the next one.
    workshop->orders[0].state = CRAFT_ORDER_STATE::INPROGRESS;
    EXPECT_FALSE(run_cycle(*workshop, order, type_of<ItemBed>()));
    EXPECT_EQ(stock_of(*workshop, type_of<Log>()), 15);
    EXPECT_EQ(workshop->orders[0].amount, 1);
    EXPECT_EQ(workshop->orders[0].state, CRAFT_ORDER_STATE::NONE);

    // The last cycle of the order removes it; the second bed joins the first on its tile.
    stock(*workshop, type_of<Log>(), 1);
    ASSERT_TRUE(run_cycle(*workshop, order, type_of<ItemBed>()));
    EXPECT_TRUE(workshop->orders.empty());
    beds = world_stacks_at(world_tile(11, 10));
    ASSERT_EQ(beds.size(), 1u);
    EXPECT_EQ(beds[0].count, 2);
    EXPECT_EQ(stock_of(*workshop, type_of<Log>()), 0);

    // Steps on an order that is gone, or without a workshop, change nothing.
    finish_craft_order_cycle(workshop, order);
    fail_craft_order_cycle(workshop, order);
    finish_craft_order_cycle(nullptr, order);
    fail_craft_order_cycle(nullptr, order);
    EXPECT_FALSE(is_recipe_satisfied(nullptr));
    EXPECT_FALSE(consume_recipe_inputs(nullptr));
}

// Runs one order of each type side by side. INFINITE survives its cycles with an amount of 0, NONE
// is gone after a single cycle, and MANY drops from 3 to 2.
TEST_F(Workshops, OrderTypesDecideWhatACycleLeavesOfThem) {
    Workshop* workshop = built_workshop(world_tile(10, 10));
    craftorder_id forever = give_order(*workshop, CRAFT_ORDER_TYPE::INFINITE, type_of<Axe>(), 0);
    craftorder_id once = give_order(*workshop, CRAFT_ORDER_TYPE::NONE, type_of<Axe>(), 0);
    craftorder_id three = give_order(*workshop, CRAFT_ORDER_TYPE::MANY, type_of<Axe>(), 3);
    // Four cycles of 2 logs each use up exactly these 8: two for the endless order and one for
    // each of the others.
    stock(*workshop, type_of<Log>(), 8);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(run_cycle(*workshop, forever, type_of<Axe>()));
    ASSERT_TRUE(run_cycle(*workshop, once, type_of<Axe>()));
    ASSERT_TRUE(run_cycle(*workshop, three, type_of<Axe>()));
    ASSERT_EQ(workshop->orders.size(), 2u);
    EXPECT_NE(get_craft_order(workshop, forever), nullptr);
    EXPECT_EQ(get_craft_order(workshop, once), nullptr);
    ASSERT_NE(get_craft_order(workshop, three), nullptr);
    EXPECT_EQ(get_craft_order(workshop, three)->amount, 2);
    EXPECT_EQ(world_stacks_at(world_tile(11, 10))[0].count, 4);
    EXPECT_EQ(stock_of(*workshop, type_of<Log>()), 0);
}

// Blocks the neighbours step by step to show the search order x+1, x-1, y+1, y-1, then runs a
// cycle with all four blocked and another with one opened again.
TEST_F(Workshops, OutputsGoToTheFirstFreeNeighbourAndNowhereMeansNothingIsUsedUp) {
    Workshop* workshop = built_workshop(world_tile(10, 10));
    craftorder_id order = give_order(*workshop, CRAFT_ORDER_TYPE::MANY, type_of<Axe>(), 5);
    stock(*workshop, type_of<Log>(), 2);

    // x+1 and x-1 are water: y+1 is next; the chunk edge counts too (no chunk beyond it).
    set_tile(world_tile(11, 10), TILE_TYPE::WATER);
    set_tile(world_tile(9, 10), TILE_TYPE::WATER);
    EXPECT_EQ(find_workshop_output_tile(*workshop).tile, world_tile(10, 11));
    // Tile (31, 0) is a corner of chunk (0, 0), so two of its neighbours fall into other chunks.
    // With the two inner ones turned to water nothing is left.
    Workshop* corner = built_workshop(world_tile(31, 0));
    set_tile(world_tile(30, 0), TILE_TYPE::WATER);
    set_tile(world_tile(31, 1), TILE_TYPE::WATER);
    EXPECT_FALSE(find_workshop_output_tile(*corner).found);  // (32, 0) and (31, -1) are not resident

    set_tile(world_tile(10, 11), TILE_TYPE::WATER);
    set_tile(world_tile(10, 9), TILE_TYPE::WATER);
    WorkshopOutputTile none = find_workshop_output_tile(*workshop);
    EXPECT_FALSE(none.found);
    EXPECT_EQ(none.tile, world_tile(0, 0));

    // The capture starts after the direct searches above, so the comparison below covers just what
    // the cycle logs.
    LogCapture log;
    // Here the recipe is satisfied and the 2 logs are really consumed before the search fails; the
    // unchanged stock shows that they were given back.
    EXPECT_FALSE(run_cycle(*workshop, order, type_of<Axe>()));
    EXPECT_EQ(stock_of(*workshop, type_of<Log>()), 2);
    EXPECT_EQ(workshop->orders[0].amount, 5);
    EXPECT_EQ(workshop->orders[0].state, CRAFT_ORDER_STATE::NONE);
    EXPECT_FALSE(workshop->has_active_recipe);
    EXPECT_EQ(log.warnings(),
              std::vector<std::string>{"workshop.inputs kept: no free output tile workshop=1 pos={10, 10}"});

    // Opens y-1, the last tile in the search order. The same 2 logs that came back now pay for the
    // axe.
    set_tile(world_tile(10, 9), TILE_TYPE::GRASS);
    ASSERT_TRUE(run_cycle(*workshop, order, type_of<Axe>()));
    EXPECT_EQ(world_stacks_at(world_tile(10, 9)).size(), 1u);
}

// Drives the steps of a cycle by hand instead of through run_cycle, so that it can stop between
// them. What was used up stays on record from the consumption until the outputs are made or the
// fail step returns it.
TEST_F(Workshops, AFailedCycleGivesBackWhatItUsedUp) {
    Workshop* workshop = built_workshop(world_tile(10, 10));
    craftorder_id order = give_order(*workshop, CRAFT_ORDER_TYPE::MANY, type_of<ItemBed>(), 1);
    stock(*workshop, type_of<Log>(), 20);
    workshop->active_recipe = *get_recipe(type_of<ItemBed>());
    workshop->has_active_recipe = true;
    ASSERT_TRUE(consume_recipe_inputs(workshop));
    EXPECT_EQ(stock_of(*workshop, type_of<Log>()), 4);

    // The outputs cannot be made: the drop tile belongs to no chunk group.
    add_chunk(chunk_key(5, 5), nullptr);
    LogCapture log;
    // Chunk (5, 5) starts at tile 5 * 32 = 160, so this drop tile is resident and the refusal
    // comes from the absent group, not from an absent chunk.
    EXPECT_FALSE(create_workshop_outputs(workshop, world_tile(160, 160)));
    EXPECT_EQ(log.warnings(), std::vector<std::string>{
                                  "workshop.outputs failed: missing chunk group workshop=1 drop_pos={160, 160}"});
    // The 16 logs of the bed go back on top of the 4 that were left, which makes 20 again.
    fail_craft_order_cycle(workshop, order);
    EXPECT_EQ(stock_of(*workshop, type_of<Log>()), 20);
    EXPECT_FALSE(workshop->has_active_recipe);
    EXPECT_EQ(workshop->orders[0].amount, 1);
    EXPECT_EQ(workshop->orders[0].state, CRAFT_ORDER_STATE::NONE);

    // A task that fails after a cycle started gives the inputs back once, even when its order
    // went meanwhile.
    workshop->active_recipe = *get_recipe(type_of<ItemBed>());
    workshop->has_active_recipe = true;
    ASSERT_TRUE(consume_recipe_inputs(workshop));
    ASSERT_TRUE(remove_craft_order(workshop, order));
    fail_craft_order_cycle(workshop, order);
    // The second call must find nothing left to return; giving the inputs back twice would leave
    // 36 logs instead of 20.
    fail_craft_order_cycle(workshop, order);
    EXPECT_EQ(stock_of(*workshop, type_of<Log>()), 20);

    // A cycle that made its outputs keeps nothing to give back.
    craftorder_id next = give_order(*workshop, CRAFT_ORDER_TYPE::MANY, type_of<ItemBed>(), 1);
    workshop->active_recipe = *get_recipe(type_of<ItemBed>());
    workshop->has_active_recipe = true;
    ASSERT_TRUE(consume_recipe_inputs(workshop));
    ASSERT_TRUE(create_workshop_outputs(workshop, world_tile(11, 10)));
    // The bed exists by now, so returning its logs as well would create 16 logs from nothing. The
    // stock has to stay at 20 - 16 = 4.
    fail_craft_order_cycle(workshop, next);
    EXPECT_EQ(stock_of(*workshop, type_of<Log>()), 4);
    EXPECT_EQ(world_stacks_at(world_tile(11, 10))[0].count, 1);
}

// Output rows are judged one by one: a bad row is logged and skipped, and the rows after it are
// still made.
TEST_F(Workshops, OutputRowsThatCannotBeMadeAreSkipped) {
    Workshop* workshop = built_workshop(world_tile(10, 10));
    LogCapture log;
    EXPECT_FALSE(create_workshop_outputs(workshop, world_tile(11, 10)));  // no active recipe
    // A null workshop takes the same path as one without a recipe and appears in the log as
    // workshop 0.
    EXPECT_FALSE(create_workshop_outputs(nullptr, world_tile(11, 10)));
    // The recipe is filled in by hand, with two rows that cannot be made in front of a good one.
    // No inputs are consumed, since making the outputs does not ask for that.
    workshop->has_active_recipe = true;
    workshop->active_recipe.output_count = 3;
    workshop->active_recipe.outputs[0] = {type_of<Empty>(), 2};
    workshop->active_recipe.outputs[1] = {type_of<Berry>(), 0};
    workshop->active_recipe.outputs[2] = {type_of<Berry>(), 6};
    // Still a success, because skipped rows do not count as a failure.
    EXPECT_TRUE(create_workshop_outputs(workshop, world_tile(11, 10)));
    // The extra parentheses keep the commas inside the braces from being read as further macro
    // arguments.
    EXPECT_EQ(log.warnings(), (std::vector<std::string>{
                                  "workshop.outputs failed: no active recipe workshop=1",
                                  "workshop.outputs failed: no active recipe workshop=0",
                                  "workshop.outputs skipped invalid row workshop=1 row=0 item=Empty amount=2",
                                  "workshop.outputs skipped invalid row workshop=1 row=1 item=Berry amount=0",
                              }));
    std::vector<ItemStack> berries = world_stacks_at(world_tile(11, 10));
    ASSERT_EQ(berries.size(), 1u);
    EXPECT_EQ(berries[0].count, 6);
}

// Writes a workshop that never entered the world, compares the text exactly, reads it into a
// second one and writes that again. The workshop's own id is not part of this record.
TEST_F(Workshops, TheJsonRecordIsWrittenAndReadBack) {
    Workshop source;
    source.id = 3;
    source.type = WORKSHOP_TYPE::WOODWORK;
    source.workshopstate = WORKSHOP_STATE::CRAFTING;
    source.has_active_recipe = true;
    source.active_recipe = *get_recipe(type_of<ItemBed>());
    source.craft_progress = 0.5f;
    CraftOrder beds = make_craftorder(CRAFT_ORDER_TYPE::MANY, type_of<ItemBed>(), 3);
    // Fixed ids make the text predictable and give the id counter something to be raised past
    // later on.
    beds.id = 41;
    beds.state = CRAFT_ORDER_STATE::INPROGRESS;
    CraftOrder axes = make_craftorder(CRAFT_ORDER_TYPE::INFINITE, type_of<Axe>(), 0);
    axes.id = 42;
    // An order without an item type is left out when writing: the text below holds orders 41 and
    // 42 and nothing of this one.
    CraftOrder unset = make_craftorder(CRAFT_ORDER_TYPE::NONE, Type{}, 1);
    source.orders = {beds, axes, unset};

    std::string text = workshop_specialization_to_json(source);
    EXPECT_EQ(text,
              "{\n\t\"type\": \"WOODWORK\",\n\t\"workshopstate\": \"CRAFTING\",\n\t\"orders\": [\n"
              "\t\t{\n\t\t\t\"id\": 41,\n\t\t\t\"state\": \"INPROGRESS\",\n\t\t\t\"order_type\": \"MANY\",\n"
              "\t\t\t\"item_type\": \"ItemBed\",\n\t\t\t\"amount\": 3\n\t\t},\n"
              "\t\t{\n\t\t\t\"id\": 42,\n\t\t\t\"state\": \"NONE\",\n\t\t\t\"order_type\": \"INFINITE\",\n"
              "\t\t\t\"item_type\": \"Axe\",\n\t\t\t\"amount\": 0\n\t\t}\n\t],\n"
              "\t\"active_recipe\": \"ItemBed\",\n\t\"has_active_recipe\": true,\n\t\"craft_progress\": 0.5\n}");

    // Set below the stored ids, so that the check further down shows the reader moving the
    // counter.
    next_craftorder_id.store(1);
    Workshop copy;
    copy.orders.push_back(make_craftorder(CRAFT_ORDER_TYPE::NONE, type_of<Log>(), 1));  // replaced
    ASSERT_TRUE(workshop_apply_specialization_from_json(&copy, text));
    EXPECT_EQ(copy.type, WORKSHOP_TYPE::WOODWORK);
    EXPECT_EQ(copy.workshopstate, WORKSHOP_STATE::CRAFTING);
    EXPECT_TRUE(copy.has_active_recipe);
    EXPECT_EQ(copy.craft_progress, 0.5f);
    // The record holds just the name ItemBed; the inputs and their amounts come from looking the
    // recipe up again in the current list.
    EXPECT_EQ(copy.active_recipe.primary_output, type_of<ItemBed>());
    EXPECT_EQ(copy.active_recipe.inputs[0].amount, 16);
    ASSERT_EQ(copy.orders.size(), 2u);
    EXPECT_EQ(copy.orders[0].id, 41u);
    EXPECT_EQ(copy.orders[0].state, CRAFT_ORDER_STATE::INPROGRESS);
    EXPECT_EQ(copy.orders[0].type, CRAFT_ORDER_TYPE::MANY);
    EXPECT_EQ(copy.orders[0].item_type, type_of<ItemBed>());
    EXPECT_EQ(copy.orders[0].amount, 3);
    EXPECT_EQ(copy.orders[0].object_type, type_of<CraftOrder>());
    EXPECT_FALSE(copy.orders[0].dirty);
    EXPECT_EQ(copy.orders[1].id, 42u);
    EXPECT_EQ(copy.orders[1].type, CRAFT_ORDER_TYPE::INFINITE);
    EXPECT_EQ(copy.orders[1].item_type, type_of<Axe>());
    // The highest stored id is 42, so the counter moves on to 43 and a new order cannot share an
    // id with one that was read.
    EXPECT_EQ(next_craftorder_id.load(), 43u);
    EXPECT_EQ(workshop_specialization_to_json(copy), text);
}

// Sword names no known item, so order 5 is dropped and order 6 stays. No recipe is found for
// Pickaxe, which leaves an empty recipe while has_active_recipe keeps its stored value.
TEST_F(Workshops, StoredRecordsThatNoLongerResolveLoseOnlyWhatIsGone) {
    const char* text = R"({"type": "WOODWORK", "workshopstate": "IDLE",
        "orders": [{"id": 5, "state": "NONE", "order_type": "MANY", "item_type": "Sword", "amount": 2},
                   {"id": 6, "state": "NONE", "order_type": "NONE", "item_type": "Axe", "amount": 1}],
        "active_recipe": "Pickaxe", "has_active_recipe": true, "craft_progress": 0.25})";
    Workshop* workshop = built_workshop(world_tile(10, 10));
    ASSERT_TRUE(workshop_apply_specialization_from_json(workshop, text));
    ASSERT_EQ(workshop->orders.size(), 1u);
    EXPECT_EQ(workshop->orders[0].id, 6u);
    EXPECT_TRUE(workshop->has_active_recipe);
    EXPECT_EQ(workshop->active_recipe.output_count, 0);
    // The empty recipe makes nothing, successfully.
    EXPECT_TRUE(create_workshop_outputs(workshop, world_tile(11, 10)));
    EXPECT_TRUE(world_stacks_at(world_tile(11, 10)).empty());

    // An empty text or no workshop change nothing; a text that does not parse fails.
    EXPECT_TRUE(workshop_apply_specialization_from_json(workshop, ""));
    EXPECT_TRUE(workshop_apply_specialization_from_json(nullptr, text));
    LogCapture log;
    EXPECT_FALSE(workshop_apply_specialization_from_json(workshop, "{\"type\": \"WOOD"));
    // This text is well-formed JSON, but the type name is unknown, which fails the read just like
    // the cut-off text above. The values from the earlier read remain.
    EXPECT_FALSE(workshop_apply_specialization_from_json(workshop, R"({"type": "SMITHY"})"));
    EXPECT_EQ(workshop->type, WORKSHOP_TYPE::WOODWORK);
    EXPECT_EQ(workshop->craft_progress, 0.25f);
    EXPECT_EQ(workshop->orders.size(), 1u);
}

// The whole road: felled trees leave logs, the logs are carried into the workshop, and the
// workshop turns them into beds next to itself while mined ore lies untouched.
TEST_F(Workshops, FelledTreesBecomeBedsInAWorkshop) {
    Workshop* workshop = built_workshop(world_tile(10, 10));
    craftorder_id order = give_order(*workshop, CRAFT_ORDER_TYPE::MANY, type_of<ItemBed>(), 2);
    // Each tree holds 16 material and leaves that many logs, so the two together give 32, exactly
    // enough for the two beds ordered.
    for (s64 x : {3, 5}) {
        Tree tree;
        // The blocks go straight into the chunk's storage without a spawn call, so their ids are
        // picked by hand, clear of the one the workshop got.
        tree.id = 100 + x;
        tree.pos = world_tile(x, 3);
        tree.material = 16;
        block_storage_add(c00->blocks, tree);
    }
    IronOre ore;
    ore.id = 200;
    ore.pos = world_tile(7, 3);
    block_storage_add(c00->blocks, ore);

    update_chunk_blocks(*c00, 1.0f / 240.0f);  // all still standing
    EXPECT_TRUE(world_stacks_at(world_tile(3, 3)).empty());
    // Setting health to 0 drops nothing by itself; the next update of the chunk removes the blocks
    // and leaves their items on the tiles.
    c00->blocks._tree.for_each([](Tree& tree) { tree.health = 0; });
    c00->blocks._ironore.for_each([](IronOre& deposit) { deposit.health = 0; });
    update_chunk_blocks(*c00, 1.0f / 240.0f);

    for (s64 x : {3, 5}) {
        std::vector<ItemStack> logs = world_stacks_at(world_tile(x, 3));
        ASSERT_EQ(logs.size(), 1u);
        // Changes the owner of the stack from the world to the workshop and places it on the
        // workshop's tile. Without this the logs would not count as its stock.
        ASSERT_TRUE(move_item_between_owners(logs[0].id, make_workshop_owner(workshop->id),
                                             item_move_to_tile(workshop->pos)));
    }
    EXPECT_EQ(stock_of(*workshop, type_of<Log>()), 32);
    ASSERT_TRUE(run_cycle(*workshop, order, type_of<ItemBed>()));
    ASSERT_TRUE(run_cycle(*workshop, order, type_of<ItemBed>()));
    EXPECT_EQ(stock_of(*workshop, type_of<Log>()), 0);
    EXPECT_TRUE(workshop->orders.empty());
    std::vector<ItemStack> beds = world_stacks_at(world_tile(11, 10));
    ASSERT_EQ(beds.size(), 1u);
    EXPECT_EQ(beds[0].item_type, type_of<ItemBed>());
    EXPECT_EQ(beds[0].count, 2);
    EXPECT_EQ(world_stacks_at(world_tile(7, 3))[0].item_type, type_of<IronOreItem>());
}

}  // namespace
