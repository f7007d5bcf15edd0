// Bucket arrays and the per-kind storages: stable addresses, slot reuse, the search order of
// the kinds, and what add, find, remove and reset do to the count.
#include <gtest/gtest.h>

#include <vector>

#include "engine/bucket_array.h"
#include "game/chunk.h"
#include "game/object_kinds.h"

namespace {

// Walks the array with its own iterator and keeps the address of each record visited, so a test
// can check both which slots iteration reaches and in what order. The loop variable has to be a
// reference: a copy would give the address of a local.
template <class T, size_t N>
std::vector<T*> in_order(const BucketArray<T, N>& array) {
    std::vector<T*> out;
    for (T& record : array) out.push_back(&record);
    return out;
}

// The bed array holds 20 records to a bucket, so beds 1 to 20 fill the first and bed 21 opens the
// second. The pointers taken before that growth are read after it, which would fail if adding a
// bucket moved the older records.
TEST(BucketArray, AddsKeepEveryAddressAndOpenBucketsOnlyWhenFull) {
    BlockStorage storage;
    std::vector<Bed*> first;
    for (int i = 0; i < 20; ++i) {
        Bed bed;
        bed.id = u64(i + 1);
        first.push_back(block_storage_add(storage, bed));
    }
    EXPECT_EQ(storage._bed.bucket_count(), 1u);
    Bed last;
    last.id = 21;
    Bed* extra = block_storage_add(storage, last);
    EXPECT_EQ(storage._bed.bucket_count(), 2u);
    EXPECT_EQ(storage.count, 21);
    EXPECT_EQ(storage._bed.count(), 21);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(first[size_t(i)]->id, u64(i + 1));
        EXPECT_EQ(first[size_t(i)]->block_type, type_of<Bed>());  // the whole record was copied
    }
    // Iteration crosses the bucket boundary in the order of the adds here: the first bed comes
    // from bucket 0 and the last one, extra, from bucket 1.
    std::vector<Bed*> order = in_order(storage._bed);
    ASSERT_EQ(order.size(), 21u);
    EXPECT_EQ(order.front(), first.front());
    EXPECT_EQ(order.back(), extra);
}

TEST(BucketArray, AFreedSlotIsTheNextToBeFilled) {
    BucketArray<Tree, 20> trees;
    std::vector<Tree*> records;
    for (int i = 0; i < 5; ++i) {
        Tree tree;
        tree.id = u64(i);
        records.push_back(trees.add(tree).record);
    }
    // locate turns a record's address into the bucket and slot that remove expects. The locator is
    // a plain position, so it can still be passed to at after the removal, which then answers null
    // for the free slot.
    BucketLocator slot3;
    ASSERT_TRUE(trees.locate(records[3], slot3));
    EXPECT_EQ(slot3.slot, 3);
    trees.remove(slot3);
    EXPECT_EQ(trees.count(), 4);
    EXPECT_EQ(trees.at(slot3), nullptr);
    Tree again;
    again.id = 99;
    // The new tree gets the very address the removed one had. A pointer kept across a removal can
    // therefore end up naming a different record, here id 99 instead of 3.
    auto added = trees.add(again);
    EXPECT_EQ(added.locator.bucket, 0u);
    EXPECT_EQ(added.locator.slot, 3);
    EXPECT_EQ(added.record, records[3]);
    EXPECT_EQ(records[4]->id, 4u);  // the other records did not move

    // A full first bucket with a hole gets the next record before any later bucket.
    BucketArray<Tree, 4> small;
    std::vector<BucketLocator> slots;
    // With four slots to a bucket, six adds fill slots 0 to 3 of bucket 0 and slots 0 and 1 of
    // bucket 1. So slots[1] is bucket 0 slot 1, and slots[5] is bucket 1 slot 1.
    for (int i = 0; i < 6; ++i) slots.push_back(small.add(Tree()).locator);
    small.remove(slots[1]);
    small.remove(slots[5]);
    // Both holes are slot 1 of their bucket, so this check alone does not tell them apart. The
    // next add landing in bucket 1 shows that this one took the hole in bucket 0, although that
    // hole was made first.
    EXPECT_EQ(small.add(Tree()).locator.slot, 1);
    auto next = small.add(Tree());
    EXPECT_EQ(next.locator.bucket, 1u);
    EXPECT_EQ(next.locator.slot, 1);
}

