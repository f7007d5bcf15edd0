/*
 * Brings the tasks of a building site back in line with the block itself. The block's material
 * rows and progress decide the path: finish the site, ensure a build task with a haul under it, or
 * ensure a build task and cancel its leftover hauls. The outcome is announced once, as the build
 * task with its children, and only if something was created, relinked or cancelled. Existing tasks
 * are reused, so repairing a correct site changes nothing.
 */
#include "game/task/task_repair.h"

#include <mutex>
#include <vector>

#include "definitions.h"
#include "game/chunk.h"
#include "game/object_kinds.h"
#include "game/outbox.h"
#include "game/player.h"
#include "game/task/build_task.h"
#include "game/task/task.h"
#include "game/task/task_lifecycle.h"

namespace {

bool belongs_to_block(const BuildTask& task, const Block& block) {
    return task_is_active(&task) && task.owner_id == block.owner_id && task.blockid == block.id &&
           task.location == block.pos;
}

// Accepts null so that the result of get_task can be passed straight in. The type is tested before
// the cast, which would otherwise read the wrong record.
bool belongs_to_build(const Task* task, const BuildTask& build) {
    if (!task || task->task_type != type_of<BuildsiteHaulTask>() || !task_is_active(task)) return false;
    const BuildsiteHaulTask& haul = static_cast<const BuildsiteHaulTask&>(*task);
    return haul.blockid == build.blockid && haul.location == build.location;
}

// Tests only what the haul says of its parent, so properly linked children match too. Callers
// check the build task's child list to tell the two apart.
bool is_orphan_of(const BuildsiteHaulTask& haul, const BuildTask& build) {
    return belongs_to_build(&haul, build) && haul.parent_id == build.id;
}

// A complete site is finished as the build leaf finishes one.
void finish_stale_site(Block& block) {
    block.build_progress = 1.0f;
    block.dirty = true;
    // Without the BUILDING bit, repair_build_task_for_block turns the block away, so a finished
    // site is not repaired again.
    block.state = block.state & ~BLOCK_STATE::BUILDING;
    if (block.block_type == type_of<Workshop>()) static_cast<Workshop&>(block).workshopstate = WORKSHOP_STATE::IDLE;
    if (outbox_database_connected()) (void)persist_block_if_needed(block, true);
    log_info(TOPIC_TASKS, "task.repair_build completed stale BUILDING block=% type=% owner=% location=%", block.id,
             block.block_type, block.owner_id, block.pos);
}

}  // namespace

s64 repair_build_tasks_for_chunk(Chunk& chunk) {
    std::lock_guard guard(task_system_mutex);
    s64 repaired = 0;
    BlockKinds::for_each([&]<class K>(std::type_identity<K>) {
        storage_array<K>(chunk.blocks).for_each([&](K& block) {
            if (has_flag(block.state, BLOCK_STATE::DESTROYED)) return;
            if (repair_build_task_for_block(&block)) ++repaired;
        });
    });
    if (repaired > 0) log_info(TOPIC_TASKS, "task.repair_build chunk=% repaired=%", chunk.key, repaired);
    return repaired;
}

bool repair_build_task_for_block(Block* block) {
    // Unowned blocks and those not under construction leave before the mutex is taken, which keeps
    // the walk over a whole chunk cheap.
    if (!block || block->owner_id == 0 || !has_flag(block->state, BLOCK_STATE::BUILDING)) return false;
    std::lock_guard guard(task_system_mutex);
    Player* owner = get_player(block->owner_id);
    TaskManager* manager = owner ? owner->task_manager : nullptr;
    if (!manager) {
        log_warning(TOPIC_TASKS, "task.repair_build missing owner/task_manager block=% owner=% location=%", block->id,
                    block->owner_id, block->pos);
        return false;
    }

    const bool needs_materials = build_block_needs_materials(block);
    // Both conditions are needed. A site at progress 1.0 with a row still asking for 3 logs goes
    // on to the haul branch, and one at 0.4 with nothing left to deliver keeps its build task.
    if (!needs_materials && block->build_progress >= 1.0f) {
        finish_stale_site(*block);
        return true;
    }

    // Remembers whether the build task is new, because a new one must be announced even when the
    // haul steps below change nothing or fail.
    bool created = false;
    BuildTask* build = find_active_build_task_for_block(manager, block);
    if (!build) {
        build = add_build_task(manager, block->pos, block->id, block->owner_id, needs_materials);
        if (!build) {
            log_warning(TOPIC_TASKS, "task.repair_build failed to create BuildTask block=% owner=% location=%",
                        block->id, block->owner_id, block->pos);
            return false;
        }
        created = true;
        log_info(TOPIC_TASKS,
                 "task.repair_build created BuildTask id=% block=% owner=% location=% needs_materials=%", build->id,
                 block->id, block->owner_id, block->pos, needs_materials);
    }

    if (needs_materials) {
        // A haul that was found, linked or relinked, ends the repair with false for an existing
        // build task. For a new one control falls through to the announcement.
        if (find_or_relink_active_buildsite_haul_task(manager, build)) {
            // A relinked orphan reaches the clients through the build task's dirty flag.
            if (!created) return false;
        } else if (BuildsiteHaulTask* haul = add_buildsite_haul_task(manager, build)) {
            log_info(TOPIC_TASKS,
                     "task.repair_build created BuildsiteHaulTask id=% parent=% block=% owner=% location=%", haul->id,
                     build->id, block->id, block->owner_id, block->pos);
        } else {
            log_warning(TOPIC_TASKS,
                        "task.repair_build failed to create BuildsiteHaulTask parent=% block=% owner=% location=%",
                        build->id, block->id, block->owner_id, block->pos);
            // With an old build task and no haul made, nothing has changed, so the block is not
            // counted as repaired.
            if (!created) return false;
        }
    } else if (cancel_redundant_buildsite_haul_tasks(manager, build) == 0 && !created) {
        return false;
    }

    // Sent last, once the haul is linked or cancelled, so the clients get the tree in its final
    // shape.
    send_replication_init_task_with_children(build);
    return true;
}

