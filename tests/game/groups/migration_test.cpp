// Entities moving between groups with their carried stacks, and leaving the world: removal by
// slot with a DESTROYED twin, and destruction by id with and without the pipeline.
#include <gtest/gtest.h>

#include "game/chunk_group.h"
#include "game/entity/brimlet.h"
#include "game/entity/cow.h"
#include "game/entity/pig.h"
#include "game/item/axe.h"
#include "game/item/item_owner.h"
#include "game/item/item_pool.h"
#include "game/item/item_spawn.h"
#include "game/item/log.h"
#include "tests/game/groups/group_world.h"
#include "tests/support/test_database.h"

namespace group_tests {
namespace {

class Migration : public GroupWorld {
protected:
    void SetUp() override {
        GroupWorld::SetUp();
        add_chunk_to(group(1), chunk_key(0, 0));  // tiles x 0..31
        add_chunk_to(group(2), chunk_key(1, 0));  // tiles x 32..63
    }

    static item_id carry(u64 carrier, Type kind, s64 count, world_tile tile) {
        ItemSpawnResult result =
            attach_item_to_owner(make_entity_owner(carrier), create_item_stack(kind, count, 0, 1), tile, false);
        EXPECT_TRUE(result.ok);
        return result.id;
    }
    static u64 pool_of(item_id id) { return u64(get_item_locator(id).locator.pool_id); }
};

TEST_F(Migration, AnimalsThatWalkedIntoAnotherGroupsChunkMoveThere) {
    Cow* walker = place<Cow>(group(1), 1, tile_middle(31, 5));
    place<Cow>(group(1), 2, tile_middle(30, 5));                 // stays
    Pig* astray = place<Pig>(group(1), 3, tile_middle(-3, 5));   // no resident chunk there
    walker->p = tile_middle(32, 5);
    walker->dirty = false;
    walker->path = {world_tile(33, 5), world_tile(32, 6)};

    migrate_group_crossers();

    EXPECT_EQ(group(1).entities.count, 2);
    EXPECT_EQ(group(2).entities.count, 1);
    Cow* moved = get_cow(&group(2), 1);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(get_entity(1), moved);
    EXPECT_EQ(u64(tilemap.entity_group_registry.at(1)), 2u);
    EXPECT_EQ(moved->path, (std::vector<world_tile>{world_tile(33, 5), world_tile(32, 6)}));
    EXPECT_FALSE(moved->dirty);  // the move itself replicates nothing
    EXPECT_FALSE(moved->persist_dirty);
    EXPECT_EQ(get_cow(&group(1), 1), nullptr);
    EXPECT_EQ(get_pig(&group(1), 3), astray);
    EXPECT_EQ(u64(tilemap.entity_group_registry.at(3)), 1u);
}

TEST_F(Migration, AWorkerUnitCrossesWithTheStacksItCarries) {
    place<Brimlet>(group(1), 5, tile_middle(31, 5), 1);
    item_id logs = carry(5, type_of<Log>(), 4, world_tile(31, 5));
    item_id axe = carry(5, type_of<Axe>(), 1, world_tile(31, 5));
    ASSERT_EQ(pool_of(logs), 1u);
    get_entity(5)->p = tile_middle(33, 5);

    migrate_group_crossers();

    Entity* unit = get_entity(5);
    ASSERT_NE(unit, nullptr);
    EXPECT_NE(get_entity(5), nullptr);
    EXPECT_EQ(u64(tilemap.entity_group_registry.at(5)), 2u);
    ASSERT_EQ(unit->item_slots.slots.size(), 2u);
    EXPECT_EQ(unit->item_slots.slots[0].stack_id, logs);
    EXPECT_EQ(unit->item_slots.slots[1].stack_id, axe);
    EXPECT_EQ(pool_of(logs), 2u);
    EXPECT_EQ(pool_of(axe), 2u);
    EXPECT_EQ(group(1).item_pool.stacks.size(), 0u);
    EXPECT_EQ(group(2).item_pool.stacks.size(), 2u);
    EXPECT_EQ(get_item_owner(logs).owner, make_entity_owner(5));
    EXPECT_TRUE(validate_item_pool(1));
    EXPECT_TRUE(validate_item_pool(2));
}

TEST_F(Migration, ALiveTwinInTheTargetKeepsTheMoverAndItsStacksAtHome) {
    LogCapture log;
    place<Brimlet>(group(1), 5, tile_middle(31, 5), 1);
    item_id logs = carry(5, type_of<Log>(), 4, world_tile(31, 5));
    get_entity(5)->p = tile_middle(33, 5);
    place<Cow>(group(2), 5, tile_middle(40, 7));
    tilemap.entity_group_registry[5] = 1;  // the registry still names the mover's group

    migrate_group_crossers();

    EXPECT_EQ(group(1).entities.count, 1);
    EXPECT_EQ(group(2).entities.count, 1);
    EXPECT_NE(storage_array<Brimlet>(group(1).entities).find_first([](const Brimlet&) { return true; }), nullptr);
    // Refused before anything moved: the stack is still in the carrier's own group's pool.
    EXPECT_EQ(pool_of(logs), 1u);
    EXPECT_EQ(group(2).item_pool.stacks.size(), 0u);
    EXPECT_EQ(log.with(LOG_WARNING),
              std::vector<std::string>{"entity.migrate duplicate id=5 type=Brimlet source_group=1 target_group=2 "
                                       "source_p={1072, 176} target_p={1296, 240}; keeping source"});

    // A DESTROYED record with the id in the target does not block.
    mark_destroyed(*get_cow(&group(2), 5));
    migrate_group_crossers();
    EXPECT_EQ(group(1).entities.count, 0);
    EXPECT_EQ(group(2).entities.count, 2);
    EXPECT_EQ(pool_of(logs), 2u);
}

TEST_F(Migration, AStackTheLocatorDoesNotKnowHoldsTheCarrierBack) {
    Brimlet* unit = place<Brimlet>(group(1), 5, tile_middle(31, 5), 1);
    item_id logs = carry(5, type_of<Log>(), 4, world_tile(31, 5));
    unit->p = tile_middle(33, 5);
    ItemSlot ghost = unit->item_slots.slots[0];
    ghost.stack_id = 777;
    unit->item_slots.slots.push_back(ghost);

    migrate_group_crossers();
    EXPECT_EQ(group(1).entities.count, 1);
    EXPECT_EQ(pool_of(logs), 1u);

    unit->item_slots.slots.pop_back();
    migrate_group_crossers();  // tried again next frame
    EXPECT_EQ(group(2).entities.count, 1);
    EXPECT_EQ(pool_of(logs), 2u);
}

TEST_F(Migration, RemovalTakesTheExactRecordAndKeepsTheLiveTwinRegistered) {
    LogCapture log;
    // The live record sits in the earlier slot, so a removal by id would take it.
    Cow* live = place<Cow>(group(1), 50, tile_middle(3, 3));
    Cow* gone = place<Cow>(group(1), 50, tile_middle(4, 4));
    mark_destroyed(*gone);

    EXPECT_TRUE(finalize_entity_removal(&group(1), gone));
    EXPECT_EQ(group(1).entities.count, 1);
    EXPECT_EQ(get_entity(50), live);
    EXPECT_EQ(live->p, tile_middle(3, 3));
    EXPECT_EQ(u64(tilemap.entity_group_registry.at(50)), 1u);
    EXPECT_EQ(log.with(), std::vector<std::string>{"entity.destroy id=50 owner=0 group=1"});

    // A record the group does not hold is refused and the registry stays.
    Cow stray;
    stray.id = 50;
    EXPECT_FALSE(finalize_entity_removal(&group(2), &stray));
    EXPECT_FALSE(finalize_entity_removal(nullptr, live));
    EXPECT_FALSE(finalize_entity_removal(&group(1), nullptr));
    EXPECT_EQ(log.with(LOG_WARNING), std::vector<std::string>{"entity.destroy failed: id=50 remove returned false"});
    EXPECT_EQ(u64(tilemap.entity_group_registry.at(50)), 1u);

    // The last record with the id takes its registry entry with it.
    mark_destroyed(*live);
    EXPECT_TRUE(finalize_entity_removal(&group(1), live));
    EXPECT_EQ(group(1).entities.count, 0);
    EXPECT_EQ(tilemap.entity_group_registry.count(50), 0u);
}

TEST_F(Migration, DestroyingByIdWithoutThePipelineDropsTheStacksAndRemovesAtOnce) {
    LogCapture log;
    EXPECT_FALSE(destroy_entity_by_id(0));
    EXPECT_FALSE(destroy_entity_by_id(404));
    tilemap.entity_group_registry[405] = 2;  // registered, but group 2 holds no such entity
    EXPECT_FALSE(destroy_entity_by_id(405));
    EXPECT_EQ(tilemap.entity_group_registry.count(405), 0u);
    tilemap.entity_group_registry[406] = 7;  // a group that is not active
    EXPECT_FALSE(destroy_entity_by_id(406));
    EXPECT_EQ(log.with(LOG_WARNING), (std::vector<std::string>{
                                         "entity.destroy failed: id=404 is not indexed",
                                         "entity.destroy failed: id=405 storage missing in group=2",
                                         "entity.destroy failed: id=406 group=7 missing",
                                     }));

    // A world-owned worker unit with a counter id has no row: no database is asked.
    place<Brimlet>(group(1), 6, tile_middle(7, 8));
    item_id logs = carry(6, type_of<Log>(), 2, world_tile(7, 8));
    EXPECT_TRUE(destroy_entity_by_id(6));
    EXPECT_EQ(get_entity_raw(6), nullptr);
    EXPECT_EQ(group(1).entities.count, 0);
    EXPECT_EQ(tilemap.entity_group_registry.count(6), 0u);
    ItemOwnerLookup owner = get_item_owner(logs);
    ASSERT_TRUE(owner.found);
    EXPECT_EQ(owner.owner, make_chunk_group_owner(1));  // on the ground where it stood
    EXPECT_EQ(get_item_pos(logs).pos, world_tile(7, 8));

    // An already DESTROYED entity counts as destroyed and is left for the flush.
    Cow* cow = place<Cow>(group(1), 7, tile_middle(2, 2));
    mark_destroyed(*cow);
    EXPECT_TRUE(destroy_entity_by_id(7));
    EXPECT_EQ(get_entity_raw(7), cow);

    // A saved, owned entity needs its row deleted; without a connection that fails and it lives.
    Cow* owned = place<Cow>(group(1), 8, tile_middle(2, 2), 3);
    owned->db_saved = true;
    log.clear();
    EXPECT_FALSE(destroy_entity_by_id(8));
    EXPECT_EQ(get_entity(8), owned);
    ASSERT_EQ(log.with(LOG_ERROR).size(), 1u);
    EXPECT_EQ(log.with(LOG_ERROR)[0].rfind("entity.destroy db delete failed id=8 error=", 0), 0u);
}

TEST_F(Migration, DestroyingInPipelineModeOnlyMarksTheEntityForTheFlush) {
    test_support::TestDatabase database;
    ASSERT_TRUE(database.ok()) << database.error();
    install_server_outbox();
    ASSERT_TRUE(db_connect(main_db, database.url().c_str()).ok);
    ASSERT_TRUE(db_async_start(main_db));

    Brimlet* unit = place<Brimlet>(group(1), 9, tile_middle(2, 2), 3);
    unit->db_saved = true;
    EXPECT_TRUE(destroy_entity_by_id(9));
    EXPECT_TRUE(is_destroyed(*unit));
    EXPECT_EQ(get_entity(9), nullptr);
    EXPECT_EQ(get_entity_raw(9), unit);  // still stored until the flush removes it
    EXPECT_EQ(group(1).entities.count, 1);
    db_disconnect(main_db);
}

}  // namespace
}  // namespace group_tests