TEST(BucketArray, ResetReleasesEverythingAndRemovingAFreeSlotStops) {
    BucketArray<Wheat, 20> fields;
    // At 20 records to a bucket, 50 records take 20 + 20 + 10, hence three buckets.
    for (int i = 0; i < 50; ++i) fields.add(Wheat());
    EXPECT_EQ(fields.bucket_count(), 3u);
    fields.reset();
    EXPECT_EQ(fields.count(), 0);
    EXPECT_EQ(fields.bucket_count(), 0u);
    EXPECT_TRUE(in_order(fields).empty());
    auto added = fields.add(Wheat());
    EXPECT_EQ(fields.bucket_count(), 1u);
    EXPECT_EQ(added.locator.slot, 0);

    // After the single add only slot 0 is in use, so slot 7 lies inside an existing bucket but is
    // free. EXPECT_DEATH runs the call in a child process and matches the message against its
    // error output, so the test process itself carries on.
    BucketLocator free_slot{0, 7};
    EXPECT_DEATH(fields.remove(free_slot), "remove of free slot 7");
}

// The ore and the workshop share id 40 and tile (1, 1), and the ore is added first. Only the order
// of the kinds, not the order of the adds, can make the workshop the answer.
TEST(Storage, BlocksAreSearchedInKindOrderWithIronOreLast) {
    BlockStorage storage;
    IronOre ore;
    ore.id = 40;
    ore.pos = world_tile(1, 1);
    block_storage_add(storage, ore);
    Workshop workshop;
    workshop.id = 40;
    workshop.pos = world_tile(1, 1);
    block_storage_add(storage, workshop);
    Bed bed;  // still without an id, as world generation stores blocks before they get theirs
    bed.state = BLOCK_STATE::DESTROYED;
    bed.pos = world_tile(-2, 3);
    Bed* stored_bed = block_storage_add(storage, bed);

    Block* found = find_block_in_storage(storage, 40);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->block_type, type_of<Workshop>());
    EXPECT_EQ(find_block_in_storage_by_pos(storage, world_tile(1, 1))->block_type, type_of<Workshop>());
    // Id 0 is matched like other ids by this search, so it yields the bed that has none yet.
    EXPECT_EQ(find_block_in_storage(storage, 0), stored_bed);  // DESTROYED blocks are found
    EXPECT_EQ(find_block_in_storage_by_pos(storage, world_tile(-2, 3)), stored_bed);
    EXPECT_EQ(find_block_in_storage(storage, 41), nullptr);
    EXPECT_EQ(find_block_in_storage_by_pos(storage, world_tile(0, 0)), nullptr);
    // The typed search looks at one kind only, so it reaches the ore that the general search hides
    // behind the workshop. The test sets no material, so 4 is what IronOre starts with.
    IronOre* typed = find_block_in_storage_by_id_typed<IronOre>(storage, 40);
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->material, 4);
    EXPECT_EQ(find_block_in_storage_by_id_typed<Tree>(storage, 40), nullptr);

    EXPECT_EQ(storage.count, 3);
    reset_block_storage(storage);
    EXPECT_EQ(storage.count, 0);
    EXPECT_EQ(find_block_in_storage(storage, 40), nullptr);
    EXPECT_EQ(storage._workshop.bucket_count(), 0u);
}

