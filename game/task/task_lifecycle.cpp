/*
 * Takes a task from ASSIGNED to RUNNING, then to COMPLETED or CANCELLED, and finally out of
 * storage. Completion and cancellation share an order: claims given back, finished state set, row
 * checkpointed, unit freed last, because a freed unit looks for new work at once. The finished
 * record then waits in storage until finalize_finished_tasks deletes its row, announces the
 * destruction and removes it. The functions call one another while holding task_system_mutex, so
 * one thread must be able to take it repeatedly. item_pools_mutex is taken inside it; the reverse
 * order elsewhere could deadlock.
 */
#include "game/task/task_lifecycle.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <type_traits>
#include <vector>

#include "definitions.h"
#include "game/block/block_lookup.h"
#include "game/block/exchange.h"
#include "game/block/wheat.h"
#include "game/chunk.h"
#include "game/entity/brimlet.h"
#include "game/item/item_owner.h"
#include "game/item/item_pool.h"
#include "game/object_kinds.h"
#include "game/outbox.h"
#include "game/player.h"
#include "game/task/task.h"
#include "game/task/task_seek.h"

namespace {

bool is_finished(const Task* task) {
    return task->state == TASK_STATE::COMPLETED || task->state == TASK_STATE::CANCELLED;
}

// Removes the first match only and keeps the order of the rest, which matters for a task queue. An
// id that is not in the list leaves it unchanged.
void erase_first(std::vector<task_id>& ids, task_id id) {
    auto it = std::find(ids.begin(), ids.end(), id);
    if (it != ids.end()) ids.erase(it);
}

// Gives a reserved stack back: a stack a unit carries goes to the ground under it (the fallback
// tile when the unit is gone), any other live stack only loses its reservation.
void release_carried_or_reserved_stack(item_id id, world_tile fallback) {
    std::lock_guard items(item_pools_mutex);
    ItemStack* stack = get_item_raw(id);
    if (!stack || has_flag(stack->state, ITEM_STATE::DESTROYED)) return;
    ItemOwnerLookup owner = get_item_owner(id);
    // Ownership is looked up now rather than taken from the task's haul state, so the stack's real
    // place decides. A stack in a unit's hands must leave it here, or it would stay with a unit
    // whose task is over.
    if (owner.found && owner.owner.kind == OWNER_KIND::ENTITY) {
        (void)drop_entity_item_to_world(id, fallback);
        return;
    }
    stack->state &= ~ITEM_STATE::RESERVED;
    stack->dirty = true;
}

void release_tool(item_id id) {
    std::lock_guard items(item_pools_mutex);
    ItemStack* stack = get_item_raw(id);
    // A tool already picked up stays in the unit's slots; only the reservation goes.
    if (!stack || has_flag(stack->state, ITEM_STATE::DESTROYED)) return;
    stack->state &= ~ITEM_STATE::RESERVED;
    stack->dirty = true;
}

// The default for task kinds that hold nothing beyond a tool. Overload resolution prefers the
// non-template versions below, so a new kind with its own claims needs an overload here; without
// one it compiles and silently releases nothing.
template <class K>
void release_kind_claim(K&) {}

void release_kind_claim(StockpileHaulTask& task) { release_carried_or_reserved_stack(task.itemid, task.location); }

// Unlike the stockpile haul, this also returns the haul to its start with no stack found, so the
// task no longer names a stack that others may now reserve.
void release_kind_claim(BuildsiteHaulTask& task) {
    release_carried_or_reserved_stack(task.itemid, task.location);
    task.itemid = 0;
    task.haul_state = HAUL_STATE::START;
    task.has_found_item = false;
}

void release_kind_claim(CraftHaulTask& task) {
    release_carried_or_reserved_stack(task.itemid, task.location);
    task.has_found_item = false;
    task.itemid = 0;
    task.haul_state = HAUL_STATE::START;
}

void release_kind_claim(ExchangeDepositTask& task) {
    release_carried_or_reserved_stack(task.itemid, task.location);
    task.haul_state = HAUL_STATE::START;
}

void release_kind_claim(ExchangeWithdrawTask& task) {
    // Once the assets have been taken out, a release would free the player's other escrow.
    if (task.asset_spent) return;
    // The exchange is looked up by id each time, so one that has gone or is marked DESTROYED
    // simply ends the release.
    Exchange* exchange = get_exchange_globally_raw(task.exchangeid);
    if (!exchange || has_flag(exchange->state, BLOCK_STATE::DESTROYED)) return;
    (void)release_exchange_asset(exchange, task.owner_id, item_name_to_type(task.item_type_name), task.amount);
}

// The reset counterpart of the release overloads: these change only the task's own fields, so a
// stack that was reserved stays reserved. Kinds without an overload, the exchange withdrawal among
// them, keep their fields as they are.
template <class K>
void reset_kind_claim(K&) {}

void reset_kind_claim(StockpileHaulTask& task) {
    task.haul_state = HAUL_STATE::START;
    task.itemid = 0;
}

void reset_kind_claim(BuildsiteHaulTask& task) {
    task.haul_state = HAUL_STATE::START;
    task.has_found_item = false;
    task.itemid = 0;
}

void reset_kind_claim(CraftHaulTask& task) {
    task.haul_state = HAUL_STATE::START;
    task.has_found_item = false;
    task.itemid = 0;
}

void reset_kind_claim(ExchangeDepositTask& task) { task.haul_state = HAUL_STATE::START; }

// A unit to free once the whole tree is cancelled, with the task it held.
struct UnitToFree {
    // Kept as an id rather than a pointer, because freeing an earlier unit of the list runs a task
    // search before this entry is used.
    task_id task;
    entity_id unit;
};

// The unit among the named one and the task's own that still holds the task; 0 for none.
entity_id unit_holding(const Task& task, entity_id named) {
    // The named unit is tried first, then the task's recorded one. Either counts only if its own
    // task id still matches: if the task records unit 7 but unit 7 now holds task 12, the answer
    // is 0 and unit 7 keeps its work.
    for (entity_id candidate : {named, task.assigned_brimlet_id}) {
        if (candidate == 0) continue;
        Brimlet* unit = get_brimlet(candidate);
        if (unit && std::atomic_ref<task_id>(unit->taskid).load(std::memory_order_acquire) == task.id)
            return candidate;
    }
    return 0;
}

// Cancels the task and, before it, its children; the units that held a task of the tree are
// collected, so that each is freed (and seeks) once, after no task of the tree is left active.
void cancel_tree(Task* task, std::string_view reason, entity_id brimlet, std::vector<UnitToFree>& to_free) {
    // Walks a copy, because erase_first below removes missing children from the real list and
    // would invalidate an iterator over it.
    std::vector<task_id> children = task->children;
    for (task_id child_id : children) {
        // A child is cancelled before its parent's own steps, so the deepest tasks finish first.
        // The same named unit is passed down to the whole tree, and unit_holding decides which
        // task it belongs to.
        if (Task* child = get_task(child_id)) {
            cancel_tree(child, reason, brimlet, to_free);
            continue;
        }
        log_warning(TOPIC_TASKS, "task.cancel missing child id=% parent=% reason=%", child_id, task->id, reason);
        erase_first(task->children, child_id);
    }

    log_warning(TOPIC_TASKS, "task.cancel id=% type=% owner=% reason=%", task->id, task->task_type, task->owner_id,
                reason);
    // A task that already finished gave back its claims and its unit when it did.
    const bool was_finished = is_finished(task);
    // Releasing twice could clear a reservation that another task has since made on the same stack
    // or tool, so a finished task is skipped here.
    if (!was_finished) task_release_item_claim(task);
    // Already finished tasks pass through this and the row checkpoint as well; for them only the
    // release and the freeing of a unit are left out.
    task_set_finished_state(*task, TASK_STATE::CANCELLED);
    task->dirty = false;
    task_checkpoint_inactive_row(task, "cancel");
    if (was_finished) return;
    entity_id holder = unit_holding(*task, brimlet);
    if (holder == 0) return;
    // Compared by unit, not by task, so a unit gets one entry and drops its cargo and seeks once.
    bool listed = std::any_of(to_free.begin(), to_free.end(), [&](const UnitToFree& u) { return u.unit == holder; });
    if (!listed) to_free.push_back({task->id, holder});
}

}  // namespace

