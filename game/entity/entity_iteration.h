// Walks over every entity of an EntityStorage: cows, then worker units, then pigs, each kind in
// bucket and slot order. The live walks skip tombstones (entities whose lifecycle has DESTROYED);
// the walk including destroyed entities visits every occupied slot, for finalisation.
#pragma once

#include "game/entity/brimlet.h"
#include "game/entity/cow.h"
#include "game/entity/entity.h"
#include "game/entity/pig.h"
#include "game/object_storage.h"

inline bool entity_is_destroyed(const Entity& entity) {
    return has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED);
}

// fn(entity, index) for every live entity; the index counts the entities visited before it.
template <class F>
void for_each_live_entity(EntityStorage& storage, F&& fn) {
    s64 index = 0;
    auto visit = [&](Entity& entity) {
        if (!entity_is_destroyed(entity)) fn(entity, index++);
    };
    storage_array<Cow>(storage).for_each(visit);
    storage_array<Brimlet>(storage).for_each(visit);
    storage_array<Pig>(storage).for_each(visit);
}

// fn(entity) for every live entity, in the same order.
template <class F>
void for_each_entity(EntityStorage& storage, F&& fn) {
    for_each_live_entity(storage, [&](Entity& entity, s64) { fn(entity); });
}

// fn(entity) for every stored entity, tombstones included.
template <class F>
void for_each_entity_including_destroyed(EntityStorage& storage, F&& fn) {
    auto visit = [&](Entity& entity) { fn(entity); };
    storage_array<Cow>(storage).for_each(visit);
    storage_array<Brimlet>(storage).for_each(visit);
    storage_array<Pig>(storage).for_each(visit);
}
