// Entities: spawning from class default objects with its errors and the id counter, attaching
// with the duplicate test, owned spawns and their database write, the lookups, damage and
// huntability.
#include <gtest/gtest.h>

#include "game/entity/brimlet.h"
#include "game/entity/cow.h"
#include "game/entity/pig.h"
#include "game/generated_ids.h"
#include "game/id_counters.h"
#include "game/server/entity_rows.h"
#include "tests/game/groups/group_world.h"
#include "tests/support/test_database.h"

namespace group_tests {
namespace {

// Spawns, attaches, looks up and damages entities in a two-chunk world and checks both the
// returned result and the shared state behind it. That state is the id counter, the per-group
// entity storages and the registry that maps an id to its group. A spawn takes its group from the
// chunk under the position, attaches the record there, and for an owned entity either writes it to
// the database at once or queues it for the pipeline. Tests that depend on exact ids store a known
// counter value first.
class Entities : public GroupWorld {
protected:
    // The base set-up must run first: it resets the world, so chunks added before it would be
    // lost.
    void SetUp() override {
        GroupWorld::SetUp();
        add_grouped_chunk(chunk_key(0, 0));
        // A chunk is 32 tiles wide, so this one covers tiles x 32..63. Tests use tile 40 to land
        // in group 2 and small tile numbers to land in group 1.
        add_chunk_to(group(2), chunk_key(1, 0));
    }
};

TEST_F(Entities, SpawnedAnimalsAreCopiesOfTheClassDefaultObjectInTheGroupOfTheirChunk) {
    // The counter holds the next id to hand out, so the spawn gets 10 and leaves 11.
    next_entity_id.store(10);
    EntitySpawnResult result = spawn_cow(0, tile_middle(40, 3));  // chunk (1, 0): group 2
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.error, EntitySpawnError::NONE);
    EXPECT_EQ(u64(result.id), 10u);
    EXPECT_EQ(next_entity_id.load(), 11u);

    Cow* cow = get_cow(&group(2), result.id);
    ASSERT_NE(cow, nullptr);
    EXPECT_EQ(get_entity(result.id), cow);
    EXPECT_EQ(cow->health, SPAWNED_COW_HEALTH);  // from data/CDO/Cow.cdo
    EXPECT_EQ(cow->entity_type, type_of<Cow>());
    // The two type fields differ on purpose: entity_type names the concrete class, object_type the
    // Entity base.
    EXPECT_EQ(cow->object_type, type_of<Entity>());
    EXPECT_EQ(cow->p, tile_middle(40, 3));
    EXPECT_EQ(cow->lifecycle_state, ENTITY_STATE::NONE);
    EXPECT_EQ(cow->state, COW_STATE::IDLE);
    EXPECT_FALSE(cow->dirty);
    EXPECT_FALSE(cow->persist_dirty);  // world-owned: nothing is written
    EXPECT_EQ(group(2).entities.count, 1);
    EXPECT_EQ(u64(tilemap.entity_group_registry.at(result.id)), 2u);
    EXPECT_TRUE(entity_is_huntable(cow));

