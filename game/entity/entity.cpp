// Entities: spawning from class default objects, storage in the chunk groups, lookups by id,
// huntability and damage.
#include "game/entity/entity.h"

#include "definitions.h"
#include "game/cdo.h"
#include "game/chunk.h"
#include "game/entity/brimlet.h"
#include "game/entity/cow.h"
#include "game/entity/pig.h"
#include "game/id_counters.h"
#include "game/outbox.h"
#include "game/shared_members.h"

namespace {

// The cast relies on ENTITY_TYPE using the same numbers as the class kinds.
template <class K>
constexpr ENTITY_TYPE kind_index() {
    return ENTITY_TYPE(ClassKind<K>::kind);
}

bool destroyed(const Entity& entity) { return has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED); }

// The record with the id: the live one when there is one, else the first DESTROYED one.
Entity* find_entity_preferring_live(EntityStorage& storage, entity_id id) {
    if (Entity* live = find_live_entity_in_storage(storage, id)) return live;
    return find_entity_in_storage(storage, id);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Spawning

template <class K>
EntitySpawnSpec make_entity_spawn_spec(player_id owner, world_pos pos, entity_id id) {
    return EntitySpawnSpec{kind_index<K>(), id, owner, pos};
}

template <class K>
EntitySpawnResult spawn_entity(player_id owner, world_pos pos) {
    // Id 0 stands for "none yet": spawn_entity_from_spec then allocates one.
    return spawn_entity_from_spec<K>(make_entity_spawn_spec<K>(owner, pos, 0));
}

// Type and place are checked before an id is drawn, so a spawn refused for either reason uses up
// no id.
template <class K>
EntitySpawnResult spawn_entity_from_spec(const EntitySpawnSpec& spec) {
    if (spec.entity_type != kind_index<K>()) return entity_spawn_error(EntitySpawnError::INVALID_ENTITY_TYPE);
    ChunkGroup* group = get_chunk_group(spec.pos);
    if (!group) return entity_spawn_error(EntitySpawnError::MISSING_CHUNK_GROUP);

    // The id is settled in a copy, as the caller's spec is const; the caller learns a newly drawn
    // id from the result.
    EntitySpawnSpec settled = spec;
    if (settled.id != 0)
        remember_entity_id(settled.id);
    else
        settled.id = allocate_entity_id();

    K record = create_entity_from_spawn_spec<K>(settled);
    return attach_entity_to_group(group, record);
}

template <class K>
K create_entity_from_spawn_spec(const EntitySpawnSpec& spec) {
    // The default objects have to be registered before entity_cdo is asked for one; without one,
    // load_cdo fills the record directly.
    register_entity_cdos();
    K record;
    if (const Entity* cdo = entity_cdo(type_of<K>()))
        record = static_cast<const K&>(*cdo);
    else
        load_cdo<K>(nullptr, record);
    // A class default object never works, but a tree is its unit's own and is never shared.
    if constexpr (std::is_same_v<K, Brimlet>) record.behaviour = nullptr;
    // Comes last, because the copy of the default object overwrites the whole record, including
    // id, owner and position.
    apply_entity_spawn_spec(record, spec);
    return record;
}

template <class K>
K& apply_entity_spawn_spec(K& record, const EntitySpawnSpec& spec) {
    init_entity(record, spec.id, spec.owner, spec.pos);
    // Written again so that the type matches K whatever the copied record held.
    record.entity_type = type_of<K>();
    return record;
}

// Stores a copy of the record, counts and registers it, and for an owned entity writes it to the
// database. If that write fails, the storage, the count and the registry entry are put back.
template <class K>
EntitySpawnResult attach_entity_to_group(ChunkGroup* group, const K& record) {
    if (!group) return entity_spawn_error(EntitySpawnError::MISSING_CHUNK_GROUP);
    if (record.id == 0) return entity_spawn_error(EntitySpawnError::INVALID_ID);

    // get_entity returns live records only, so a DESTROYED record with the same id does not block
    // the attach.
    if (Entity* existing = get_entity(record.id)) {
        log_warning(TOPIC_CONTENT,
                    "entity.attach duplicate id=% incoming_type=% existing_type=% incoming_p=% existing_p=% "
                    "target_group=%; keeping existing",
                    record.id, record.entity_type, existing->entity_type, record.p, existing->p, group->id);
        return entity_spawn_error(EntitySpawnError::DUPLICATE_ID);
    }

    // A DESTROYED twin awaiting the frame flush may hold the registry entry; a failed write
    // gives it back.
    auto previous = tilemap.entity_group_registry.find(record.id);
    bool had_entry = previous != tilemap.entity_group_registry.end();
    // The group id is copied out now, since the registration below may overwrite the entry.
    chunk_group_id previous_group = had_entry ? previous->second : chunk_group_id{};

    auto& array = storage_array<K>(group->entities);
    auto added = array.add(record);
    // The count is kept by hand beside the arrays, so each add or remove made here has to adjust
    // it.
    ++group->entities.count;
    raise_notice(group->entities.notices);
    register_entity_in_group(record.id, group);

    // An entity without an owner is done at this point: it is not written to the database here.
    if (record.owner_id == 0) return entity_spawn_ok(record.id);

    // The stored record itself is written (and flagged for the frame flush), not a record found
    // again by id, which could be the DESTROYED twin.
    DbRowWrite written = db_upsert_entity(*added.record);
    if (!written.ok) {
        // Removal goes by locator and not by id, because a DESTROYED twin in the same array would
        // share the id.
        array.remove(added.locator);
        if (group->entities.count > 0) --group->entities.count;
        // Say a DESTROYED twin had id 7 registered in group 3 and the attach moved the entry to
        // group 5: the failed write sets it back to 3. Without an earlier entry, id 7 is erased.
        if (had_entry)
            tilemap.entity_group_registry.insert_or_assign(record.id, previous_group);
        else
            tilemap.entity_group_registry.erase(record.id);
        log_error(TOPIC_DATABASE, "entity.spawn persistence failed id=% type=% owner=% error=%", record.id,
                  record.entity_type, record.owner_id, written.error);
        return entity_spawn_error(EntitySpawnError::PERSISTENCE_FAILED);
    }
    return entity_spawn_ok(record.id);
}

// Builds the animal from the member defaults of its C++ type and not from the class default
// object, which is why health is set by hand. Only Cow and Pig are instantiated below, so the 80
// is the pig's.
template <class K>
bool add_generated_entity_to_storage(EntityStorage* storage, world_pos pos) {
    if (!storage) return false;
    K animal;
    animal.p = pos;
    animal.health = std::is_same_v<K, Cow> ? 100 : 80;
    animal.lifecycle_state = ENTITY_STATE::NONE;
    entity_storage_add<K>(*storage, animal);
    return true;
}

// The spawn templates are defined in this source, so other sources can link only to the kinds
// instantiated here. The macro is expanded once per entry of ENTITY_KINDS and uses just the class
// name.
#define BRIM_ENTITY_SPAWN_INSTANCES_(C, E, l)                                                   \
    template EntitySpawnSpec make_entity_spawn_spec<C>(player_id, world_pos, entity_id);       \
    template EntitySpawnResult spawn_entity<C>(player_id, world_pos);                         \
    template EntitySpawnResult spawn_entity_from_spec<C>(const EntitySpawnSpec&);             \
    template C create_entity_from_spawn_spec<C>(const EntitySpawnSpec&);                       \
    template C& apply_entity_spawn_spec<C>(C&, const EntitySpawnSpec&);                        \
    template EntitySpawnResult attach_entity_to_group<C>(ChunkGroup*, const C&);
ENTITY_KINDS(BRIM_ENTITY_SPAWN_INSTANCES_)
template bool add_generated_entity_to_storage<Cow>(EntityStorage*, world_pos);
template bool add_generated_entity_to_storage<Pig>(EntityStorage*, world_pos);

// Turns a type known only at run time into the matching template call. A new kind needs its own
// case, or it is refused as INVALID_ENTITY_TYPE.
EntitySpawnResult spawn_entity_by_type(ENTITY_TYPE entity_type, player_id owner, world_pos pos) {
    switch (entity_type) {
        case ENTITY_TYPE::COW:
            return spawn_entity<Cow>(owner, pos);
        case ENTITY_TYPE::BRIMLET:
            return spawn_entity<Brimlet>(owner, pos);
        case ENTITY_TYPE::PIG:
            return spawn_entity<Pig>(owner, pos);
        default:
            return entity_spawn_error(EntitySpawnError::INVALID_ENTITY_TYPE);
    }
}

// Leaves health and entity_type alone, so a record copied from a default object keeps its health
// and the animals' init sets theirs afterwards.
void init_entity(Entity& entity, entity_id id, player_id owner, world_pos pos) {
    entity.id = id;
    entity.owner_id = owner;
    entity.p = pos;
    entity.lifecycle_state = ENTITY_STATE::NONE;
    entity.dirty = false;
    entity.persist_dirty = false;
    entity.last_persist_time = 0;
}

// ---------------------------------------------------------------------------------------------
// Lookups

Entity* find_live_entity_in_storage(EntityStorage& storage, entity_id id) {
    Entity* found = nullptr;
    // The loop over the kinds has no early exit; the test of `found` skips the remaining arrays
    // once a record has turned up.
    EntityKinds::for_each([&]<class K>(std::type_identity<K>) {
        if (!found)
            found = storage_array<K>(storage).find_first(
                [&](const K& record) { return record.id == id && !destroyed(record); });
    });
    return found;
}

// Searches only the group named by the registry; a record stored in another group is not found.
Entity* get_entity_raw(entity_id id) {
    ChunkGroup* group = get_entity_group(id);
    return group ? find_entity_preferring_live(group->entities, id) : nullptr;
}

ChunkGroup* get_entity_group(entity_id id) {
    auto it = tilemap.entity_group_registry.find(id);
    return it == tilemap.entity_group_registry.end() ? nullptr : get_chunk_group(it->second);
}

// Adds the DESTROYED bit and keeps the other lifecycle bits. The state from before is returned, so
// a caller can tell whether the entity was already destroyed.
ENTITY_STATE set_entity_destroyed(Entity& entity, ChunkGroup* holder) {
    ENTITY_STATE before =
        shared_update(entity.lifecycle_state, [](ENTITY_STATE state) { return state | ENTITY_STATE::DESTROYED; });
    if (holder) {
        raise_notice(holder->entities.notices, NOTICE_FLUSH);
    } else {
        // Without a known holder, all groups are told to flush, as any of them might store the
        // entity.
        for (ChunkGroup& group : tilemap.groups) raise_notice(group.entities.notices, NOTICE_FLUSH);
    }
    return before;
}

Entity* get_entity(entity_id id) {
    Entity* entity = get_entity_raw(id);
    return entity && !destroyed(*entity) ? entity : nullptr;
}

bool is_entity_in_chunk(const Entity& entity, chunk_key key) {
    chunk_key own = tile_to_chunk(world_to_tile(entity.p, 0), 0);
    // Compares the chunks found and not the keys, so two keys that lead to the same chunk count as
    // equal.
    return get_chunk(own) == get_chunk(key);
}

bool entity_should_persist(const Entity* entity) {
    // An unowned entity still qualifies when its id carries the generated bit.
    return entity && (entity->owner_id != 0 || (u64(entity->id) & GENERATED_ID_BIT) != 0);
}

bool entity_is_huntable(const Entity* entity) {
    if (!entity || entity->owner_id != 0 || destroyed(*entity) || entity->health < 1) return false;
    return entity->entity_type == type_of<Cow>() || entity->entity_type == type_of<Pig>();
}

// Health stops at 0: 30 minus 50 gives -20, stored as 0, and the result is true. The subtraction
// runs in 64 bits so that it cannot overflow. A hit on an entity already at 0 returns true again,
// and the lifecycle state is left to the caller.
bool damage_entity(Entity* entity, s32 amount) {
    if (!entity || amount <= 0) return false;
    entity->dirty = true;
    s64 left = s64(entity->health) - s64(amount);
    entity->health = left < 0 ? 0 : s32(left);
    return left <= 0;
}
