#include "game/task_seams.h"

// No task queues exist yet, so no task waits for the item.
void notify_idle_brimlets_of_available_item(Type item_type) { (void)item_type; }

// Worker units do nothing until the task system and its behaviour trees exist.
void update(Brimlet& brimlet, f32 dt) {
    (void)brimlet;
    (void)dt;
}

// No task is made: the order stays waiting (state NONE) and is offered again next frame.
Task* add_craft_task(TaskManager* task_manager, Workshop* workshop, CraftOrder* order, player_id owner) {
    (void)task_manager;
    (void)workshop;
    (void)order;
    (void)owner;
    return nullptr;
}

// No task queue exists yet, so there is nothing to offer.
void notify_idle_brimlet_of_new_task(Player& player) { (void)player; }

// No task queue exists yet, so there is nothing to find.
void brimlet_seek_task(Brimlet& brimlet) { (void)brimlet; }

// No task is made: the stack stays loose and unreserved and is looked at again next frame.
Task* add_stockpilehaul_task(TaskManager* task_manager, item_id item, stockpile_id stockpile, world_tile tile,
                             player_id owner) {
    (void)task_manager;
    (void)item;
    (void)stockpile;
    (void)tile;
    (void)owner;
    return nullptr;
}

// No build task exists yet, so no site has one to get back.
s64 repair_build_tasks_for_chunk(Chunk& chunk) {
    (void)chunk;
    return 0;
}

// No player has a task storage yet, so no task is found.
Task* get_task(task_id id) {
    (void)id;
    return nullptr;
}

// No task manager exists yet, so no player has a task storage.
TaskStorage* task_manager_storage(TaskManager* task_manager) {
    (void)task_manager;
    return nullptr;
}

// Task rows come with the task system; nothing is written, and nothing can fail.
DbResult db_upsert_task(Task& task) {
    (void)task;
    return DbResult{true, {}};
}