    // Generated animals take fixed health instead of the class default object's.
    EntityStorage job;
    ASSERT_TRUE(add_generated_entity_to_storage<Cow>(&job, tile_middle(1, 1)));
    ASSERT_TRUE(add_generated_entity_to_storage<Pig>(&job, tile_middle(1, 1)));
    EXPECT_FALSE(add_generated_entity_to_storage<Cow>(nullptr, tile_middle(1, 1)));
    const Cow* generated_cow = storage_array<Cow>(job).find_first([](const Cow&) { return true; });
    const Pig* generated_pig = storage_array<Pig>(job).find_first([](const Pig&) { return true; });
    EXPECT_EQ(generated_cow->health, 100);
    EXPECT_EQ(generated_pig->health, 80);
    // Adding to a storage gives no id. The record stays at 0 until assign_generated_entity_ids
    // runs over the storage.
    EXPECT_EQ(u64(generated_cow->id), 0u);
    EXPECT_EQ(generated_cow->lifecycle_state, ENTITY_STATE::NONE);
    EXPECT_EQ(generated_cow->eatingtimer, 5.0f);
    EXPECT_EQ(generated_cow->wander_think_timer, -1.0f);
    EXPECT_EQ(job.count, 2);
}

TEST_F(Entities, SpawnErrorsLeaveNoTraceAndExplicitIdsRaiseTheCounter) {
    next_entity_id.store(10);
    struct Case {
        const char* name;
        EntitySpawnResult result;
        EntitySpawnError error;
        u64 counter_after;
    };
    // The spawns run while this array is being initialized, so all five have already happened when
    // the loop starts, and the checks after it cover their combined effect. Tile x -40 falls in
    // chunk -2 (rounding down), which is not resident.
    Case cases[] = {
        {"chunk not resident", spawn_cow(0, tile_middle(-40, 3)), EntitySpawnError::MISSING_CHUNK_GROUP, 10},
        {"kind NONE", spawn_entity_by_type(ENTITY_TYPE::NONE, 0, tile_middle(1, 1)),
         EntitySpawnError::INVALID_ENTITY_TYPE, 10},
        {"kind 4", spawn_entity_by_type(ENTITY_TYPE(4), 0, tile_middle(1, 1)), EntitySpawnError::INVALID_ENTITY_TYPE,
         10},
        {"kind 255", spawn_entity_by_type(ENTITY_TYPE(255), 0, tile_middle(1, 1)),
         EntitySpawnError::INVALID_ENTITY_TYPE, 10},
        {"a pig's spawn spec for a cow", spawn_entity_from_spec<Cow>(make_entity_spawn_spec<Pig>(0, tile_middle(1, 1), 0)),
         EntitySpawnError::INVALID_ENTITY_TYPE, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.result.ok);
        EXPECT_EQ(u64(c.result.id), 0u);
        EXPECT_EQ(c.result.error, c.error);
    }
    // These failures come before an id is taken. A failed database write is different: there the
    // id stays used up.
    EXPECT_EQ(next_entity_id.load(), 10u);
    EXPECT_EQ(group(1).entities.count + group(2).entities.count, 0);
    EXPECT_TRUE(tilemap.entity_group_registry.empty());

    // An explicit counter id raises the counter past it; a generated id does not.
    ASSERT_TRUE(spawn_entity_from_spec<Pig>(make_entity_spawn_spec<Pig>(0, tile_middle(1, 1), 500)).ok);
    EXPECT_EQ(next_entity_id.load(), 501u);
    // A generated id has bit 62 set. If it raised the counter, later counter ids would carry that
    // bit too and be taken for generated ones.
    entity_id generated = make_generated_entity_id(type_of<Pig>(), world_tile(2, 2));
    ASSERT_TRUE(spawn_entity_from_spec<Pig>(make_entity_spawn_spec<Pig>(0, tile_middle(2, 2), generated)).ok);
    EXPECT_EQ(next_entity_id.load(), 501u);
    EXPECT_EQ(spawn_entity_by_type(ENTITY_TYPE::PIG, 0, tile_middle(3, 3)).id, entity_id(501));

    // Attaching needs a group and an id.
    Cow loose;
    // The record also has id 0 here, so this result shows that the group is checked before the id.
    EXPECT_EQ(attach_entity_to_group(nullptr, loose).error, EntitySpawnError::MISSING_CHUNK_GROUP);
    EXPECT_EQ(attach_entity_to_group(&group(1), loose).error, EntitySpawnError::INVALID_ID);
}

TEST_F(Entities, ALiveIdIsNotAttachedTwiceWhileADestroyedOneDoesNotBlock) {
    LogCapture log;
    // Placing a record by hand does not touch the counter, so the 501 seen below can come only
    // from the spawn attempt.
    Cow* existing = place<Cow>(group(1), 500, tile_middle(1, 1));
    next_entity_id.store(10);

    // The newcomer differs in kind and in group, yet is refused: an id must be unique among live
    // entities across groups and kinds, not just within one storage.
    EntitySpawnResult twice = spawn_entity_from_spec<Pig>(make_entity_spawn_spec<Pig>(0, tile_middle(40, 1), 500));
    EXPECT_FALSE(twice.ok);
    EXPECT_EQ(twice.error, EntitySpawnError::DUPLICATE_ID);
    EXPECT_EQ(next_entity_id.load(), 501u);  // raised before the attach failed
    EXPECT_EQ(get_entity(500), existing);
    EXPECT_EQ(u64(tilemap.entity_group_registry.at(500)), 1u);
    EXPECT_EQ(group(2).entities.count, 0);
    EXPECT_EQ(log.with(LOG_WARNING),
              std::vector<std::string>{"entity.attach duplicate id=500 incoming_type=Pig existing_type=Cow "
                                       "incoming_p={1296, 48} existing_p={48, 48} target_group=2; keeping existing"});

    // This only sets a flag. The record and its registry entry stay, so the raw lookup still finds
    // it while get_entity filters it out.
    mark_destroyed(*existing);
    EXPECT_EQ(get_entity(500), nullptr);
    EXPECT_EQ(get_entity_raw(500), existing);
    EntitySpawnResult again = spawn_entity_from_spec<Pig>(make_entity_spawn_spec<Pig>(0, tile_middle(40, 1), 500));
    ASSERT_TRUE(again.ok);
    // Both records exist until the flush; the lookups give the live one.
    Entity* live = get_entity(500);
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live->entity_type, type_of<Pig>());
    EXPECT_EQ(get_entity_raw(500), live);
    EXPECT_EQ(u64(tilemap.entity_group_registry.at(500)), 2u);
}