void task_start(Task* task) {
    if (!task) return;
    std::lock_guard guard(task_system_mutex);
    // Makes a repeated start harmless: a task that is already RUNNING or finished is neither
    // changed nor written again.
    if (task->state != TASK_STATE::ASSIGNED) return;
    task->state = TASK_STATE::RUNNING;
    // Set before the write, so replication still picks the change up whether or not the database
    // takes the row.
    task->dirty = true;
    log_info(TOPIC_TASKS, "task.start id=% type=% owner=% brimlet=%", task->id, task->task_type, task->owner_id,
             task->assigned_brimlet_id);
    DbResult written = db_upsert_task(*task);
    if (!written.ok) {
        // The task stays dirty: the next replication pass writes it again.
        log_error(TOPIC_TASKS, "task.start persist failed id=% error=%", task->id, written.error);
    }
}

void task_complete(Task* task, entity_id brimlet) {
    if (!task) return;
    std::lock_guard guard(task_system_mutex);
    log_info(TOPIC_TASKS, "task.complete id=% type=% owner=% brimlet=%", task->id, task->task_type, task->owner_id,
             brimlet);
    // Runs while the task still has its location and block id at hand, and ahead of the task's own
    // finished row.
    task_checkpoint_completed_block(task);
    // Must come before the unit is freed. The unit seeks inside that call, and the tool or stack
    // given back here should be open to that search.
    task_release_item_claim(task);
    task_set_finished_state(*task, TASK_STATE::COMPLETED);
    // The clients learn of the finished task from its destruction at the finalization.
    task->dirty = false;
    task_checkpoint_inactive_row(task, "complete");
    task_clear_brimlet_assignment(task, brimlet);
}

