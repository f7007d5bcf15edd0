/*
 * Creates build roots and the material hauls beneath them. A build is filled in, stored and
 * queued, then given its haul if one is needed, and only then is the owner notified, all under one
 * hold of the task mutex.
 */
#include "game/task/build_task.h"

#include "game/task/task_notify.h"

BuildTask* add_build_task(TaskManager* task_manager, world_tile tile, block_id block, player_id owner,
                          bool needs_materials) {
    if (!task_manager) return nullptr;
    std::lock_guard guard(task_system_mutex);
    BuildTask record;
    init_task(record, owner, 0);
    record.location = tile;
    record.blockid = block;
    BuildTask* root = task_add_root(*task_manager, record);
    if (!root) return nullptr;
    // The haul is linked before any unit sees the work, so a seek finds it first.
    if (needs_materials) add_buildsite_haul_task(task_manager, root);
    notify_task_owner(root->owner_id);
    return root;
}

BuildsiteHaulTask* add_buildsite_haul_task(TaskManager* task_manager, BuildTask* parent) {
    if (!task_manager || !parent) return nullptr;
    // When add_build_task is the caller this thread already holds the mutex, which works because
    // it is recursive.
    std::lock_guard guard(task_system_mutex);
    BuildsiteHaulTask record;
    init_task(record, parent->owner_id, parent->id);
    record.location = parent->location;
    record.blockid = parent->blockid;
    record.haul_state = HAUL_STATE::START;
    record.has_found_item = false;
    record.itemid = 0;
    return task_add_child(*task_manager, parent->id, record);
}
