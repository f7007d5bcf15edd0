// Item pools, stacks and slots: adding and removing keep the locator table and the slots'
// back links right; the refusals change nothing; the lookups tell live from DESTROYED stacks;
// the slot storages swap-remove or, for stockpiles, clear in place; validation reports the
// first broken invariant.
#include "tests/game/items/item_world.h"

#include "game/item/berry.h"
#include "game/item/item_owner.h"
#include "game/item/item_pool.h"
#include "game/item/item_spawn.h"
#include "game/item/log.h"
#include "game/stockpile.h"

namespace item_tests {
namespace {

using ItemPools = ItemWorld;

// Drives stacks through a pool and checks the three records that must agree for a stack: the
// locator, which gives pool and index for an id; the placement at that index, which gives the
// slot; and the slot, which points back to pool, index and stack id. Adding and removing through
// the owner changes them together, while some tests call the slot storage or write a field
// directly to break one link on purpose. Validation follows these links and prints what it finds,
// and take_stderr collects that text for comparison.
TEST_F(ItemPools, RemovingMovesTheLastStackAndItsBackLinks) {
    ItemOwner world = make_chunk_group_owner(g1->id);
    // Each stack gets a tile of its own, since world stacks of one kind and player on the same
    // tile would merge. The three land at pool indices 0, 1 and 2.
    item_id a = put(world, type_of<Log>(), 1, world_tile(1, 1));
    item_id b = put(world, type_of<Log>(), 2, world_tile(2, 1));
    item_id c = put(world, type_of<Log>(), 3, world_tile(3, 1));
    ASSERT_EQ(g1->item_pool.stacks.size(), 3u);

    // The slot made by the add is OCCUPIED, carries the template's tile and points back.
    const ItemSlot* slot_c = get_item_slot(c);
    ASSERT_NE(slot_c, nullptr);
    EXPECT_EQ(slot_c->state, ITEM_SLOT_STATE::OCCUPIED);
    EXPECT_EQ(slot_c->pos, world_tile(3, 1));
    EXPECT_EQ(slot_c->pool_id, g1->id);
    EXPECT_EQ(slot_c->pool_index, 2);

    // Removing the first stack moves the last into its index.
    ASSERT_TRUE(remove_item_from_owner(a));
    // The raw lookup also finds DESTROYED stacks, so a null here means the stack has really left
    // the pool and was not just flagged.
    EXPECT_EQ(get_item_raw(a), nullptr);
    EXPECT_FALSE(get_item_locator(a).found);
    ItemLocatorLookup moved = get_item_locator(c);
    ASSERT_TRUE(moved.found);
    EXPECT_EQ(moved.locator.pool_id, g1->id);
    // The last stack, c, goes from index 2 to 0 while b stays at 1. Its locator and its slot's
    // pool_index must both follow, or a lookup by id would end at the wrong stack.
    EXPECT_EQ(moved.locator.stack_index, 0);
    ASSERT_NE(get_item_raw(c), nullptr);
    EXPECT_EQ(get_item_raw(c)->count, 3);
    EXPECT_EQ(get_item_slot(c)->pool_index, 0);
    EXPECT_EQ(get_item_raw(b)->count, 2);
    expect_consistent();
}

// The edge case of the swap: the removed index is itself the last one, so there is no stack to
// move and the links of a must stay as they were.
TEST_F(ItemPools, RemovingTheLastStackMovesNothing) {
    ItemOwner world = make_chunk_group_owner(g1->id);
    item_id a = put(world, type_of<Log>(), 1, world_tile(1, 1));
    item_id b = put(world, type_of<Log>(), 2, world_tile(2, 1));
    ASSERT_TRUE(remove_item_from_owner(b));
    EXPECT_EQ(g1->item_pool.stacks.size(), 1u);
    EXPECT_EQ(world_slots(g1).slots.size(), 1u);
    EXPECT_FALSE(get_item_locator(b).found);
    EXPECT_EQ(get_item_locator(a).locator.stack_index, 0);
    EXPECT_EQ(get_item_slot(a)->pool_index, 0);
    expect_consistent();
}

TEST_F(ItemPools, RefusedAddsChangeNothing) {
    ItemOwner world = make_chunk_group_owner(g1->id);
    item_id lying = put(world, type_of<Log>(), 4, world_tile(1, 1));
    item_id destroyed = put(make_chunk_group_owner(g2->id), type_of<Log>(), 4, world_tile(40, 1));
    // The flag leaves the stack in its pool and its locator in the table, so its id still counts
    // as taken, even for an add to another pool.
    get_item_raw(destroyed)->state |= ITEM_STATE::DESTROYED;

    ItemSlot template_world;
    template_world.owner = world;
    template_world.pos = world_tile(5, 5);
    ItemSlot template_nowhere = template_world;
    // No carrier 999 exists, so the owner resolves to no slot storage. The add must find this out
    // before it has put a stack or a locator anywhere.
    template_nowhere.owner = make_entity_owner(999);

    struct Case {
        const char* what;
        item_id id;
        u64 pool;
        const ItemSlot* slot_template;
    };
    const Case cases[] = {
        {"id 0", 0, 1, &template_world},
        {"id pooled here", lying, 1, &template_world},
        {"id pooled in another pool, DESTROYED", destroyed, 1, &template_world},
        {"inactive pool", 77, 5, &template_world},
        {"owner without storage", 77, 1, &template_nowhere},
    };
    for (const Case& c : cases) {
        ItemStack stack = create_item_stack(type_of<Log>(), 1, c.id, 0);
        // Given id 0, create_item_stack picks an id of its own, so the case's id is written again
        // here to get a stack that really carries 0.
        stack.id = c.id;
        EXPECT_FALSE(item_pool_add(c.pool, stack, *c.slot_template)) << c.what;
        EXPECT_EQ(g1->item_pool.stacks.size(), 1u) << c.what;
        EXPECT_EQ(world_slots(g1).slots.size(), 1u) << c.what;
        EXPECT_EQ(g2->item_pool.stacks.size(), 1u) << c.what;
        // The two locators are those of the lying and the destroyed stack; a refused add must
        // leave none behind.
        EXPECT_EQ(tilemap.item_locators.size(), 2u) << c.what;
    }
    expect_consistent();
}

TEST_F(ItemPools, DestroyedStacksAreFoundOnlyByTheRawLookups) {
    ItemOwner world = make_chunk_group_owner(g1->id);
    item_id id = put(world, type_of<Log>(), 4, world_tile(0, 0));
    ASSERT_NE(get_item(id), nullptr);
    ASSERT_TRUE(get_item_pos(id).found);
    EXPECT_EQ(get_item_pos(id).pos, world_tile(0, 0));
    EXPECT_TRUE(set_item_pos(id, world_tile(0, 1)));
    EXPECT_EQ(get_item_pos(id).pos, world_tile(0, 1));
    EXPECT_EQ(get_item_owner(id).owner, world);

    get_item_raw(id)->state |= ITEM_STATE::DESTROYED;
    EXPECT_EQ(get_item(id), nullptr);
    EXPECT_NE(get_item_raw(id), nullptr);
    EXPECT_NE(get_item_slot_raw(id), nullptr);
    EXPECT_EQ(get_item_slot(id), nullptr);
    EXPECT_FALSE(get_item_pos(id).found);
    EXPECT_TRUE(get_item_pos_raw(id).found);
    EXPECT_FALSE(set_item_pos(id, world_tile(3, 3)));
    // Unlike the position, the owner can still be read once the stack is DESTROYED.
    EXPECT_TRUE(get_item_owner(id).found);

    // A slot whose back link names no stack, or a stack that is not its own, gives none.
    ItemSlot empty;
    EXPECT_EQ(slot_get_stack(&empty), nullptr);
    EXPECT_EQ(slot_get_stack(nullptr), nullptr);
    // The broken links are made on copies, so the real slot stays intact. The pool holds one
    // stack, which puts index 5 out of range.
    ItemSlot beyond = *get_item_slot_raw(id);
    beyond.pool_index = 5;
    EXPECT_EQ(slot_get_stack(&beyond), nullptr);
    ItemSlot other_id = *get_item_slot_raw(id);
    // Here the index is good but the stack found there has another id. Comparing ids keeps an
    // outdated index from handing out a stranger's stack.
    other_id.stack_id = id + 1;
    EXPECT_EQ(slot_get_stack(&other_id), nullptr);
    EXPECT_FALSE(get_item_locator(id + 1).found);
}

TEST_F(ItemPools, SwapRemovingACarriersSlotRewritesThePlacementOfTheMovedSlot) {
    add_carrier(*g1, 10, world_tile(4, 4));
    ItemOwner carrier = make_entity_owner(10);
    item_id first = put(carrier, type_of<Log>(), 1, world_tile(4, 4));
    item_id second = put(carrier, type_of<Berry>(), 1, world_tile(4, 4));
    item_id third = put(carrier, type_of<Log>(), 1, world_tile(4, 4));
    ItemSlotStorage* storage = resolve_item_slot_storage(carrier);
    ASSERT_EQ(storage->slots.size(), 3u);
    storage->slots[2].index = 7;  // the slot's own number travels with it

    // This works on the slots alone: slot 0 goes, the last slot takes its place, and the stack of
    // the removed slot stays in the pool. Removing a stack as a whole goes through
    // remove_item_from_owner.
    ASSERT_TRUE(item_slot_storage_remove(carrier, storage, 0));
    ASSERT_EQ(storage->slots.size(), 2u);
    EXPECT_EQ(storage->slots[0].stack_id, third);
    EXPECT_EQ(storage->slots[0].index, 7);
    const ItemLocator locator = get_item_locator(third).locator;
    // The placement of the third stack named slot 2 and must now name slot 0, otherwise the lookup
    // from stack to slot would run past the two slots left.
    EXPECT_EQ(g1->item_pool.placements[size_t(locator.stack_index)].slot_index, 0);
    EXPECT_EQ(get_item_slot(third), &storage->slots[0]);
    EXPECT_EQ(get_item_slot(second), &storage->slots[1]);
    // The removed slot's stack has no slot now; the pool reports it.
    EXPECT_EQ(get_item_slot_raw(first), nullptr);
    EXPECT_FALSE(validate_item_pool(g1->id));
    EXPECT_NE(take_stderr().find("item.pool invalid: "), std::string::npos);
}

TEST_F(ItemPools, StockpileSlotsAreReplacedAtTheirTileAndClearedInPlace) {
    Stockpile* stockpile = add_stockpile(3, world_tile(10, 10), world_tile(13, 12));
    // The far corner is exclusive: x from 10 to 12 and y from 10 to 11 make 3 * 2 = 6 slots.
    ASSERT_EQ(stockpile->item_slots.slots.size(), 6u);
    ItemOwner owner = make_stockpile_owner(3);

    // A tile with a slot: that slot is replaced; a tile without one: appended.
    ItemSlot at_tile;
    at_tile.owner = owner;
    at_tile.pos = world_tile(12, 11);
    at_tile.state = ITEM_SLOT_STATE::RESERVED;
    // Slots run row by row, so tile (12, 11) is slot (11 - 10) * 3 + (12 - 10) = 5. The call
    // answers the index it wrote.
    EXPECT_EQ(item_slot_storage_add(&stockpile->item_slots, at_tile), 5);
    EXPECT_EQ(stockpile->item_slots.slots[5].state, ITEM_SLOT_STATE::RESERVED);
    ItemSlot outside = at_tile;
    outside.pos = world_tile(20, 20);
    EXPECT_EQ(item_slot_storage_add(&stockpile->item_slots, outside), 6);
    // Takes the appended slot off again, so that the size checks further down still expect the six
    // slots of the area.
    stockpile->item_slots.slots.pop_back();
    EXPECT_EQ(item_slot_storage_add(nullptr, at_tile), -1);

    item_id id = put(owner, type_of<Log>(), 2, world_tile(11, 10));
    ASSERT_NE(id, 0u);
    const ItemSlot& held = stockpile->item_slots.slots[1];
    EXPECT_EQ(held.stack_id, id);
    EXPECT_EQ(held.state, ITEM_SLOT_STATE::OCCUPIED);
    EXPECT_EQ(held.index, 0);  // attached slots carry 0 until the stockpile writes its own
    expect_consistent();

    // Removal clears the slot in place; the stockpile recounts.
    ASSERT_TRUE(remove_item_from_owner(id));
    ASSERT_EQ(stockpile->item_slots.slots.size(), 6u);
    const ItemSlot& cleared = stockpile->item_slots.slots[1];
    EXPECT_EQ(cleared.state, ITEM_SLOT_STATE::NONE);
    EXPECT_EQ(cleared.stack_id, 0u);
    EXPECT_EQ(cleared.pool_id, 0u);
    EXPECT_EQ(cleared.pool_index, -1);
    // The tile survives the clearing, because a stockpile finds the slot to fill by its tile.
    EXPECT_EQ(cleared.pos, world_tile(11, 10));
    EXPECT_EQ(stockpile->current, 1);  // the RESERVED slot at (12, 11)
    EXPECT_TRUE(g1->item_pool.stacks.empty());
    expect_consistent();

    // Clearing a stockpile storage removes every stack it holds and leaves no slots.
    item_id x = put(owner, type_of<Log>(), 1, world_tile(10, 10));
    item_id y = put(owner, type_of<Log>(), 1, world_tile(10, 11));
    ASSERT_NE(x, 0u);
    ASSERT_NE(y, 0u);
    // The slots still include the RESERVED one that has no stack, so clearing has to cope with
    // slots that lead to nothing as well as with the two that hold x and y.
    clear_item_slot_storage(&stockpile->item_slots);
    EXPECT_TRUE(stockpile->item_slots.slots.empty());
    EXPECT_EQ(get_item_raw(x), nullptr);
    EXPECT_EQ(get_item_raw(y), nullptr);
    EXPECT_TRUE(g1->item_pool.stacks.empty());
    EXPECT_TRUE(tilemap.item_locators.empty());
}

TEST_F(ItemPools, ValidationReportsTheFirstBrokenInvariant) {
    EXPECT_TRUE(validate_item_pool(g1->id));  // empty
    EXPECT_FALSE(validate_item_pool(5));
    EXPECT_EQ(take_stderr(), "[Error] [Items] item.pool invalid: missing pool pool=5\n");

    ItemOwner world = make_chunk_group_owner(g1->id);
    item_id a = put(world, type_of<Log>(), 1, world_tile(1, 1));
    item_id b = put(world, type_of<Log>(), 1, world_tile(2, 1));
    EXPECT_TRUE(validate_item_pool(g1->id));

    // Counts first, before anything per stack.
    g1->item_pool.placements.push_back(ItemPlacement{});
    tilemap.item_locators.erase(a);
    EXPECT_FALSE(validate_item_pool(g1->id));
    EXPECT_EQ(take_stderr(), "[Error] [Items] item.pool invalid: count mismatch pool=1 stacks=2 placements=3\n");
    // A corrupt pool is not swapped around further.
    EXPECT_FALSE(item_pool_remove_at(g1->id, 0));
    // Drops whatever the refused removal printed, so that the next exact comparison sees only its
    // own message.
    take_stderr();
    g1->item_pool.placements.pop_back();

    // With the counts equal again, the locator erased earlier becomes the first fault found.
    EXPECT_FALSE(validate_item_pool(g1->id));
    EXPECT_EQ(take_stderr(),
              "[Error] [Items] item.pool invalid: missing locator pool=1 stack_index=0 stack=" + std::to_string(a) +
                  " type=Log\n");
    tilemap.item_locators[a] = ItemLocator{g1->id, 0};

    // The slot of b should name pool index 1. Its stack id and pool still match, so the index
    // alone is at fault.
    world_slots(g1).slots[1].pool_index = 0;
    EXPECT_FALSE(validate_item_pool(g1->id));
    EXPECT_EQ(take_stderr(), "[Error] [Items] item.pool invalid: slot backlink mismatch pool=1 stack_index=1 stack=" +
                                 std::to_string(b) +
                                 " type=Log owner=CHUNK_GROUP:1 slot_index=1 slot_stack=" + std::to_string(b) +
                                 " slot_pool=1 slot_pool_index=0 slot_state=4 slot_pos={2, 1}\n");
    world_slots(g1).slots[1].pool_index = 1;
    EXPECT_TRUE(validate_item_pool(g1->id));
}

TEST_F(ItemPools, StructuralChangesCheckTheTouchedStacksAndTheWholePoolOnlyWhenAskedTo) {
    ItemOwner world = make_chunk_group_owner(g1->id);
    item_id a = put(world, type_of<Log>(), 1, world_tile(1, 1));
    // The true index is 0. The damage is done before the adds, so it belongs to a stack that
    // neither of them touches.
    world_slots(g1).slots[0].pool_index = 3;  // a's back link breaks

    // Adding another stack checks that stack only.
    set_item_pool_whole_validation(false);
    item_id b = put(world, type_of<Log>(), 1, world_tile(2, 1));
    ASSERT_NE(b, 0u);
    EXPECT_EQ(take_stderr(), "");

    // With the whole pool checked, the same add reports a's broken link and names the add.
    set_item_pool_whole_validation(true);
    item_id c = put(world, type_of<Log>(), 5, world_tile(3, 1));
    ASSERT_NE(c, 0u);  // the add itself stands
    std::string reported = take_stderr();
    EXPECT_NE(reported.find("item.pool invalid: slot backlink mismatch pool=1 stack_index=0 stack=" + std::to_string(a)),
              std::string::npos)
        << reported;
    // Two messages are expected: the fault itself, which names a, and this one, which names the
    // add that ran the check. The stack_count of 5 is the item count of c; its index in the pool
    // is 2.
    EXPECT_NE(reported.find("[Error] [Items] item.pool add validation failed incoming_stack=" + std::to_string(c) +
                            " type=Log owner=CHUNK_GROUP:1 pos={3, 1} slot_index=2 stack_count=5 pool=1 "
                            "pool_stack_index=2\n"),
              std::string::npos)
        << reported;
    // Puts the link back to its true index, so the pool is consistent again when the test ends.
    world_slots(g1).slots[0].pool_index = 0;
}

}  // namespace
}  // namespace item_tests
