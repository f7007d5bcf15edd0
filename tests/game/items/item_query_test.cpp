// Item queries and tools: the stack and tool searches choose and reserve only what the searching
// unit's player (or the world) owns and what lies in the world; the amounts, sums and
// consumption count across stacks; the tool answers of the kinds.
#include <cmath>

#include "tests/game/items/item_world.h"

#include "game/block/workshop.h"
#include "game/item/axe.h"
#include "game/item/berry.h"
#include "game/item/gold.h"
#include "game/item/item_bed.h"
#include "game/item/item_owner.h"
#include "game/item/item_pool.h"
#include "game/item/item_query.h"
#include "game/item/log.h"
#include "game/item/pickaxe.h"

namespace item_tests {
namespace {

using ItemQueries = ItemWorld;

// Lays out stacks that differ in one respect at a time and checks which of them the searches, sums
// and tool lookups pick. A search marks the stack it answers as RESERVED, and that flag hides the
// stack from the next search, so repeated calls walk down the ranking and the order of the calls
// matters. This helper reads the flag through the raw lookup and needs an id that is still pooled.
// Counting goes the other way: it includes reserved stacks unless a filter says otherwise, and
// leaves out DESTROYED ones.
bool reserved(item_id id) { return has_flag(get_item_raw(id)->state, ITEM_STATE::RESERVED); }

TEST_F(ItemQueries, FindBestStackTakesTheNearestFreeWorldStackOfItsPlayerOrTheWorld) {
    const player_id me = 5;
    EXPECT_FALSE(find_best_stack(type_of<Log>(), me, world_tile(0, 0), 1).found);

    ItemOwner world1 = make_chunk_group_owner(g1->id);
    ItemOwner world2 = make_chunk_group_owner(g2->id);
    add_carrier(*g1, 10, world_tile(1, 0));
    add_stockpile(4, world_tile(0, 1), world_tile(1, 2));
    // Nearest first: carried and stockpiled stacks (however near), another player's stack, a
    // reserved one, one with too few items, then two that qualify.
    item_id carried = put(make_entity_owner(10), type_of<Log>(), 9, world_tile(0, 0), me);
    item_id stockpiled = put(make_stockpile_owner(4), type_of<Log>(), 9, world_tile(0, 1), me);
    item_id theirs = put(world1, type_of<Log>(), 9, world_tile(1, 1), 6);
    item_id taken = put(world1, type_of<Log>(), 9, world_tile(2, 0), me);
    get_item(taken)->state |= ITEM_STATE::RESERVED;
    item_id small = put(world1, type_of<Log>(), 1, world_tile(3, 0), me);
    item_id mine = put(world1, type_of<Log>(), 3, world_tile(4, 0), me);
    item_id world_owned = put(world2, type_of<Log>(), 3, world_tile(40, 0), 0);
    item_id berries = put(world1, type_of<Berry>(), 3, world_tile(0, 2), me);
    // Cleared so that the check after the search proves that reserving a stack marks it dirty.
    get_item(mine)->dirty = false;

    // The last argument is the least count a stack must have. With 2, the stack of 1 at distance 3
    // is passed over and the stack of 3 at distance 4 wins.
    ItemSearchResult first = find_best_stack(type_of<Log>(), me, world_tile(0, 0), 2);
    ASSERT_TRUE(first.found);
    EXPECT_EQ(first.id, mine);
    EXPECT_TRUE(reserved(mine));
    EXPECT_TRUE(get_item(mine)->dirty);

    // The same search again takes the next one: the world's stack in the other group.
    ItemSearchResult second = find_best_stack(type_of<Log>(), me, world_tile(0, 0), 2);
    ASSERT_TRUE(second.found);
    EXPECT_EQ(second.id, world_owned);
    // What is left is carried, stockpiled, another player's, already reserved or too small, so the
    // third search comes back empty.
    EXPECT_FALSE(find_best_stack(type_of<Log>(), me, world_tile(0, 0), 2).found);

    // Nothing else was reserved.
    for (item_id id : {carried, stockpiled, theirs, small, berries}) EXPECT_FALSE(reserved(id)) << id;
    // Asks for no more than one item, so the stack refused above for its size now qualifies. It
    // has to run after the loop, which expects that stack to be unreserved.
    ItemSearchResult any = find_best_log(me, world_tile(0, 0));
    EXPECT_EQ(any.id, small);
    EXPECT_FALSE(reserved(theirs));
    expect_consistent();
}

TEST_F(ItemQueries, FindBestOwnedToolPrefersTheBetterToolThenTheNearer) {
    const player_id me = 5;
    ItemOwner world = make_chunk_group_owner(g1->id);
    // Berry cuts wood at 1.5 and Axe at 2.0 (the test's class default objects).
    item_id near_weak = put(world, type_of<Berry>(), 1, world_tile(1, 0), me);
    item_id far_strong = put(world, type_of<Axe>(), 1, world_tile(20, 0), me);
    item_id nearer_strong = put(world, type_of<Axe>(), 1, world_tile(10, 0), 0);
    item_id theirs = put(world, type_of<Axe>(), 1, world_tile(0, 1), 6);
    item_id in_hand_id = 0;
    {
        add_carrier(*g1, 10, world_tile(0, 0));
        // The best tool at distance 0, yet never chosen, since the search takes only tools lying
        // in the world.
        in_hand_id = put(make_entity_owner(10), type_of<Axe>(), 1, world_tile(0, 0), me);
    }

    ItemSearchResult best = find_best_owned_tool(TOOL_ACTION::WOODCUTTING, me, world_tile(0, 0), 1);
    ASSERT_TRUE(best.found);
    EXPECT_EQ(best.id, nearer_strong);  // equal multipliers: the nearer; the world's tools count
    EXPECT_TRUE(reserved(nearer_strong));
    // The multiplier outranks the distance: the Axe at 20 tiles with 2.0 comes before the Berry at
    // 1 tile with 1.5. Each call reserves its answer, which is why the same arguments give another
    // tool.
    EXPECT_EQ(find_best_owned_tool(TOOL_ACTION::WOODCUTTING, me, world_tile(0, 0), 1).id, far_strong);
    EXPECT_EQ(find_best_owned_tool(TOOL_ACTION::WOODCUTTING, me, world_tile(0, 0), 1).id, near_weak);
    EXPECT_FALSE(find_best_owned_tool(TOOL_ACTION::WOODCUTTING, me, world_tile(0, 0), 1).found);
    EXPECT_FALSE(reserved(theirs));
    EXPECT_FALSE(reserved(in_hand_id));

    // Power below the minimum, or another action, finds nothing.
    EXPECT_FALSE(find_best_owned_tool(TOOL_ACTION::WOODCUTTING, 6, world_tile(0, 0), 2).found);
    EXPECT_FALSE(find_best_owned_tool(TOOL_ACTION::MINING, 6, world_tile(0, 0), 1).found);
    // Also shows that the two failed searches reserved nothing, because the Axe is still free to
    // be taken.
    EXPECT_EQ(find_best_owned_tool(TOOL_ACTION::WOODCUTTING, 6, world_tile(0, 0), 1).id, theirs);

    // A Pickaxe mines.
    item_id pick = put(world, type_of<Pickaxe>(), 1, world_tile(3, 3), 6);
    EXPECT_EQ(find_best_owned_tool(TOOL_ACTION::MINING, 6, world_tile(0, 0), 1).id, pick);
    expect_consistent();
}

TEST_F(ItemQueries, ToolAnswersOfTheKinds) {
    const ToolCapability* cut = item_tool_capability(type_of<Axe>(), TOOL_ACTION::WOODCUTTING, 1);
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->action, TOOL_ACTION::WOODCUTTING);
    EXPECT_EQ(cut->work_rate_multiplier, 2.0f);
    EXPECT_EQ(cut->power, 1);
    // Power 1 meets a minimum of 1 but not of 2.
    EXPECT_EQ(item_tool_capability(type_of<Axe>(), TOOL_ACTION::WOODCUTTING, 2), nullptr);
    // The minimum of 0 rules out power as the cause, so the null comes from the action alone.
    EXPECT_EQ(item_tool_capability(type_of<Axe>(), TOOL_ACTION::MINING, 0), nullptr);
    EXPECT_EQ(item_tool_capability(type_of<Axe>(), TOOL_ACTION::NONE, 0), nullptr);
    const ToolCapability* mine = item_tool_capability(type_of<Pickaxe>(), TOOL_ACTION::MINING, 1);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->work_rate_multiplier, 2.0f);
    EXPECT_EQ(item_tool_capability(type_of<Pickaxe>(), TOOL_ACTION::WOODCUTTING, 0), nullptr);

