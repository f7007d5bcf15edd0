// Item owners and moves: world stacks merge only with a live stack of the same kind and the same
// owning player on the same tile; moves keep or change the tile as they say, within a pool or
// into another group's pool; transfers, drops, removals, splits and the chunk-group migrations
// keep both views of every stack consistent.
#include "tests/game/items/item_world.h"

#include "game/entity/brimlet.h"
#include "game/item/axe.h"
#include "game/item/berry.h"
#include "game/item/item_owner.h"
#include "game/item/item_pool.h"
#include "game/item/item_query.h"
#include "game/item/item_spawn.h"
#include "game/item/log.h"
#include "game/stockpile.h"

namespace item_tests {
namespace {

using ItemOwners = ItemWorld;

TEST_F(ItemOwners, WorldStacksMergeOnlyWithALiveStackOfTheSameKindAndOwner) {
    ItemOwner world = make_chunk_group_owner(g1->id);
    const world_tile tile(3, 3);
    item_id lying = put(world, type_of<Log>(), 5, tile, 7);
    get_item(lying)->dirty = false;

    // Same kind, same player, same tile: the count joins the lying stack.
    ItemSpawnResult merged = attach_item_to_group(g1, create_item_stack(type_of<Log>(), 2, 0, 7), tile, false);
    ASSERT_TRUE(merged.ok);
    EXPECT_EQ(merged.id, lying);
    EXPECT_EQ(get_item(lying)->count, 7);
    EXPECT_TRUE(get_item(lying)->dirty);
    EXPECT_EQ(g1->item_pool.stacks.size(), 1u);

    // A RESERVED stack still absorbs.
    get_item(lying)->state |= ITEM_STATE::RESERVED;
    EXPECT_EQ(put(world, type_of<Log>(), 1, tile, 7), lying);
    EXPECT_EQ(get_item(lying)->count, 8);

    // Another player's items, another kind or another tile make stacks of their own.
    item_id other_player = put(world, type_of<Log>(), 1, tile, 8);
    item_id world_owned = put(world, type_of<Log>(), 1, tile, 0);
    item_id other_kind = put(world, type_of<Berry>(), 1, tile, 7);
    item_id other_tile = put(world, type_of<Log>(), 1, world_tile(3, 4), 7);
    for (item_id id : {other_player, world_owned, other_kind, other_tile}) EXPECT_NE(id, lying);
    EXPECT_EQ(get_item(lying)->count, 8);
    EXPECT_EQ(get_item(other_player)->owner_id, 8u);
    EXPECT_EQ(g1->item_pool.stacks.size(), 5u);

    // A DESTROYED stack never absorbs.
    get_item(lying)->state |= ITEM_STATE::DESTROYED;
    item_id fresh = put(world, type_of<Log>(), 3, tile, 7);
    EXPECT_NE(fresh, lying);
    EXPECT_EQ(get_item(fresh)->count, 3);
    expect_consistent();
}

TEST_F(ItemOwners, OtherOwnersNeverMerge) {
    add_workshop(c00, 50, world_tile(6, 6));
    add_stockpile(4, world_tile(8, 8), world_tile(10, 9));
    ItemOwner workshop = make_workshop_owner(50);
    item_id a = put(workshop, type_of<Log>(), 2, world_tile(6, 6));
    item_id b = put(workshop, type_of<Log>(), 2, world_tile(6, 6));
    EXPECT_NE(a, b);
    EXPECT_EQ(resolve_item_slot_storage(workshop)->slots.size(), 2u);
    EXPECT_EQ(sum_items_of_type_in_storage(resolve_item_slot_storage(workshop), type_of<Log>()), 4);
    item_id c = put(make_stockpile_owner(4), type_of<Log>(), 1, world_tile(8, 8));
    item_id d = put(make_stockpile_owner(4), type_of<Log>(), 1, world_tile(9, 8));
    EXPECT_NE(c, d);
    expect_consistent();
}

TEST_F(ItemOwners, AttachErrors) {
    ItemStack no_id = create_item_stack(type_of<Log>(), 1, 0, 0);
    no_id.id = 0;
    EXPECT_EQ(attach_item_to_owner(make_chunk_group_owner(g1->id), no_id, world_tile(1, 1), false).error,
              ItemSpawnError::INVALID_ID);
    EXPECT_EQ(attach_item_to_group(nullptr, create_item_stack(type_of<Log>(), 1, 0, 0), world_tile(1, 1), false).error,
              ItemSpawnError::MISSING_CHUNK_GROUP);
    struct Case {
        const char* what;
        ItemOwner owner;
    };
    const Case cases[] = {
        {"missing carrier", make_entity_owner(404)},
        {"missing workshop", make_workshop_owner(404)},
        {"missing stockpile", make_stockpile_owner(404)},
        {"missing exchange", make_exchange_owner(404)},
        {"inactive group", make_chunk_group_owner(6)},
        {"no owner", ItemOwner{}},
    };
    for (const Case& c : cases) {
        ItemSpawnResult result =
            attach_item_to_owner(c.owner, create_item_stack(type_of<Log>(), 1, 0, 0), world_tile(1, 1), false);
        EXPECT_FALSE(result.ok) << c.what;
        EXPECT_EQ(result.id, 0u) << c.what;
        EXPECT_EQ(result.error, ItemSpawnError::STORAGE_INSERT_FAILED) << c.what;
    }
    EXPECT_TRUE(tilemap.item_locators.empty());
}

TEST_F(ItemOwners, MovesSayWhetherTheyKeepTheTile) {
    ItemOwner world = make_chunk_group_owner(g1->id);
    add_carrier(*g1, 10, world_tile(5, 5));
    ItemOwner carrier = make_entity_owner(10);
    item_id id = put(world, type_of<Log>(), 1, world_tile(2, 2));

    // Same owner, another tile: only the slot's tile changes.
    ASSERT_TRUE(move_item_between_owners(id, world, item_move_to_tile(world_tile(2, 3))));
    EXPECT_EQ(get_item_pos(id).pos, world_tile(2, 3));
    EXPECT_EQ(world_slots(g1).slots.size(), 1u);
    // Same owner, keeping the tile: nothing changes.
    ASSERT_TRUE(move_item_between_owners(id, world, item_move_keep_tile()));
    EXPECT_EQ(get_item_pos(id).pos, world_tile(2, 3));
    // (0, 0) is a tile like any other.
    ASSERT_TRUE(move_item_between_owners(id, world, item_move_to_tile(world_tile(0, 0))));
    EXPECT_EQ(get_item_pos(id).pos, world_tile(0, 0));

    // Another owner, keeping the tile.
    world_slots(g1).slots[0].index = 9;
    get_item(id)->state |= ITEM_STATE::RESERVED;
    ASSERT_TRUE(move_item_between_owners(id, carrier, item_move_keep_tile()));
    EXPECT_EQ(get_item_owner(id).owner, carrier);
    EXPECT_EQ(get_item_pos(id).pos, world_tile(0, 0));
    EXPECT_EQ(get_item_slot(id)->index, 9);  // the slot's number travels
    EXPECT_TRUE(world_slots(g1).slots.empty());
    EXPECT_TRUE(has_flag(get_item(id)->state, ITEM_STATE::RESERVED));
    expect_consistent();

    // A move never merges.
    item_id lying = put(world, type_of<Log>(), 4, world_tile(5, 5));
    ASSERT_TRUE(move_item_between_owners(id, world, item_move_to_tile(world_tile(5, 5))));
    EXPECT_NE(get_item(lying), nullptr);
    EXPECT_NE(get_item(id), nullptr);
    EXPECT_EQ(world_slots(g1).slots.size(), 2u);
    expect_consistent();

    // Refusals change nothing.
    EXPECT_FALSE(move_item_between_owners(id, make_entity_owner(404), item_move_keep_tile()));
    EXPECT_FALSE(move_item_between_owners(id + 100, world, item_move_keep_tile()));
    EXPECT_FALSE(move_item_between_owners(id, make_chunk_group_owner(6), item_move_keep_tile()));
    EXPECT_EQ(get_item_owner(id).owner, world);
    expect_consistent();
}

TEST_F(ItemOwners, AMoveWithinOneStockpileIsAMoveBetweenSlots) {
    Stockpile* stockpile = add_stockpile(4, world_tile(8, 8), world_tile(11, 9));
    ItemOwner owner = make_stockpile_owner(4);
    item_id id = put(owner, type_of<Log>(), 1, world_tile(8, 8));
    ASSERT_NE(id, 0u);

    // The same tile of the same stockpile: nothing to do.
    ASSERT_TRUE(move_item_between_owners(id, owner, item_move_keep_tile()));
    EXPECT_EQ(stockpile->item_slots.slots[0].stack_id, id);

    ASSERT_TRUE(move_item_between_owners(id, owner, item_move_to_tile(world_tile(10, 8))));
    ASSERT_EQ(stockpile->item_slots.slots.size(), 3u);
    EXPECT_EQ(stockpile->item_slots.slots[0].state, ITEM_SLOT_STATE::NONE);
    EXPECT_EQ(stockpile->item_slots.slots[0].stack_id, 0u);
    EXPECT_EQ(stockpile->item_slots.slots[2].state, ITEM_SLOT_STATE::OCCUPIED);
    EXPECT_EQ(stockpile->item_slots.slots[2].stack_id, id);
    EXPECT_EQ(get_item_pos(id).pos, world_tile(10, 8));
    expect_consistent();
}

TEST_F(ItemOwners, AMoveIntoAnotherGroupsOwnerMovesTheStackIntoItsPool) {
    add_workshop(c10, 60, world_tile(40, 4));
    add_carrier(*g1, 10, world_tile(30, 4));
    ItemOwner carrier = make_entity_owner(10);
    item_id stay = put(carrier, type_of<Berry>(), 1, world_tile(30, 4), 3);
    item_id id = put(carrier, type_of<Log>(), 6, world_tile(30, 4), 3);
    item_id last = put(carrier, type_of<Log>(), 2, world_tile(30, 4), 3);
    get_item(id)->state |= ITEM_STATE::RESERVED;

    ASSERT_TRUE(transfer_item_between_owners(id, make_workshop_owner(60), item_move_to_tile(world_tile(40, 4)), true));
    ItemLocatorLookup locator = get_item_locator(id);
    ASSERT_TRUE(locator.found);
    EXPECT_EQ(locator.locator.pool_id, g2->id);
    const ItemStack* moved = get_item(id);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->count, 6);
    EXPECT_EQ(moved->owner_id, 3u);
    EXPECT_TRUE(has_flag(moved->state, ITEM_STATE::RESERVED));
    EXPECT_EQ(get_item_owner(id).owner, make_workshop_owner(60));
    EXPECT_EQ(g1->item_pool.stacks.size(), 2u);
    EXPECT_EQ(resolve_item_slot_storage(carrier)->slots.size(), 2u);
    EXPECT_NE(get_item(stay), nullptr);
    EXPECT_NE(get_item(last), nullptr);
    expect_consistent();