TEST_F(Entities, AnOwnedSpawnWhoseWriteFailsIsUndone) {
    LogCapture log;
    // With no connection and no pipeline running, the immediate write of an owned spawn has to
    // fail.
    ASSERT_EQ(main_db.connection, nullptr);
    next_entity_id.store(3);
    EntitySpawnResult result = spawn_entity<Brimlet>(7, tile_middle(2, 2));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, EntitySpawnError::PERSISTENCE_FAILED);
    EXPECT_EQ(next_entity_id.load(), 4u);  // the taken id is not given back
    EXPECT_EQ(group(1).entities.count, 0);
    // Both the storage's total and the kind's own array must be rolled back, or they would
    // disagree.
    EXPECT_EQ(storage_array<Brimlet>(group(1).entities).count(), 0);
    EXPECT_TRUE(tilemap.entity_group_registry.empty());
    ASSERT_EQ(log.with(LOG_ERROR).size(), 1u);
    // rfind with position 0 tests for a prefix, which leaves the database's own error text
    // unchecked.
    EXPECT_EQ(log.with(LOG_ERROR)[0].rfind("entity.spawn persistence failed id=3 type=Brimlet owner=7 error=", 0), 0u);

    // A DESTROYED twin keeps its registry entry when the write of the new record fails.
    Cow* twin = place<Cow>(group(2), 9, tile_middle(40, 2));
    mark_destroyed(*twin);
    EXPECT_FALSE(spawn_entity_from_spec<Brimlet>(make_entity_spawn_spec<Brimlet>(7, tile_middle(2, 2), 9)).ok);
    EXPECT_EQ(u64(tilemap.entity_group_registry.at(9)), 2u);
    EXPECT_EQ(get_entity_raw(9), twin);
}

TEST_F(Entities, AnOwnedSpawnInPipelineModeIsFlaggedForTheFrameFlush) {
    test_support::TestDatabase database;
    ASSERT_TRUE(database.ok()) << database.error();
    install_server_outbox();
    ASSERT_TRUE(db_connect(main_db, database.url().c_str()).ok);
    // Once the pipeline runs, an owned spawn succeeds without waiting for its write; it sets
    // persist_dirty and queues the id instead.
    ASSERT_TRUE(db_async_start(main_db));

    EntitySpawnResult result = spawn_entity<Brimlet>(7, tile_middle(2, 2));
    ASSERT_TRUE(result.ok);
    Entity* unit = get_entity(result.id);
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(u64(unit->owner_id), 7u);
    EXPECT_TRUE(unit->persist_dirty);
    DirtyIdQueues queued = db_take_dirty_queues();
    EXPECT_EQ(queued.entity_ids, std::vector<entity_id>{result.id});
    // main_db is global, so it is disconnected here, before the local test database goes out of
    // scope.
    db_disconnect(main_db);
}

