// Entities changing group as they walk, and leaving the world for good.
//
// Everything here runs on the main thread between frames, while the group threads wait at
// their barrier, so group storages, item pools and the registry change with no thread reading.
#include "definitions.h"
#include "game/chunk.h"
#include "game/entity/brimlet.h"
#include "game/entity/entity.h"
#include "game/generated_ids.h"
#include "game/item/item_owner.h"
#include "game/item/item_pool.h"
#include "game/object_kinds.h"
#include "game/outbox.h"

namespace {

bool destroyed(const Entity& entity) { return has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED); }

// Whether every carried slot names a stack that the locator table knows in an active pool.
bool carried_stacks_movable(const Entity& entity) {
    for (const ItemSlot& slot : entity.item_slots.slots) {
        if (slot.stack_id == 0) return false;
        ItemLocatorLookup locator = get_item_locator(slot.stack_id);
        if (!locator.found || !get_chunk_group(locator.locator.pool_id)) return false;
    }
    return true;
}

// Moves the carried stacks into the target's pool; false at the first failed move (the stacks
// moved before it stay in the target pool, still carried, and are found there next pass).
bool move_carried_stacks(const Entity& entity, ChunkGroup& target) {
    if (entity.item_slots.slots.empty()) return true;
    std::lock_guard lock(item_pools_mutex);
    size_t needed = entity.item_slots.slots.size();
    target.item_pool.stacks.reserve(target.item_pool.stacks.size() + needed);
    target.item_pool.placements.reserve(target.item_pool.placements.size() + needed);
    // A copy of the ids: a move may rewrite the slots' back links.
    std::vector<item_id> ids;
    ids.reserve(needed);
    for (const ItemSlot& slot : entity.item_slots.slots)
        if (slot.stack_id != 0) ids.push_back(slot.stack_id);
    for (item_id id : ids)
        if (!migrate_item_stack_to_pool(id, target.id)) return false;
    return true;
}

// get_chunk_group by position, remembering the last chunk looked up: neighbours in storage
// order mostly stand in the same chunk, and the chunk table does not change during the pass.
struct GroupOfPosition {
    bool known = false;
    chunk_key key;
    ChunkGroup* group = nullptr;

    ChunkGroup* operator()(world_pos p) {
        chunk_key at = world_to_chunk(p);
        if (!known || !(at == key)) {
            Chunk* chunk = get_chunk(at);
            group = chunk ? chunk->group : nullptr;
            key = at;
            known = true;
        }
        return group;
    }
};

template <class K>
void migrate_kind_out(ChunkGroup& source) {
    auto& array = storage_array<K>(source.entities);
    GroupOfPosition group_of;
    for (auto it = array.begin(); it != array.end(); ++it) {
        K& entity = *it;
        if (destroyed(entity)) continue;
        ChunkGroup* target = group_of(entity.p);
        if (!target || target == &source) continue;
        if (!carried_stacks_movable(entity)) continue;

        // The duplicate test comes before anything moves, so that a refused entity keeps its
        // stacks in its own group's pool.
        if (Entity* twin = find_live_entity_in_storage(target->entities, entity.id)) {
            log_warning(TOPIC_CONTENT,
                        "entity.migrate duplicate id=% type=% source_group=% target_group=% source_p=% "
                        "target_p=%; keeping source",
                        entity.id, entity.entity_type, source.id, target->id, entity.p, twin->p);
            continue;
        }
        if (!move_carried_stacks(entity, *target)) continue;

        entity_id id = entity.id;
        BucketLocator from = it.locator();
        storage_array<K>(target->entities).emplace(std::move(entity));
        ++target->entities.count;
        raise_notice(target->entities.notices);
        register_entity_in_group(id, target);
        array.remove(from);
        if (source.entities.count > 0) --source.entities.count;
    }
}