bool build_block_needs_materials(const Block* block) {
    if (!block) return false;
    for (const NeededMaterial& row : block->needed_materials)
        if (row.material && row.material != type_of<Empty>() && row.amount > 0) return true;
    return false;
}

BuildTask* find_active_build_task_for_block(TaskManager* task_manager, const Block* block) {
    if (!task_manager || !task_manager->tasks || !block) return nullptr;
    std::lock_guard guard(task_system_mutex);
    BuildTask* first = nullptr;
    // Goes through the whole storage instead of stopping at the first match, so that duplicates
    // can be logged. The pointer returned refers to the stored record.
    storage_array<BuildTask>(*task_manager->tasks).for_each([&](BuildTask& task) {
        if (!belongs_to_block(task, *block)) return;
        if (!first) {
            first = &task;
            return;
        }
        log_warning(TOPIC_TASKS,
                    "task.repair_build duplicate active BuildTask block=% first=% duplicate=% owner=% location=%",
                    block->id, first->id, task.id, block->owner_id, block->pos);
    });
    return first;
}

BuildsiteHaulTask* find_or_relink_active_buildsite_haul_task(TaskManager* task_manager, BuildTask* build) {
    if (!task_manager || !task_manager->tasks || !build) return nullptr;
    std::lock_guard guard(task_system_mutex);
    BuildsiteHaulTask* taken = nullptr;
    // Linked children are preferred to orphans. The loop runs on after the first match only to log
    // further ones, which stay active.
    for (task_id child : build->children) {
        Task* task = get_task(child);
        if (!belongs_to_build(task, *build)) continue;
        if (!taken) {
            taken = static_cast<BuildsiteHaulTask*>(task);
            continue;
        }
        log_warning(TOPIC_TASKS,
                    "task.repair_build duplicate active child BuildsiteHaulTask block=% parent=% first=% duplicate=%",
                    build->blockid, build->id, taken->id, task->id);
    }
    if (taken) return taken;

    BuildsiteHaulTask* orphan = storage_array<BuildsiteHaulTask>(*task_manager->tasks).find_first(
        [&](const BuildsiteHaulTask& haul) { return is_orphan_of(haul, *build); });
    if (!orphan) return nullptr;
    // Keeps an id from being listed twice under the same parent.
    if (task_child_list_contains(build, orphan->id)) return orphan;
    build->children.push_back(orphan->id);
    build->dirty = true;
    log_warning(TOPIC_TASKS, "task.repair_build relinked orphan BuildsiteHaulTask child=% parent=% block=%",
                orphan->id, build->id, build->blockid);
    return orphan;
}

s64 cancel_redundant_buildsite_haul_tasks(TaskManager* task_manager, BuildTask* build) {
    if (!task_manager || !task_manager->tasks || !build) return 0;
    std::lock_guard guard(task_system_mutex);
    // Ids are gathered before anything is cancelled, because cancelling frees units, and their
    // searches may change tasks while the lists are being walked.
    std::vector<task_id> redundant;
    for (task_id child : build->children)
        if (belongs_to_build(get_task(child), *build)) redundant.push_back(child);
    storage_array<BuildsiteHaulTask>(*task_manager->tasks).for_each([&](const BuildsiteHaulTask& haul) {
        // The list check leaves out hauls the first loop has already taken, so each is cancelled
        // and counted once.
        if (is_orphan_of(haul, *build) && !task_child_list_contains(build, haul.id)) redundant.push_back(haul.id);
    });

    s64 cancelled = 0;
    for (task_id id : redundant) {
        Task* task = get_task(id);
        if (!task) continue;
        log_warning(TOPIC_TASKS, "task.repair_build cancelling redundant BuildsiteHaulTask child=% parent=% block=%",
                    task->id, build->id, build->blockid);
        // The true flag stops the cancellation from climbing to the build task, which must
        // survive. No unit is named, so the haul's own unit is freed if it still holds the haul.
        task_cancel_internal(task, "build materials already delivered", 0, true);
        ++cancelled;
    }
    return cancelled;
}

HuntTask* find_active_hunt_task_for_target(entity_id target) {
    if (target == 0) return nullptr;
    std::lock_guard guard(task_system_mutex);
    // Searches the tasks of all players, so a target hunted by one player is found on behalf of
    // another.
    for (Player& player : players.records) {
        if (!player.task_manager || !player.task_manager->tasks) continue;
        HuntTask* hunt = storage_array<HuntTask>(*player.task_manager->tasks).find_first(
            [&](const HuntTask& task) { return task.target == target && task_is_active(&task); });
        if (hunt) return hunt;
    }
    return nullptr;
}
