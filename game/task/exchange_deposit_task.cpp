/*
 * Queues the carrying of a stack into an exchange as a root task: the record is filled under the
 * task mutex, then handed to the shared helper.
 */
#include "game/task/exchange_deposit_task.h"

#include "game/block/exchange.h"
#include "game/task/task_notify.h"

ExchangeDepositTask* add_exchange_deposit_task(TaskManager* task_manager, Exchange* exchange, item_id item,
                                               Type item_type, s64 amount, player_id owner) {
    if (!task_manager || !exchange) return nullptr;
    std::lock_guard guard(task_system_mutex);
    ExchangeDepositTask record;
    init_task(record, owner, 0);
    record.location = exchange->pos;
    record.itemid = item;
    record.exchangeid = exchange->id;
    // The record keeps the item class by name, not as a Type.
    record.item_type_name = std::string(item_type.name());
    record.amount = amount;
    record.haul_state = HAUL_STATE::START;
    return add_root_task_and_notify(*task_manager, record);
}
