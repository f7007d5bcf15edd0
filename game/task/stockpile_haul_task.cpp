/*
 * Queues the haul of one stack to a stockpile tile as a root task, starting at HAUL_STATE::START,
 * filled and handed to the shared helper under the task mutex.
 */
#include "game/task/stockpile_haul_task.h"

#include "game/task/task_notify.h"

Task* add_stockpilehaul_task(TaskManager* task_manager, item_id item, stockpile_id stockpile, world_tile tile,
                             player_id owner) {
    if (!task_manager) return nullptr;
    std::lock_guard guard(task_system_mutex);
    StockpileHaulTask record;
    init_task(record, owner, 0);
    record.location = tile;
    record.itemid = item;
    record.stockpileid = stockpile;
    record.haul_state = HAUL_STATE::START;
    return add_root_task_and_notify(*task_manager, record);
}