    EXPECT_TRUE(item_is_tool(type_of<Axe>()));
    EXPECT_TRUE(item_is_tool(type_of<Pickaxe>()));
    EXPECT_FALSE(item_is_tool(type_of<Log>()));
    EXPECT_FALSE(item_is_tool(type_of<Gold>()));
    EXPECT_FALSE(item_is_tool(type_of<Empty>()));
    // Workshop is a block and not an item; the question may be asked of such a type too and is
    // answered with false.
    EXPECT_FALSE(item_is_tool(type_of<Workshop>()));

    EXPECT_EQ(tool_work_rate_multiplier(type_of<Axe>(), TOOL_ACTION::WOODCUTTING, 1), 2.0f);
    // A kind without a matching capability works at the plain rate of 1.0. That is also the lower
    // bound for kinds that have one, so the 0.5 below is raised while 1.5 is kept.
    EXPECT_EQ(tool_work_rate_multiplier(type_of<Log>(), TOOL_ACTION::WOODCUTTING, 0), 1.0f);
    EXPECT_EQ(tool_work_rate_multiplier(type_of<ItemBed>(), TOOL_ACTION::WOODCUTTING, 0), 1.0f);  // 0.5, raised
    EXPECT_EQ(tool_work_rate_multiplier(type_of<Berry>(), TOOL_ACTION::WOODCUTTING, 0), 1.5f);