TEST(Storage, EntitiesAreRemovedByIdInKindOrder) {
    EntityStorage storage;
    // A removal that finds no record must leave the count alone, here at 0 and further down at 4.
    EXPECT_FALSE(remove_entity_from_storage(storage, 1));
    EXPECT_EQ(storage.count, 0);

    // The pig is stored before the cow under the same id 7, so a search by insertion order would
    // return the pig and fail the checks below. Each removal takes one match, which is why the pig
    // shows up once the cow is gone.
    Pig pig;
    pig.id = 7;
    entity_storage_add(storage, pig);
    Cow cow;
    cow.id = 7;
    entity_storage_add(storage, cow);
    Brimlet unit;
    unit.id = 8;
    entity_storage_add(storage, unit);
    Pig other;
    other.id = 9;
    entity_storage_add(storage, other);
    EXPECT_EQ(storage.count, 4);

    EXPECT_EQ(find_entity_in_storage(storage, 7)->entity_type, type_of<Cow>());
    EXPECT_FALSE(remove_entity_from_storage(storage, 12));
    EXPECT_EQ(storage.count, 4);
    EXPECT_TRUE(remove_entity_from_storage(storage, 7));  // the cow, searched before the pigs
    EXPECT_EQ(storage.count, 3);
    EXPECT_EQ(storage._cow.count(), 0);
    EXPECT_EQ(find_entity_in_storage(storage, 7)->entity_type, type_of<Pig>());
    EXPECT_TRUE(remove_entity_from_storage(storage, 9));
    EXPECT_EQ(storage.count, 2);
    EXPECT_EQ(find_entity_in_storage(storage, 8)->entity_type, type_of<Brimlet>());

    // A count that was already 0 stays there.
    storage.count = 0;
    // The unit is still stored although the count was forced to 0, so the removal succeeds and
    // only the decrement is held back.
    EXPECT_TRUE(remove_entity_from_storage(storage, 8));
    EXPECT_EQ(storage.count, 0);

    for (int i = 0; i < 50; ++i) {
        Cow c;
        c.id = u64(100 + i);
        c.path.resize(3);  // what a record owns goes with it
        entity_storage_add(storage, c);
    }
    reset_entity_storage(storage);
    EXPECT_EQ(storage.count, 0);
    EXPECT_EQ(storage._cow.count(), 0);
    EXPECT_EQ(storage._pig.count(), 0);
    EXPECT_EQ(storage._cow.bucket_count(), 0u);
    entity_storage_add(storage, Cow());
    EXPECT_EQ(storage._cow.bucket_count(), 1u);
}

TEST(Storage, TasksAreFoundAndRemovedInTaskKindOrder) {
    TaskStorage storage;
    MineOreTask mine;
    mine.id = 3;
    task_storage_add(storage, mine);
    BuildTask build;
    build.id = 3;
    // Task 4, listed here as a child, is also stored as a record of its own. Removing the build
    // task brings the count from 3 to 2, so its children are not removed with it.
    build.children = {4, 5};
    task_storage_add(storage, build);
    WalkTask walk;
    walk.id = 4;
    task_storage_add(storage, walk);

    EXPECT_EQ(find_task_in_storage(storage, 3)->task_type, type_of<BuildTask>());
    EXPECT_EQ(find_task_in_storage(storage, 4)->task_type, type_of<WalkTask>());
    EXPECT_TRUE(remove_task_from_storage(storage, 3));
    EXPECT_EQ(find_task_in_storage(storage, 3)->task_type, type_of<MineOreTask>());
    EXPECT_EQ(storage.count, 2);
    EXPECT_FALSE(remove_task_from_storage(storage, 30));
    reset_task_storage(storage);
    EXPECT_EQ(storage.count, 0);
    EXPECT_EQ(find_task_in_storage(storage, 4), nullptr);

    // Both order kinds share the one count, and the reset has to clear it together with the arrays
    // behind it.
    OrderStorage orders;
    storage_add(orders, AskOrder());
    storage_add(orders, BidOrder());
    EXPECT_EQ(orders.count, 2);
    reset_order_storage(orders);
    EXPECT_EQ(orders.count, 0);
    EXPECT_EQ(orders._askorder.count(), 0);
}

}  // namespace