void complete_task(entity_id brimlet, task_id task) {
    // Held across both the lookup and the completion, so the record cannot be finalized between
    // them by another thread.
    std::lock_guard guard(task_system_mutex);
    task_complete(get_task(task), brimlet);
}

void task_cancel(Task* task, std::string_view reason, entity_id brimlet) {
    task_cancel_internal(task, reason, brimlet, false);
}

void task_cancel_internal(Task* task, std::string_view reason, entity_id brimlet, bool from_parent) {
    if (!task) return;
    std::lock_guard guard(task_system_mutex);
    // Climbs one parent per call until it reaches a task without a stored parent. With root A,
    // child B and grandchild C, cancelling C calls this for B, then for A, and cancel_tree on A
    // takes down all three. A parent id that no longer resolves makes the current task the top of
    // the tree.
    if (!from_parent && task->parent_id != 0) {
        if (Task* parent = get_task(task->parent_id)) {
            log_warning(TOPIC_TASKS, "task.cancel dependency id=% parent=% reason=%", task->id, parent->id, reason);
            // The task goes down with its parent, as one of its children.
            task_cancel_internal(parent, reason, brimlet, false);
            return;
        }
    }
    std::vector<UnitToFree> to_free;
    cancel_tree(task, reason, brimlet, to_free);
    // Runs only after the whole tree is finished; freeing a unit earlier would let its search pick
    // up a sibling that is about to be cancelled. The task may resolve to null here, which is fine
    // since the unit is given explicitly.
    for (const UnitToFree& freed : to_free) task_clear_brimlet_assignment(get_task(freed.task), freed.unit);
}

void task_release_item_claim(Task* task) {
    if (!task) return;
    std::lock_guard guard(task_system_mutex);
    release_tool(task->claimed_tool_id);
    // The tool id is forgotten once its reservation is cleared, so a later release cannot clear a
    // reservation made for someone else.
    task->claimed_tool_id = 0;
    visit_task(*task, [](auto& kind) { release_kind_claim(kind); });
}

