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
