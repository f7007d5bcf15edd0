// The life of a task after its assignment: start, completion, cancellation through its tree,
// the release of what it claimed, the freeing of its worker unit, its database checkpoints, and
// the per-frame finalization that takes finished tasks out of storage.
//
// Every operation takes `task_system_mutex` (game/task/task.h). They run on the chunk-group
// threads (a unit's step starts, completes and cancels) and on the main thread (commands and
// repair cancel; the finalization once per frame, with the database's frame-flush flag raised).
#pragma once

#include <string_view>

#include "engine/types.h"

struct Task;

// An ASSIGNED task becomes RUNNING and its row is written; any other task, or null, is left
// alone.
void task_start(Task* task);
// The task, in whatever state, becomes COMPLETED: the built or sown block is written, its claims
// released, its row checkpointed and the unit freed (the given one, else the task's).
void task_complete(Task* task, entity_id brimlet);
// task_complete of the stored task with the id.
void complete_task(entity_id brimlet, task_id task);
// Cancels the task's whole tree from its root (task_cancel_internal without `from_parent`).
void task_cancel(Task* task, std::string_view reason, entity_id brimlet);
// Without `from_parent` and with a stored parent: the parent is cancelled instead. Otherwise
// the children first, then the task: claims released, CANCELLED, row checkpointed, the unit
// freed when it holds this task.
void task_cancel_internal(Task* task, std::string_view reason, entity_id brimlet, bool from_parent);
// Gives back the task's tool, the stack it carries or has reserved, and a withdrawal's unspent
// reserved assets.
void task_release_item_claim(Task* task);
// Forgets the task's claims without looking at any stack.
void task_reset_runtime_claims(Task* task);
// Frees the unit (the given one, else the task's): its cargo dropped, IDLE and unassigned, then
// it seeks its next task and its row is checkpointed.
void task_clear_brimlet_assignment(Task* task, entity_id brimlet);
// The row of a finished task, written with the label in its log line.
void task_checkpoint_inactive_row(Task* task, std::string_view label);
// The row of the block a completed build or sowing task made.
void task_checkpoint_completed_block(Task* task);
// The task leaves its parent's children; the parent is marked dirty.
void task_unlink_from_parent(Task* task);
// The task leaves its manager's queue and storage; false when no manager holds it.
bool task_remove_from_storage(Task* task);
// A finished task's row deleted, its parent unlinked, its destruction sent and the task removed;
// false (nothing changed) for an active task or a failed delete.
bool finalize_finished_task(Task* task);
// Finalizes every finished task of every player; the number finalized. Main thread, once per
// frame, between the group step and the replication pass.
s64 finalize_finished_tasks();