void task_reset_runtime_claims(Task* task) {
    if (!task) return;
    std::lock_guard guard(task_system_mutex);
    // The tool id is dropped without release_tool, so its reservation flag is not touched. Use
    // task_release_item_claim where the stacks themselves must become available again.
    task->claimed_tool_id = 0;
    visit_task(*task, [](auto& kind) { reset_kind_claim(kind); });
}

void task_clear_brimlet_assignment(Task* task, entity_id brimlet) {
    std::lock_guard guard(task_system_mutex);
    // Zero means the caller names no unit. If the task is null or has none either, there is
    // nothing to free.
    if (brimlet == 0 && task) brimlet = task->assigned_brimlet_id;
    if (brimlet == 0) return;
    Brimlet* unit = get_brimlet(brimlet);
    if (!unit || has_flag(unit->lifecycle_state, ENTITY_STATE::DESTROYED)) return;

    {
        std::lock_guard items(item_pools_mutex);
        const world_tile under = world_to_tile(unit->p, 0);
        // Drops one stack per pass and scans the slots afresh each time, because a drop changes
        // them. The equipped tool is not cargo and stays with the unit.
        while (brimlet_has_cargo(unit)) {
            item_id cargo = 0;
            for (const ItemSlot& slot : unit->item_slots.slots) {
                const ItemStack* stack = slot_get_stack(&slot);
                if (stack && !has_flag(stack->state, ITEM_STATE::DESTROYED) && stack->id != unit->equipped_tool_id) {
                    cargo = stack->id;
                    break;
                }
            }
            // Ends the loop when no slot yields a stack or a drop fails; otherwise the same cargo
            // would be tried forever.
            if (cargo == 0 || !drop_entity_item_to_world(cargo, under)) break;
        }
    }

    // These fields must describe an idle unit before the seek below, which may set them again for
    // a new task.
    unit->assigned = false;
    // An idle unit's step reads its task id without the guard.
    std::atomic_ref<task_id>(unit->taskid).store(0, std::memory_order_release);
    unit->state = BRIMLET_STATE::IDLE;
    unit->dirty = true;

    // Comes after the item lock is released and before the checkpoint, so the row written holds
    // the unit as the search left it, possibly with a new task.
    brimlet_seek_task(*unit);

    if (outbox_database_connected() && persist_entity_if_needed(*unit, true)) {
        log_info(TOPIC_TASKS, "task.brimlet_checkpoint task=% brimlet=% p=%", task ? task->id : task_id(0), unit->id,
                 unit->p);
    }
}

void task_checkpoint_inactive_row(Task* task, std::string_view label) {
    if (!task) return;
    std::lock_guard guard(task_system_mutex);
    // Refuses active tasks, so the row written here is a finished one whoever calls.
    if (!outbox_database_connected() || !is_finished(task)) return;
    DbResult written = db_upsert_task(*task);
    if (written.ok) {
        log_info(TOPIC_TASKS, "task.% inactive checkpoint id=% type=% owner=% state=%", label, task->id,
                 task->task_type, task->owner_id, task->state);
    } else {
        log_error(TOPIC_TASKS, "task.% inactive checkpoint failed id=% state=% reason=% error=%", label, task->id,
                  task->state, label, written.error);
    }
}