    // Only the first min(capability_count, 4) capabilities count.
    Item record;
    // Stored at index 1 with a count of 1, so the search looks at index 0 only and must not see
    // it.
    record.tool.capabilities[1] = ToolCapability{TOOL_ACTION::MINING, 3.0f, 4};
    record.tool.capability_count = 1;
    EXPECT_EQ(tool_capability(&record, TOOL_ACTION::MINING, 0), nullptr);
    // A count larger than the array: the limit of 4 keeps the search from reading past the end and
    // still lets it reach index 1.
    record.tool.capability_count = 200;
    EXPECT_EQ(tool_capability(&record, TOOL_ACTION::MINING, 4), &record.tool.capabilities[1]);
    EXPECT_EQ(tool_capability(nullptr, TOOL_ACTION::MINING, 0), nullptr);
}

TEST_F(ItemQueries, CountingAndConsumingAcrossStacks) {
    add_workshop(c00, 50, world_tile(6, 6));
    ItemOwner workshop = make_workshop_owner(50);
    // Workshop stacks do not merge, so the two Log stacks stay apart on one tile, with a Berry
    // stack between them that consumption has to skip.
    item_id four = put(workshop, type_of<Log>(), 4, world_tile(6, 6), 3);
    item_id berries = put(workshop, type_of<Berry>(), 5, world_tile(6, 6), 3);
    item_id eight = put(workshop, type_of<Log>(), 8, world_tile(6, 6), 3);
    get_item(eight)->state |= ITEM_STATE::RESERVED;  // reserved stacks count and are used up
    ItemSlotStorage* stock = resolve_item_slot_storage(workshop);
    EXPECT_EQ(sum_items_of_type_in_storage(stock, type_of<Log>()), 12);
    EXPECT_EQ(sum_items_of_type_in_storage(nullptr, type_of<Log>()), 0);

    EXPECT_EQ(consume_items_of_type_in_storage(stock, type_of<Log>(), 0), 0);
    // Goes through the slots in order: 4 from the first stack, which is used up, then 6 of the 8
    // in the second, which leaves 2.
    EXPECT_EQ(consume_items_of_type_in_storage(stock, type_of<Log>(), 10), 10);
    const ItemStack* used_up = get_item_raw(four);
    EXPECT_TRUE(has_flag(used_up->state, ITEM_STATE::DESTROYED));
    EXPECT_EQ(used_up->count, 4);  // left in place for the frame flush
    EXPECT_TRUE(used_up->dirty);
    EXPECT_EQ(get_item(eight)->count, 2);
    EXPECT_EQ(get_item(berries)->count, 5);
    // The used-up stack still says 4, so the sum has to pass over DESTROYED stacks; otherwise it
    // would be 6.
    EXPECT_EQ(sum_items_of_type_in_storage(stock, type_of<Log>()), 2);

    // Exactly a stack's count destroys it; asking for more than there is answers what there was.
    EXPECT_EQ(consume_items_of_type_in_storage(stock, type_of<Log>(), 2), 2);
    EXPECT_EQ(get_item(eight), nullptr);
    EXPECT_EQ(get_item_raw(eight)->count, 2);
    EXPECT_EQ(consume_items_of_type_in_storage(stock, type_of<Berry>(), 20), 5);
    // The Berry stack still holds its old count of 5 but is DESTROYED, so its items cannot be
    // consumed twice.
    EXPECT_EQ(consume_items_of_type_in_storage(stock, type_of<Berry>(), 20), 0);
    expect_consistent();
}

