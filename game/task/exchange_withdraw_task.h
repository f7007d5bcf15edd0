// The creator of the ExchangeWithdrawTask kind (its record is in game/task.h).
#pragma once

#include "game/task.h"

struct Exchange;
struct TaskManager;

// Queues a root task carrying amount items of the class out of the exchange in the owner's
// queue and offers it to an idle worker unit of the owner. The stored root; null for a null
// manager or exchange.
ExchangeWithdrawTask* add_exchange_withdraw_task(TaskManager* task_manager, Exchange* exchange, Type item_type,
                                                 s64 amount, player_id owner);
