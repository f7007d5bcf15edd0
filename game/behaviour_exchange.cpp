// The pickup and drop of the exchange's carrying tasks: a deposit brings one of the player's
// stacks into the exchange's slots as a free asset; a withdrawal spends the player's escrow and
// puts a new stack on the ground beside the exchange.
//
// Guard: units of several chunk groups reach one exchange in the same step, so each branch
// holds the exchange's guard and then `item_pools_mutex` for its whole run (after the task
// guard, which the unit's step holds). A drop changes nothing when it fails: the split-off
// stack is attached before the carried stack shrinks, and a withdrawn stack that cannot be put
// down is credited back.
#include <mutex>

#include "game/behaviour_leaves.h"
#include "game/block/block_lookup.h"
#include "game/block/exchange.h"
#include "game/block/exchange_assets.h"
#include "game/chunk.h"
#include "game/entity/brimlet.h"
#include "game/item/item_owner.h"
#include "game/item/item_pool.h"
#include "game/item/item_spawn.h"
#include "game/outbox.h"
#include "game/task/task.h"

namespace {

using Result = BehaviourReturnType;

world_tile unit_tile(const Brimlet& unit) { return world_to_tile(unit.p, 0); }

Result pick_up_deposit(Brimlet& unit, ExchangeDepositTask& task) {
    std::lock_guard items(item_pools_mutex);
    const ItemStack* stack = get_item(task.itemid);
    if (!stack || stack->owner_id != task.owner_id) return Result::FAILURE;
    if (brimlet_has_cargo(&unit)) return Result::FAILURE;
    return transfer_item_between_owners(task.itemid, make_entity_owner(u64(unit.id)), item_move_to_tile(unit_tile(unit)),
                                        true)
               ? Result::SUCCESS
               : Result::FAILURE;
}

Result drop_deposit(Brimlet& unit, ExchangeDepositTask& task) {
    Exchange* exchange = get_exchange_from_chunk(task.location, task.exchangeid);
    if (!exchange) return Result::FAILURE;
    auto guard = lock_exchange(*exchange);
    std::lock_guard items(item_pools_mutex);
    const ItemStack* stack = get_item(task.itemid);
    const Type item_type = item_name_to_type(task.item_type_name);
    if (!stack || stack->owner_id != task.owner_id || stack->item_type != item_type || task.amount < 1 ||
        stack->count < task.amount)
        return Result::FAILURE;
    const ItemOwner owner = make_exchange_owner(u64(exchange->id));
    if (stack->count == task.amount) {
        // The whole stack goes in; the snapshot below shows it to its owner.
        if (!transfer_item_between_owners(task.itemid, owner, item_move_to_tile(exchange->pos), false))
            return Result::FAILURE;
        ItemStack* deposited = get_item(task.itemid);
        if (!deposited) return Result::FAILURE;
        deposited->state &= ~ITEM_STATE::RESERVED;
        deposited->dirty = true;
    } else {
        // The new exchange stack first: when it cannot be attached the carried stack is whole.
        ChunkGroup* group = get_chunk_group(unit_tile(unit));
        if (!group) return Result::FAILURE;
        ItemStack split = create_item_stack(item_type, task.amount, 0, task.owner_id);
        split.dirty = true;
        if (!attach_item_to_owner(owner, split, exchange->pos, true).ok) {
            discard_failed_attach(split.id);
            return Result::FAILURE;
        }
        ItemStack* rest = get_item(task.itemid);
        if (!rest) return Result::FAILURE;
        rest->count -= task.amount;
        rest->state &= ~ITEM_STATE::RESERVED;
        rest->dirty = true;
        if (!transfer_item_between_owners(task.itemid, make_chunk_group_owner(u64(group->id)),
                                          item_move_to_tile(unit_tile(unit)), true))
            return Result::FAILURE;
    }
    unit.dirty = true;
    send_exchange_items_snapshot(*exchange, task.owner_id);
    return Result::SUCCESS;
}

Result drop_withdrawal(ExchangeWithdrawTask& task) {
    Exchange* exchange = get_exchange_from_chunk(task.location, task.exchangeid);
    if (!exchange) return Result::FAILURE;
    auto guard = lock_exchange(*exchange);
    std::lock_guard items(item_pools_mutex);
    const Type item_type = item_name_to_type(task.item_type_name);
    if (task.asset_spent) return Result::FAILURE;
    if (exchange_asset_amount(exchange, task.owner_id, item_type, true) < task.amount) return Result::FAILURE;
    world_tile drop = exchange->pos;
    drop.x += 1;
    if (!is_traversable(drop)) {
        drop = exchange->pos;
        drop.y += 1;
    }
    ChunkGroup* group = get_chunk_group(drop);
    if (!group) return Result::FAILURE;
    if (!consume_reserved_exchange_asset(exchange, task.owner_id, item_type, task.amount)) return Result::FAILURE;
    // Spent: ending the task from here on gives nothing back.
    task.asset_spent = true;
    const ItemStack withdrawn = create_item_stack(item_type, task.amount, 0, task.owner_id);
    ItemSpawnResult placed = attach_item_to_group(group, withdrawn, drop, true);
    if (!placed.ok) {
        discard_failed_attach(withdrawn.id);
        (void)credit_exchange_asset(exchange, task.owner_id, item_type, task.amount);
        return Result::FAILURE;
    }
    if (!send_replication_init_item_by_id(placed.id, nullptr)) return Result::FAILURE;
    send_exchange_items_snapshot(*exchange, task.owner_id);
    return Result::SUCCESS;
}

}  // namespace

BehaviourReturnType update_exchange_item_pickup_node(Brimlet& unit, BehaviourNode&, Task* task, f32) {
    if (!task || task->task_type != type_of<ExchangeDepositTask>()) return Result::FAILURE;
    return pick_up_deposit(unit, static_cast<ExchangeDepositTask&>(*task));
}

BehaviourReturnType update_exchange_item_drop_node(Brimlet& unit, BehaviourNode&, Task* task, f32) {
    if (!task) return Result::FAILURE;
    if (task->task_type == type_of<ExchangeDepositTask>())
        return drop_deposit(unit, static_cast<ExchangeDepositTask&>(*task));
    if (task->task_type == type_of<ExchangeWithdrawTask>())
        return drop_withdrawal(static_cast<ExchangeWithdrawTask&>(*task));
    return Result::FAILURE;
}