TEST_F(ItemQueries, AmountsBySelectedOwnersAndReservation) {
    add_carrier(*g2, 10, world_tile(40, 1));
    add_stockpile(4, world_tile(1, 1), world_tile(3, 2));
    item_id free_world = put(make_chunk_group_owner(g1->id), type_of<Log>(), 2, world_tile(0, 0), 1);
    item_id reserved_world = put(make_chunk_group_owner(g2->id), type_of<Log>(), 3, world_tile(40, 0), 2);
    get_item(reserved_world)->state |= ITEM_STATE::RESERVED;
    put(make_stockpile_owner(4), type_of<Log>(), 5, world_tile(1, 1), 1);
    put(make_entity_owner(10), type_of<Log>(), 7, world_tile(40, 1), 1);
    // DESTROYED before any amount is taken, so its 11 must not turn up in a sum; nor may the 13
    // berries, which are of another kind.
    item_id gone = put(make_chunk_group_owner(g1->id), type_of<Log>(), 11, world_tile(5, 0), 1);
    get_item(gone)->state |= ITEM_STATE::DESTROYED;
    put(make_chunk_group_owner(g1->id), type_of<Berry>(), 13, world_tile(6, 0), 1);
    (void)free_world;

    const u8 carried = owner_kind_bit(OWNER_KIND::ENTITY);
    const u8 all = 0xFF;
    struct Case {
        const char* what;
        s64 got;
        s64 expected;
    };
    // The live logs are 2 and 3 in the world, 5 in the stockpile and 7 carried, 17 in all. World
    // and stockpile give 2 + 3 + 5 = 10, player 1 has 2 + 5 + 7 = 14, and only the 3 are reserved.
    // The pool of group 1 holds 2 + 5 = 7, as the carrier and the reserved stack belong to group
    // 2.
    const Case cases[] = {
        {"all owners, world and stockpile", item_amount_all_owners(type_of<Log>(), 18, ITEM_FILTER_ALL), 10},
        {"player 1, everywhere", item_amount(1, type_of<Log>(), all, ITEM_FILTER_ALL), 14},
        {"player 1, carried", item_amount(1, type_of<Log>(), carried, ITEM_FILTER_ALL), 7},
        {"reserved only", item_amount_all_owners(type_of<Log>(), all, ITEM_FILTER_RESERVED), 3},
        {"unreserved only", item_amount_all_owners(type_of<Log>(), all, ITEM_FILTER_UNRESERVED), 14},
        {"other filter values count all", item_amount_all_owners(type_of<Log>(), all, 9), 17},
        {"mask 0", item_amount_all_owners(type_of<Log>(), 0, ITEM_FILTER_ALL), 0},
        {"one pool", item_amount_in_pool(&g1->item_pool, 0, false, type_of<Log>(), all, ITEM_FILTER_ALL), 7},
        {"no pool", item_amount_in_pool(nullptr, 0, false, type_of<Log>(), all, ITEM_FILTER_ALL), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
    AvailableLogs logs = get_available_logs();
    // The 2 in the world and the 5 in the stockpile; the 7 carried logs do not count as available.
    EXPECT_EQ(logs.unreserved, 7);
    EXPECT_EQ(logs.reserved, 3);
}

TEST(ItemKeys, Comparers) {
    EXPECT_EQ(compare_itemkeys({1, 1.0f}, {2, 2.0f}), -1);
    EXPECT_EQ(compare_itemkeys({1, 2.0f}, {2, 1.0f}), 1);
    // The ids differ but the answer is 0, so the id does not break a tie between equal distances.
    EXPECT_EQ(compare_itemkeys({1, 2.0f}, {2, 2.0f}), 0);
    // A NaN is neither less nor greater than a number, so both comparisons fail and the keys count
    // as equal.
    EXPECT_EQ(compare_itemkeys({1, std::nanf("")}, {2, 2.0f}), 0);
    // A negative answer puts the first key ahead. The larger multiplier wins even at distance 50
    // against 1; the last line shows that the distance decides once the multipliers are equal.
    EXPECT_EQ(compare_toolkeys({1, 2.0f, 50.0f}, {2, 1.5f, 1.0f}), -1);
    EXPECT_EQ(compare_toolkeys({1, 1.5f, 1.0f}, {2, 2.0f, 50.0f}), 1);
    EXPECT_EQ(compare_toolkeys({1, 2.0f, 1.0f}, {2, 2.0f, 50.0f}), -1);
}

}  // namespace
}  // namespace item_tests