void task_checkpoint_completed_block(Task* task) {
    if (!task) return;
    std::lock_guard guard(task_system_mutex);
    if (!outbox_database_connected()) return;
    Block* block = nullptr;
    block_id id = 0;
    // The two kinds keep the block id in different members and need different lookups, so the type
    // is checked before each cast. Other kinds return without a log line.
    if (task->task_type == type_of<BuildTask>()) {
        id = static_cast<BuildTask*>(task)->blockid;
        block = get_block_from_chunk_raw(task->location, id);
    } else if (task->task_type == type_of<SowTask>()) {
        id = static_cast<SowTask*>(task)->wheatid;
        block = get_wheat_from_chunk_raw(task->location, id);
    } else {
        return;
    }
    if (!block || has_flag(block->state, BLOCK_STATE::DESTROYED)) {
        log_warning(TOPIC_TASKS, "task.block_checkpoint missing block task=% block=% location=%", task->id, id,
                    task->location);
        return;
    }
    if (persist_block_if_needed(*block, true)) {
        log_info(TOPIC_TASKS, "task.block_checkpoint task=% block=% type=% state=% progress=%", task->id, id,
                 block->block_type, block->state, block->build_progress);
    }
}

void task_unlink_from_parent(Task* task) {
    if (!task) return;
    std::lock_guard guard(task_system_mutex);
    if (task->parent_id == 0) return;
    Task* parent = get_task(task->parent_id);
    // The parent may have been finalized earlier in the same frame; the child then has no list to
    // leave.
    if (!parent) return;
    erase_first(parent->children, task->id);
    parent->dirty = true;
}

bool task_remove_from_storage(Task* task) {
    if (!task) return false;
    std::lock_guard guard(task_system_mutex);
    TaskManager* manager = task_manager_for_task(task);
    if (!manager) return false;
    const task_id id = task->id;
    // The queue entry goes before the record, so the queue is not left naming a task that no
    // longer exists. Callers must not use the pointer after a successful removal.
    erase_first(manager->taskqueue, id);
    return task_remove_from_storage(*manager, id);
}

bool finalize_finished_task(Task* task) {
    if (!task) return false;
    std::lock_guard guard(task_system_mutex);
    if (!is_finished(task)) return false;

    // The row is deleted first because it is the step that can fail and be retried. Had the record
    // gone first, a failed delete would leave a row with no task to retry it from.
    if (task->db_saved) {
        DbResult deleted = db_delete_task(task->id);
        if (!deleted.ok) {
            // Kept as it is, linked and not announced: the next frame tries again.
            log_error(TOPIC_TASKS, "task.finalize delete failed id=% state=% error=%", task->id, task->state,
                      deleted.error);
            return false;
        }
    } else {
        log_verbose(TOPIC_DATABASE, "db deferred delete skipped table=tasks id=% reason=never_submitted", task->id);
    }

    task_unlink_from_parent(task);
    // Needs the record's unit, type and id, so it precedes the removal.
    send_replication_destroy_task(task->assigned_brimlet_id, task->task_type, task->id);

    // The record goes with the removal: keep what the log lines need.
    const task_id id = task->id;
    const TASK_STATE state = task->state;
    const Type kind = task->task_type;
    const player_id owner = task->owner_id;
    if (task_remove_from_storage(task)) {
        log_info(TOPIC_TASKS, "task.finalize id=% state=% type=% owner=%", id, state, kind, owner);
        return true;
    }
    log_warning(TOPIC_TASKS, "task.finalize remove failed id=% state=% type=% owner=%", id, state, kind, owner);
    return false;
}

s64 finalize_finished_tasks() {
    std::lock_guard guard(task_system_mutex);
    // Ids first, so that removals never disturb the walk of the storages.
    std::vector<task_id> finished;
    for (const Player& player : players.records) {
        // The manager's count of finished tasks spares most frames the walk through every task
        // kind.
        if (!player.task_manager || !player.task_manager->tasks || player.task_manager->finished == 0) continue;
        TaskStorage& storage = *player.task_manager->tasks;
        TaskKinds::for_each([&]<class K>(std::type_identity<K>) {
            storage_array<K>(storage).for_each([&](const K& record) {
                if (is_finished(&record)) finished.push_back(record.id);
            });
        });
    }
    s64 finalized = 0;
    // Each id is looked up again, since an earlier removal may affect records; one that is gone
    // counts as 0. Parents and children may come in either order.
    for (task_id id : finished) finalized += finalize_finished_task(get_task(id)) ? 1 : 0;
    return finalized;
}
