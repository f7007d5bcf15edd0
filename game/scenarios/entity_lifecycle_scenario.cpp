// "entity_lifecycle": live and including-destroyed entity walks, a generated animal and its id,
// persistence eligibility, huntability and lethal damage, all on storages and records of its own.
#include "game/entity/entity_iteration.h"
#include "game/generated_ids.h"
#include "game/scenarios/scenarios.h"

namespace {

// What one walk saw. An empty walk leaves `contiguous` true, and `first` has meaning only when
// `visited` is above 0.
struct LiveWalk {
    s64 visited = 0;
    bool contiguous = true;
    entity_id first;
};

// Compares the index handed to the callback with the number of entities seen so far, so the
// expected sequence is 0, 1, 2 and so on. One mismatch clears `contiguous` for good.
LiveWalk walk_live(EntityStorage& storage) {
    LiveWalk walk;
    for_each_live_entity(storage, [&](Entity& entity, s64 index) {
        if (walk.visited == 0) walk.first = entity.id;
        walk.contiguous &= index == walk.visited;
        ++walk.visited;
    });
    return walk;
}

// Builds a loose record that is in no storage. NONE carries no DESTROYED flag, and the id is left
// for the caller to set where the check needs one.
template <class K>
K live_animal(player_id owner, s32 health) {
    K record;
    record.owner_id = owner;
    record.health = health;
    record.lifecycle_state = ENTITY_STATE::NONE;
    return record;
}

}  // namespace

bool run_entity_lifecycle_test() {
    bool all = true;
    // Two different types are stored so that the walk has to carry its index from one type to the
    // next: 0 for one animal, 1 for the other.
    EntityStorage storage;
    Cow cow;
    cow.id = entity_id(910001);
    (void)entity_storage_add(storage, cow);
    Pig pig;
    pig.id = entity_id(910002);
    (void)entity_storage_add(storage, pig);

    LiveWalk walk = walk_live(storage);
    all &= test_expect(walk.visited == 2, "ordinary entity iteration includes live entities");
    all &= test_expect(walk.contiguous, "ordinary entity iteration has contiguous live indices");

    // Kept apart from `storage` so that assigning generated ids and the later reset do not touch
    // the two hand-numbered animals.
    EntityStorage generated;
    const world_pos position(123.0f, 456.0f);
    const world_tile tile = world_to_tile(position, 0);
    bool ok = add_generated_entity_to_storage<Cow>(&generated, position);
    // The predicate accepts any Cow; the count of 1 checked next is what makes this the generated
    // one.
    Cow* g = storage_array<Cow>(generated).find_first([](const Cow&) { return true; });
    all &= test_expect(generated.count == 1 && ok && g, "generated entity enters its concrete storage bucket");
    if (g) {
        all &= test_expect(g->owner_id == 0 && g->id == 0, "generated entity starts Gaia-owned with a temporary zero ID");
        all &= test_expect(g->p.x == position.x && g->p.y == position.y && g->entity_type == type_of<Cow>(),
                           "generated entity receives its requested position and concrete type");
        // The zero-id check has to come before this call, which replaces the temporary id. The
        // expected value is computed from the type and the tile under `position`.
        assign_generated_entity_ids(&generated);
        all &= test_expect(g->id == make_generated_entity_id(type_of<Cow>(), tile),
                           "generated entity receives a deterministic Gaia ID");
        all &= test_expect(entity_should_persist(g), "generated Gaia entity is eligible for persistence");
        all &= test_expect(g->id == make_generated_entity_id(type_of<Cow>(), tile),
                           "generated entity ID is stable for the same type and tile");
        // Each id changes one input only, the tile's x by one or the type, so each comparison
        // shows that this input matters.
        entity_id other_tile = make_generated_entity_id(type_of<Cow>(), world_tile(tile.x + 1, tile.y));
        entity_id other_kind = make_generated_entity_id(type_of<Pig>(), tile);
        all &= test_expect(other_tile != g->id && other_kind != g->id,
                           "generated entity ID differs for another tile or type");
    }

    // Like the `owned` cow below except for owner and id: owner 0 with a hand-set id is not to be
    // saved, owner 7 is. The generated cow above also has owner 0, yet persists.
    Cow temporary = live_animal<Cow>(player_id(0), 100);
    temporary.id = entity_id(910003);
    all &= test_expect(!entity_should_persist(&temporary), "temporary non-generated Gaia entity is not persisted");
    Cow owned = live_animal<Cow>(player_id(7), 100);
    owned.id = entity_id(910004);
    all &= test_expect(entity_should_persist(&owned), "player-owned entity remains eligible for persistence");
    Cow wild_cow = live_animal<Cow>(player_id(0), 100);
    all &= test_expect(entity_is_huntable(&wild_cow), "live Gaia cows are huntable");
    Pig wild_pig = live_animal<Pig>(player_id(0), 80);
    all &= test_expect(entity_is_huntable(&wild_pig), "live Gaia pigs are huntable");
    Brimlet unit = live_animal<Brimlet>(player_id(0), 100);
    all &= test_expect(!entity_is_huntable(&unit), "brimlets are not huntable");
    Pig tame_pig = live_animal<Pig>(player_id(7), 80);
    all &= test_expect(!entity_is_huntable(&tame_pig), "player-owned animals are not huntable");
    // 30 health less 50 would be -20, so a result of 0 proves the clamp. Owner and type match the
    // huntable wild_cow, so the refusal that follows comes from the damage.
    Cow prey = live_animal<Cow>(player_id(0), 30);
    bool killed = damage_entity(&prey, 50);
    all &= test_expect(killed && prey.health == 0, "damage_entity reports lethal damage and clamps health to zero");
    all &= test_expect(!entity_is_huntable(&prey), "zero-health animals are not huntable");

    // `g` points into this storage and must not be used after the reset.
    reset_entity_storage(generated);

    // Sets the flag in place and leaves the record stored, which makes it a tombstone. If the
    // lookup found nothing, the walk would still visit 2 and the checks below would fail.
    Entity* destroyed = find_entity_in_storage(storage, entity_id(910001));
    if (destroyed) destroyed->lifecycle_state |= ENTITY_STATE::DESTROYED;
    walk = walk_live(storage);
    s64 for_each_count = 0;
    for_each_entity(storage, [&](Entity&) { ++for_each_count; });
    s64 stored = 0;
    s64 tombstones = 0;
    // Counts both groups in one pass: 2 stored, 1 of them destroyed, against 1 seen by the live
    // walks.
    for_each_entity_including_destroyed(storage, [&](Entity& entity) {
        ++stored;
        if (entity_is_destroyed(entity)) ++tombstones;
    });
    all &= test_expect(walk.visited == 1, "ordinary entity iteration skips destroyed entities");
    // With the Cow hidden, the Pig must be first and have index 0; a gap left for the tombstone
    // would clear `contiguous`.
    all &= test_expect(walk.visited == 1 && walk.first == entity_id(910002) && walk.contiguous,
                       "indices remain contiguous after skipping a destroyed entity");
    all &= test_expect(for_each_count == 1, "for_each_entity skips destroyed entities");
    all &= test_expect(stored == 2 && tombstones == 1,
                       "including-destroyed entity iteration retains tombstones for finalization");

    reset_entity_storage(storage);
    return all;
}

void register_entity_lifecycle_test() {
    test_register(TestCase{.name = "entity_lifecycle",
                           .category = "Unit",
                           .description =
                               "Live entity iteration hides tombstones while including-destroyed iteration retains them.",
                           .kind = TEST_KIND::EXTERNAL,
                           .flags = 1,
                           .run = run_entity_lifecycle_test});
}