TEST_F(Entities, DamageClampsAtZeroAndReportsTheKill) {
    Cow* cow = place<Cow>(group(1), 1, tile_middle(1, 1));
    cow->health = 30;
    // Zero and negative amounts are ignored: a negative one does not heal, and neither marks the
    // entity dirty.
    EXPECT_FALSE(damage_entity(cow, 0));
    EXPECT_FALSE(damage_entity(cow, -5));
    EXPECT_FALSE(damage_entity(nullptr, 25));
    EXPECT_FALSE(cow->dirty);
    EXPECT_EQ(cow->health, 30);
    EXPECT_FALSE(damage_entity(cow, 25));
    EXPECT_EQ(cow->health, 5);
    EXPECT_TRUE(cow->dirty);
    // 5 - 25 would give -20; health stops at 0 and the call returns true for the kill.
    EXPECT_TRUE(damage_entity(cow, 25));
    EXPECT_EQ(cow->health, 0);
    EXPECT_TRUE(damage_entity(cow, 1));  // already at 0: still a kill, still 0
    EXPECT_EQ(cow->health, 0);
}

TEST_F(Entities, OnlyLiveWorldOwnedAnimalsWithHealthAreHuntable) {
    Cow* cow = place<Cow>(group(1), 1, tile_middle(1, 1));
    Pig* pig = place<Pig>(group(1), 2, tile_middle(1, 1));
    // This unit is live, has 100 health and no owner, just like the animals, so only its kind
    // rules it out.
    Brimlet* unit = place<Brimlet>(group(1), 3, tile_middle(1, 1));
    EXPECT_TRUE(entity_is_huntable(cow));
    EXPECT_TRUE(entity_is_huntable(pig));
    EXPECT_FALSE(entity_is_huntable(unit));
    EXPECT_FALSE(entity_is_huntable(nullptr));
    pig->health = 1;
    EXPECT_TRUE(entity_is_huntable(pig));
    pig->health = 0;
    EXPECT_FALSE(entity_is_huntable(pig));
    cow->owner_id = 4;
    EXPECT_FALSE(entity_is_huntable(cow));
    // The owner is cleared again so that the last check depends on the DESTROYED flag alone.
    cow->owner_id = 0;
    mark_destroyed(*cow);
    EXPECT_FALSE(entity_is_huntable(cow));
}

TEST_F(Entities, LookupsFollowTheRegistryAndChunkMembershipTheTile) {
    // x = 1024 is 32 tiles of 32 units, the very first position inside chunk (1, 0).
    Pig* pig = place<Pig>(group(2), 8, world_pos(1024.0f, 5.0f));
    EXPECT_EQ(get_entity(8), pig);
    EXPECT_EQ(get_pig(&group(2), 8), pig);
    EXPECT_EQ(get_cow(&group(2), 8), nullptr);
    EXPECT_EQ(get_pig(nullptr, 8), nullptr);
    EXPECT_TRUE(is_entity_in_chunk(*pig, chunk_key(1, 0)));
    EXPECT_FALSE(is_entity_in_chunk(*pig, chunk_key(0, 0)));
    // Membership is computed from the position: 1023.9 / 32 rounds down to tile 31, which is in
    // chunk (0, 0). The pig is still stored in group 2; changing p moves no record.
    pig->p = world_pos(1023.9f, 5.0f);
    EXPECT_TRUE(is_entity_in_chunk(*pig, chunk_key(0, 0)));

    // A registry entry naming a group that is not active finds nothing.
    tilemap.entity_group_registry[8] = 5;
    EXPECT_EQ(get_entity_raw(8), nullptr);
    EXPECT_EQ(get_entity(99), nullptr);
}

}  // namespace
}  // namespace group_tests
