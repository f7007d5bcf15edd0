#include "game/task/task_lifecycle.h"

// Until the lifecycle exists tasks never leave the state their assignment gave them.
void task_start(Task*) {}
void task_complete(Task*, entity_id) {}
void complete_task(entity_id, task_id) {}
void task_cancel(Task*, std::string_view, entity_id) {}
void task_cancel_internal(Task*, std::string_view, entity_id, bool) {}
void task_release_item_claim(Task*) {}
void task_reset_runtime_claims(Task*) {}
void task_clear_brimlet_assignment(Task*, entity_id) {}
void task_checkpoint_inactive_row(Task*, std::string_view) {}
void task_checkpoint_completed_block(Task*) {}
void task_unlink_from_parent(Task*) {}
bool task_remove_from_storage(Task*) { return false; }
bool finalize_finished_task(Task*) { return false; }
s64 finalize_finished_tasks() { return 0; }
