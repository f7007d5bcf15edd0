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

// ---------------------------------------------------------------------------------------------
// Spawning, lookups and removal (game/entity/entity.cpp, game/entity/entity_migration.cpp)
//
// A spawned entity starts as a copy of its kind's class default object; its `EntitySpawnSpec` gives
// its id, owner and position. It is stored in the entity storage of the chunk group that holds its
// position, the entity registry learns the group, and an owned entity is written at once. Spawning,
// attaching, migration and removal run on the main thread while the group threads wait at their
// barrier; the lookups also run on the group threads during the step, reading only.

struct ChunkGroup;
struct EntityStorage;
struct Cow;
struct Brimlet;
struct Pig;

struct EntitySpawnSpec {
    ENTITY_TYPE entity_type = ENTITY_TYPE::NONE;
    entity_id id;  // 0: take the next counter id
    player_id owner;  // 0: the world
    world_pos pos;
};

#define ENTITY_SPAWN_ERROR_LIST(X)                                                                 \
    X(NONE, 0) X(INVALID_ENTITY_TYPE, 1) X(INVALID_ID, 2) X(DUPLICATE_ID, 3) X(MISSING_CHUNK_GROUP, 4) \
    X(STORAGE_INSERT_FAILED, 5) X(PERSISTENCE_FAILED, 6)
BRIM_ENUM(EntitySpawnError, u8, false, ENTITY_SPAWN_ERROR_LIST)

struct [[nodiscard]] EntitySpawnResult {
    bool ok = false;
    entity_id id;  // 0 on failure
    EntitySpawnError error = EntitySpawnError::NONE;
};

constexpr EntitySpawnResult entity_spawn_ok(entity_id id) { return {true, id, EntitySpawnError::NONE}; }
constexpr EntitySpawnResult entity_spawn_error(EntitySpawnError error) { return {false, 0, error}; }

// Per-kind operations, for K = Cow, Brimlet, Pig.
template <class K>
EntitySpawnSpec make_entity_spawn_spec(player_id owner, world_pos pos, entity_id id);
// spawn_entity_from_spec with id 0.
template <class K>
EntitySpawnResult spawn_entity(player_id owner, world_pos pos);
// INVALID_ENTITY_TYPE for an `EntitySpawnSpec` of another kind, MISSING_CHUNK_GROUP (no id taken)
// when the position's chunk has no group; then the id is settled (an explicit id raises the counter
// past it unless it is generated, id 0 takes the counter), the record is made and attached.
template <class K>
EntitySpawnResult spawn_entity_from_spec(const EntitySpawnSpec& spec);
// A copy of the kind's class default object with the `EntitySpawnSpec` applied; not stored.
template <class K>
K create_entity_from_spawn_spec(const EntitySpawnSpec& spec);
// Sets id, owner, position, lifecycle NONE, clears dirty and persist_dirty, last write time 0,
// and the kind; every other member stays.
template <class K>
K& apply_entity_spawn_spec(K& record, const EntitySpawnSpec& spec);
// Stores a copy of the record in the group and registers it. MISSING_CHUNK_GROUP, INVALID_ID
// (id 0), DUPLICATE_ID (a live entity has the id; a DESTROYED one does not block), and for an
// owned entity PERSISTENCE_FAILED when its write fails (the insert is undone).
template <class K>
EntitySpawnResult attach_entity_to_group(ChunkGroup* group, const K& record);
// World generation's insert into a job's own storage: a fresh animal (cow: health 100, pig: 80)
// without class default object, id 0 and owner 0. False for no storage. Cow and Pig only.
template <class K>
bool add_generated_entity_to_storage(EntityStorage* storage, world_pos pos);

EntitySpawnResult spawn_entity_by_type(ENTITY_TYPE entity_type, player_id owner, world_pos pos);

// Sets id, owner and position, lifecycle NONE, clears dirty and persist_dirty, last write time 0.
void init_entity(Entity& entity, entity_id id, player_id owner, world_pos pos);

// The entity with the id in the group the registry names (an inactive group is not searched).
// "raw" includes DESTROYED records; where a DESTROYED record still waits for the frame flush
// beside a live one with the same id, both lookups give the live one.
Entity* get_entity_raw(entity_id id);
Entity* get_entity(entity_id id);
// The active group the registry names for the id, the one those lookups search; null without.
ChunkGroup* get_entity_group(entity_id id);
// The DESTROYED bit, set indivisibly (a unit of another group may strike the same animal), with
// a notice to `holder`, the group whose storage holds the record, so that the frame flush walks
// it; every group is told when the holder is not known (null). Every setting of the bit on a
// stored entity goes through here. The state before. Any thread.
ENTITY_STATE set_entity_destroyed(Entity& entity, ChunkGroup* holder);
// The first record with the id in the storage that is not DESTROYED, or null.
Entity* find_live_entity_in_storage(EntityStorage& storage, entity_id id);
// Whether the tile under the entity lies in the chunk of the key.
bool is_entity_in_chunk(const Entity& entity, chunk_key key);
// Whether the entity has a row: an owned one, or a world-owned one with a generated id (it comes
// back with its chunk, so its row records what happened to it since).
bool entity_should_persist(const Entity* entity);
// A live, world-owned cow or pig with health of at least 1.
bool entity_is_huntable(const Entity* entity);
// Lowers health by the amount (not below 0) and marks the entity dirty; true when the blow
// killed it. Nothing for no entity or an amount of 0 or less.
bool damage_entity(Entity* entity, s32 amount);

// Moves every live entity of the group that stands in another group's chunk to that group,
// with its carried stacks. An entity that cannot move this pass stays and is tried next frame.
void migrate_entities_out(ChunkGroup* source);
// Takes exactly this record out of the group's storage (after sending its destruction); the
// registry entry goes only when no live record with the id remains.
bool finalize_entity_removal(ChunkGroup* group, Entity* entity);
// Drops the carried stacks, deletes the row (or leaves that to the frame flush in pipeline
// mode), marks the entity DESTROYED and removes it.
bool destroy_entity_by_id(entity_id id);
