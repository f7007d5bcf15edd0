// Entities: the things in the world that move (the animals and the players' worker units).
//
// `Entity` is the base record of the three entity kinds (ENTITY_KINDS in game/object.h). Every
// entity lives in the EntityStorage of exactly one chunk group. The initialiser sets
// `object_type` to Entity and every other member to zero; the kinds set the kind reference.
#pragma once

#include "engine/reflection.h"
#include "game/coordinates.h"
#include "game/item/item_slot.h"
#include "game/object.h"

// A bit set: a live entity holds NONE; destruction adds DESTROYED (value 3). Tests read the
// DESTROYED bit alone.
#define ENTITY_STATE_LIST(X) X(NONE, 1) X(DESTROYED, 2)
BRIM_ENUM(ENTITY_STATE, u8, true, ENTITY_STATE_LIST)
BRIM_FLAG_OPERATORS(ENTITY_STATE)

// The root of a behaviour tree, built by the task system.
struct BehaviourNode;

struct Entity : Object {
    Type entity_type;    // the kind
    entity_id id;        // 0: not yet assigned; generated ids carry the generated-id bit
    player_id owner_id;  // 0: the world owner
    world_pos p;         // position in world units
    vec2 v;              // velocity, world units per second
    vec2 a;              // acceleration, world units per second squared
    s32 health = 0;
    ENTITY_STATE lifecycle_state{};
    ItemSlotStorage item_slots;  // the stacks the entity carries (owner kind ENTITY)
    bool dirty = false;
    bool persist_dirty = false;
    bool db_saved = false;
    f64 last_persist_time = 0;  // seconds since start of the last database write; 0 never

    Entity();
};
BRIM_REFLECT(Entity, base<Object>("object"),
             type_field("entity_type", &Entity::entity_type, ClassFamily::ENTITY, JsonIgnore),
             field("id", &Entity::id), field("owner_id", &Entity::owner_id), field("p", &Entity::p, Editor),
             field("v", &Entity::v), field("a", &Entity::a), field("health", &Entity::health, Editor),
             field("lifecycle_state", &Entity::lifecycle_state),
             field("item_slots", &Entity::item_slots, NoNetworking | JsonIgnore),
             field("dirty", &Entity::dirty, NoNetworking | JsonIgnore),
             field("persist_dirty", &Entity::persist_dirty, NoNetworking | JsonIgnore),
             field("db_saved", &Entity::db_saved, NoNetworking | JsonIgnore),
             field("last_persist_time", &Entity::last_persist_time, NoNetworking | JsonIgnore))

inline Entity::Entity() { object_type = type_of<Entity>(); }
