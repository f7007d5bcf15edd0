// The creator of the ExchangeDepositTask kind (its record is in game/task.h).
#pragma once

#include "game/task.h"

struct Exchange;
struct TaskManager;

// Queues a root task carrying the stack (amount items of the class) into the exchange in the
// owner's queue and offers it to an idle worker unit of the owner. The stored root; null for a
// null manager or exchange.
ExchangeDepositTask* add_exchange_deposit_task(TaskManager* task_manager, Exchange* exchange, item_id item,
                                               Type item_type, s64 amount, player_id owner);
