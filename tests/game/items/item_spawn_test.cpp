// Item kinds and spawning: the stack-id counter, the spawn family with its owners and counts,
// the merge of a spawn into a lying stack, and the spawn errors.
#include "tests/game/items/item_world.h"

#include "game/block/workshop.h"
#include "game/id_counters.h"
#include "game/item/axe.h"
#include "game/item/berry.h"
#include "game/item/gold.h"
#include "game/item/iron_ore_item.h"
#include "game/item/item_bed.h"
#include "game/item/item_pool.h"
#include "game/item/item_spawn.h"
#include "game/item/item_wheat.h"
#include "game/item/log.h"
#include "game/item/pickaxe.h"
#include "game/item/raw_meat.h"

namespace item_tests {
namespace {

using ItemSpawning = ItemWorld;

TEST_F(ItemSpawning, TheCounterGivesNewIdsAndRisesPastGivenOnes) {
    // The cases below expect exact ids, so the counter is set to a known value before the first
    // stack is made.
    next_item_id.store(5);
    struct Case {
        u64 given;
        u64 id;
        u64 counter_after;
    };
    // All rows draw on the same counter, so their order matters. A given 0 asks for a new id: it
    // takes 5 and leaves 6. The given 9 is kept and lifts the counter to 10. The given 3 is kept
    // too, but lies below 10 and moves nothing, so the last 0 takes 10 and leaves 11.
    const Case cases[] = {{0, 5, 6}, {9, 9, 10}, {3, 3, 10}, {0, 10, 11}};
    for (const Case& c : cases) {
        ItemStack stack = create_item_stack(type_of<Log>(), 2, c.given, 4);
        EXPECT_EQ(stack.id, c.id);
        EXPECT_EQ(next_item_id.load(), c.counter_after);
        EXPECT_EQ(stack.object_type, type_of<ItemStack>());
        EXPECT_EQ(stack.item_type, type_of<Log>());
        EXPECT_EQ(stack.count, 2);
        EXPECT_EQ(stack.owner_id, 4u);
        EXPECT_EQ(stack.state, ITEM_STATE::NONE);
        EXPECT_FALSE(stack.dirty || stack.db_dirty || stack.db_saved);
    }
    // A new stack lies nowhere.
    ItemStack detached = create_item_stack(type_of<Gold>(), 1, 0, 0);
    // An id has been handed out, yet lookup finds nothing: creating a stack only returns a value,
    // and the locator table lists a stack once it is in a pool.
    EXPECT_EQ(get_item_raw(detached.id), nullptr);
    EXPECT_TRUE(tilemap.item_locators.empty());
}

TEST_F(ItemSpawning, EachKindSpawnsWithItsOwnerAndCount) {
    const world_tile tile(12, 13);
    struct Case {
        const char* what;
        ItemSpawnResult result;
        Type kind;
        s64 count;
        player_id owner;
    };
    // The spawns run while this table is filled, so the loop sees a world that already holds all
    // ten stacks. The nine on the shared tile differ in kind and therefore do not merge; the
    // second log lies on a tile of its own and keeps its count of 6.
    const Case cases[] = {
        {"log", spawn_log(tile, 3), type_of<Log>(), 3, 0},
        {"iron ore", spawn_iron_ore_item(tile, 2), type_of<IronOreItem>(), 2, 0},
        {"bed", spawn_itembed(tile, 1), type_of<ItemBed>(), 1, 0},
        {"berry", spawn_berry(tile, 4, 7), type_of<Berry>(), 4, 7},
        {"wheat", spawn_itemwheat(tile, 5, 7), type_of<ItemWheat>(), 5, 7},
        {"meat", spawn_raw_meat(tile, 3, 8), type_of<RawMeat>(), 3, 8},
        {"axe", spawn_axe(7, tile), type_of<Axe>(), 1, 7},
        {"pickaxe", spawn_pickaxe(8, tile), type_of<Pickaxe>(), 1, 8},
        {"gold", spawn_gold(9, tile, 100), type_of<Gold>(), 100, 9},
        {"template", spawn_item<Log>(world_tile(-5, -5), 6, 2), type_of<Log>(), 6, 2},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.result.ok) << c.what;
        EXPECT_EQ(c.result.error, ItemSpawnError::NONE) << c.what;
        const ItemStack* stack = get_item(c.result.id);
        ASSERT_NE(stack, nullptr) << c.what;
        EXPECT_EQ(stack->item_type, c.kind) << c.what;
        EXPECT_EQ(stack->count, c.count) << c.what;
        EXPECT_EQ(stack->owner_id, c.owner) << c.what;
        // The player in owner_id is separate from the item owner, which is the chunk group whose
        // slots hold the stack. Tiles (12, 13) and (-5, -5) lie in two chunks of g1, so one
        // expected owner fits every row.
        EXPECT_EQ(get_item_owner(c.result.id).owner, make_chunk_group_owner(g1->id)) << c.what;
    }
    EXPECT_EQ(get_item_pos(cases[0].result.id).pos, tile);
    // Index 9 is the template row, so a row inserted above it shifts this check.
    EXPECT_EQ(get_item_pos(cases[9].result.id).pos, world_tile(-5, -5));
    expect_consistent();
}

TEST_F(ItemSpawning, ASpawnOntoALyingStackGrowsIt) {
    ItemSpawnResult first = spawn_log(world_tile(40, 2), 3);
    ASSERT_TRUE(first.ok);
    // Tile x 40 falls in the chunk covering 32 to 63, which belongs to g2.
    EXPECT_EQ(get_item_locator(first.id).locator.pool_id, g2->id);
    // Read after the first spawn, so the difference measured below comes from the second one
    // alone.
    u64 counter = next_item_id.load();
    ItemSpawnResult second = spawn_log(world_tile(40, 2), 4);
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(get_item(first.id)->count, 7);
    EXPECT_TRUE(get_item(first.id)->dirty);
    EXPECT_EQ(next_item_id.load(), counter + 1);  // the merged stack's id is spent
    EXPECT_EQ(g2->item_pool.stacks.size(), 1u);

    // A player's wheat on the same tile is not the world's logs.
    ItemSpawnResult wheat = spawn_itemwheat(world_tile(40, 2), 1, 3);
    EXPECT_NE(wheat.id, first.id);
    expect_consistent();
}

TEST_F(ItemSpawning, SpawnErrors) {
    u64 counter = next_item_id.load();
    // No resident chunk, and a resident chunk without a group.
    init_chunk(chunk_key(5, 5));
    // Tile 5 * 32 = 160 is the first tile of chunk (5, 5), which exists without a group; no chunk
    // was added around (1000, 1000). Both must give the same error.
    for (world_tile tile : {world_tile(1000, 1000), world_tile(5 * 32, 5 * 32)}) {
        ItemSpawnResult result = spawn_log(tile, 1);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.id, 0u);
        EXPECT_EQ(result.error, ItemSpawnError::MISSING_CHUNK_GROUP);
        EXPECT_EQ(spawn_axe(1, tile).error, ItemSpawnError::MISSING_CHUNK_GROUP);
    }
    // Tile (1, 1) lies in a chunk of g1, so only the kind can be the reason for refusal here.
    for (Type kind : {Type{}, type_of<Empty>(), type_of<Workshop>(), type_of<ItemStack>()})
        EXPECT_EQ(spawn_item_of_kind(kind, world_tile(1, 1), 1, 0).error, ItemSpawnError::INVALID_ITEM_TYPE);
    // Unlike a merge, which spends an id, a refused spawn must fail before it draws one from the
    // counter.
    EXPECT_EQ(next_item_id.load(), counter);  // no id was taken
    EXPECT_TRUE(tilemap.item_locators.empty());
}

}  // namespace
}  // namespace item_tests