    // A DESTROYED stack is not transferred.
    get_item_raw(stay)->state |= ITEM_STATE::DESTROYED;
    EXPECT_FALSE(transfer_item_between_owners(stay, make_workshop_owner(60), item_move_keep_tile(), false));
    EXPECT_EQ(get_item_owner(stay).owner, carrier);
}

TEST_F(ItemOwners, DroppingACarriedStack) {
    Brimlet* unit = add_carrier(*g1, 10, world_tile(4, 5));
    ItemOwner carrier = make_entity_owner(10);
    item_id lying = put(make_chunk_group_owner(g1->id), type_of<Log>(), 1, world_tile(4, 5));
    item_id carried = put(carrier, type_of<Log>(), 2, world_tile(4, 5));
    get_item(carried)->state |= ITEM_STATE::RESERVED;

    // Under a live carrier; onto a same-kind stack, which stays a stack of its own.
    ASSERT_TRUE(drop_entity_item_to_world(carried, world_tile(40, 40)));
    EXPECT_EQ(get_item_owner(carried).owner, make_chunk_group_owner(g1->id));
    EXPECT_EQ(get_item_pos(carried).pos, world_tile(4, 5));
    EXPECT_FALSE(has_flag(get_item(carried)->state, ITEM_STATE::RESERVED));
    EXPECT_EQ(get_item(lying)->count, 1);
    EXPECT_EQ(world_slots(g1).slots.size(), 2u);

    // A stack that nobody carries is not dropped.
    EXPECT_FALSE(drop_entity_item_to_world(lying, world_tile(1, 1)));

    // A carrier that is gone: the fallback tile, in whichever group holds it.
    item_id second = put(carrier, type_of<Log>(), 3, world_tile(4, 5));
    unit->lifecycle_state = unit->lifecycle_state | ENTITY_STATE::DESTROYED;
    ASSERT_TRUE(drop_entity_item_to_world(second, world_tile(33, 1)));
    EXPECT_EQ(get_item_owner(second).owner, make_chunk_group_owner(g2->id));
    EXPECT_EQ(get_item_locator(second).locator.pool_id, g2->id);
    EXPECT_EQ(get_item_pos(second).pos, world_tile(33, 1));

    // A fallback tile without a chunk: refused, still carried.
    item_id third = put(carrier, type_of<Log>(), 1, world_tile(4, 5));
    EXPECT_FALSE(drop_entity_item_to_world(third, world_tile(500, 500)));
    EXPECT_EQ(get_item_owner(third).owner, carrier);
    expect_consistent();
}

TEST_F(ItemOwners, SplittingAndMergingBack) {
    // A caller splits a stack by lowering its count and attaching the split-off part as a new
    // stack; putting it down where the rest lies merges it again.
    add_carrier(*g1, 10, world_tile(7, 7));
    ItemOwner world = make_chunk_group_owner(g1->id);
    item_id whole = put(world, type_of<Log>(), 10, world_tile(7, 7), 2);
    get_item(whole)->count -= 4;
    ItemSpawnResult part =
        attach_item_to_owner(make_entity_owner(10), create_item_stack(type_of<Log>(), 4, 0, 2), world_tile(7, 7), false);
    ASSERT_TRUE(part.ok);
    EXPECT_NE(part.id, whole);
    EXPECT_EQ(item_amount(2, type_of<Log>(), 0xFF, ITEM_FILTER_ALL), 10);
    expect_consistent();

    // Back on the ground as a separate stack (a move never merges) ...
    ASSERT_TRUE(drop_entity_item_to_world(part.id, world_tile(7, 7)));
    EXPECT_EQ(world_slots(g1).slots.size(), 2u);
    // ... and merged by taking it up and attaching its count again.
    s64 count = get_item(part.id)->count;
    ASSERT_TRUE(remove_item_from_owner(part.id));
    ItemStack again = create_item_stack(type_of<Log>(), count, 0, 2);
    EXPECT_EQ(attach_item_to_group(g1, again, world_tile(7, 7), false).id, whole);
    EXPECT_EQ(get_item(whole)->count, 10);
    EXPECT_EQ(g1->item_pool.stacks.size(), 1u);
    expect_consistent();
}

TEST_F(ItemOwners, WorldStacksFollowTheGroupsOfTheirTiles) {
    ItemOwner world = make_chunk_group_owner(g1->id);
    // Four world stacks of group 1, the middle two on tiles of group 2's chunk, one after another.
    item_id home = put(world, type_of<Log>(), 1, world_tile(1, 1));
    item_id away_a = put(world, type_of<Log>(), 2, world_tile(1, 2));
    item_id away_b = put(world, type_of<Log>(), 3, world_tile(1, 3));
    item_id nowhere = put(world, type_of<Log>(), 4, world_tile(1, 4));
    ASSERT_TRUE(set_item_pos(away_a, world_tile(40, 2)));
    ASSERT_TRUE(set_item_pos(away_b, world_tile(41, 3)));
    ASSERT_TRUE(set_item_pos(nowhere, world_tile(900, 900)));  // no chunk: stays

    migrate_items_out(g1);
    EXPECT_EQ(get_item_locator(home).locator.pool_id, g1->id);
    EXPECT_EQ(get_item_locator(nowhere).locator.pool_id, g1->id);
    for (item_id id : {away_a, away_b}) {
        EXPECT_EQ(get_item_locator(id).locator.pool_id, g2->id);
        EXPECT_EQ(get_item_owner(id).owner, make_chunk_group_owner(g2->id));
    }
    EXPECT_EQ(get_item_pos(away_b).pos, world_tile(41, 3));
    EXPECT_EQ(world_slots(g1).slots.size(), 2u);
    EXPECT_EQ(world_slots(g2).slots.size(), 2u);
    migrate_items_out(nullptr);
    expect_consistent();
}

TEST_F(ItemOwners, CarriedStacksFollowTheirCarrierIntoAnotherPool) {
    Brimlet* unit = add_carrier(*g1, 10, world_tile(2, 2));
    ItemOwner carrier = make_entity_owner(10);
    item_id a = put(carrier, type_of<Log>(), 1, world_tile(2, 2));
    item_id b = put(carrier, type_of<Axe>(), 1, world_tile(2, 2));
    put(make_chunk_group_owner(g2->id), type_of<Log>(), 1, world_tile(40, 1));

    EXPECT_TRUE(migrate_item_stack_to_pool(a, g1->id));  // already there
    EXPECT_EQ(get_item_locator(a).locator.stack_index, 0);

    // The carrier changed group, its slots with it; its stacks follow into the new pool.
    Brimlet moved = *unit;
    ASSERT_TRUE(remove_entity_from_storage(g1->entities, 10));
    entity_storage_add(g2->entities, moved);
    register_entity_in_group(10, g2);
    ASSERT_TRUE(migrate_item_stack_to_pool(a, g2->id));
    ASSERT_TRUE(migrate_item_stack_to_pool(b, g2->id));
    EXPECT_TRUE(g1->item_pool.stacks.empty());
    EXPECT_EQ(g2->item_pool.stacks.size(), 3u);
    EXPECT_EQ(get_item_slot(a)->pool_id, g2->id);
    EXPECT_EQ(get_item_owner(b).owner, carrier);
    EXPECT_FALSE(migrate_item_stack_to_pool(a, 6));  // inactive target
    EXPECT_FALSE(migrate_item_stack_to_pool(item_id(999), g1->id));
    expect_consistent();
}

}  // namespace
}  // namespace item_tests