// Removes exactly this record from the group's storage.
bool remove_entity_record(ChunkGroup& group, Entity& entity) {
    bool removed = false;
    visit_entity(entity, [&]<class K>(K& record) {
        auto& array = storage_array<K>(group.entities);
        BucketLocator where;
        if (!array.locate(&record, where)) return;
        array.remove(where);
        if (group.entities.count > 0) --group.entities.count;
        removed = true;
    });
    return removed;
}

// The active group that still holds a live record with the id, or null.
ChunkGroup* group_with_live_entity(entity_id id) {
    for (ChunkGroup* group : tilemap.active_groups)
        if (group && find_live_entity_in_storage(group->entities, id)) return group;
    return nullptr;
}

}  // namespace

void migrate_entities_out(ChunkGroup* source) {
    if (!source) return;
    migrate_kind_out<Cow>(*source);
    migrate_kind_out<Brimlet>(*source);
    migrate_kind_out<Pig>(*source);
}

bool finalize_entity_removal(ChunkGroup* group, Entity* entity) {
    if (!group || !entity) return false;
    entity_id id = entity->id;
    player_id owner = entity->owner_id;
    chunk_group_id group_id = group->id;

    send_replication_destroy_entity(*entity);
    // A unit removed while it works takes its tree with it.
    visit_entity(*entity, []<class K>(K& record) {
        if constexpr (std::is_same_v<K, Brimlet>) brimlet_release_behaviour(record);
    });
    // By its slot, not by id: a live record with the same id (a DESTROYED one waits here for
    // the flush while its id is used again) must not be the one that goes.
    if (!remove_entity_record(*group, *entity)) {
        log_warning(TOPIC_DATABASE, "entity.destroy failed: id=% remove returned false", id);
        return false;
    }
    if (ChunkGroup* holder = group_with_live_entity(id))
        register_entity_in_group(id, holder);
    else
        tilemap.entity_group_registry.erase(id);
    log_info(TOPIC_DATABASE, "entity.destroy id=% owner=% group=%", id, owner, group_id);
    return true;
}

bool destroy_entity_by_id(entity_id id) {
    if (id == 0) return false;
    auto indexed = tilemap.entity_group_registry.find(id);
    if (indexed == tilemap.entity_group_registry.end()) {
        log_warning(TOPIC_DATABASE, "entity.destroy failed: id=% is not indexed", id);
        return false;
    }
    chunk_group_id group_id = indexed->second;
    ChunkGroup* group = get_chunk_group(group_id);
    if (!group) {
        log_warning(TOPIC_DATABASE, "entity.destroy failed: id=% group=% missing", id, group_id);
        return false;
    }
    Entity* entity = find_live_entity_in_storage(group->entities, id);
    if (!entity) entity = find_entity_in_storage(group->entities, id);
    if (!entity) {
        tilemap.entity_group_registry.erase(id);
        log_warning(TOPIC_DATABASE, "entity.destroy failed: id=% storage missing in group=%", id, group_id);
        return false;
    }
    if (destroyed(*entity)) return true;

    world_tile fallback = world_to_tile(entity->p, 0);
    while (!entity->item_slots.slots.empty()) {
        item_id stack = entity->item_slots.slots.front().stack_id;
        if (!drop_entity_item_to_world(stack, fallback)) {
            log_error(TOPIC_ITEMS, "entity.destroy failed to drop carried stack entity=% stack=%", id, stack);
            return false;
        }
    }

    if (outbox_writes_deferred()) {
        (void)set_entity_destroyed(*entity, group);
        return true;
    }

    bool generated = is_generated_entity_id(id);
    bool has_row = !(entity->owner_id == 0 && !generated) && (entity->db_saved || generated);
    if (has_row) {
        DbRowWrite deleted = db_delete_entity(id);
        if (!deleted.ok) {
            log_error(TOPIC_DATABASE, "entity.destroy db delete failed id=% error=%", id, deleted.error);
            return false;
        }
    }
    (void)set_entity_destroyed(*entity, group);
    return finalize_entity_removal(group, entity);
}
