// Tool equipping and the pickup and drop of the three haul kinds: stacks move from the world (or
// another slot) into the unit's slots, and from there into a stockpile, onto a building site or
// into a workshop. Each leaf finishes in one step.
//
// Guard: the stacks, slots, stockpiles and blocks reached here can belong to other chunk groups,
// so each leaf holds `item_pools_mutex` for its whole run (after the task guard, which the
// unit's step holds), and the block members that other groups also write go through the shared
// accessors. Stacks are found again by id after every move, since a move may shift the pool.
#include <algorithm>
#include <mutex>

#include "definitions.h"
#include "game/behaviour_leaves.h"
#include "game/block/block_lookup.h"
#include "game/block/workshop.h"
#include "game/chunk.h"
#include "game/entity/brimlet.h"
#include "game/item/item_owner.h"
#include "game/item/item_pool.h"
#include "game/item/item_query.h"
#include "game/item/log.h"
#include "game/outbox.h"
#include "game/shared_members.h"
#include "game/stockpile.h"
#include "game/task/task.h"

namespace {

using Result = BehaviourReturnType;

world_tile unit_tile(const Brimlet& unit) { return world_to_tile(unit.p, 0); }

// Arrival ends a claim: the stack is no longer held for the task.
void release_reservation(ItemStack& stack) {
    stack.state = stack.state & ~ITEM_STATE::RESERVED;
    stack.dirty = true;
}

// The class to name in a log line: the stack's, or Empty for no stack.
Type class_of(const ItemStack* stack) { return stack ? stack->item_type : type_of<Empty>(); }

// The stack a haul task carries; 0 for a task of another kind.
item_id haul_item(const Task& task) {
    if (task.task_type == type_of<StockpileHaulTask>()) return static_cast<const StockpileHaulTask&>(task).itemid;
    if (task.task_type == type_of<BuildsiteHaulTask>()) return static_cast<const BuildsiteHaulTask&>(task).itemid;
    if (task.task_type == type_of<CraftHaulTask>()) return static_cast<const CraftHaulTask&>(task).itemid;
    return 0;
}

bool is_haul(const Task& task) {
    return task.task_type == type_of<StockpileHaulTask>() || task.task_type == type_of<BuildsiteHaulTask>() ||
           task.task_type == type_of<CraftHaulTask>();
}

Result drop_into_stockpile(StockpileHaulTask& task) {
    ItemStack* stack = get_item(task.itemid);
    if (!stack || stack->item_type != type_of<Log>()) {
        log_warning(TOPIC_TASKS, "stockpile.drop failed: invalid stack task=% stack=% expected=% got=%", task.id,
                    task.itemid, type_of<Log>(), class_of(stack));
        return Result::FAILURE;
    }
    release_reservation(*stack);
    Stockpile* stockpile = get_stockpile(task.stockpileid);
    if (!stockpile) {
        log_warning(TOPIC_TASKS, "stockpile.drop failed: missing stockpile task=% stockpile=% stack=%", task.id,
                    task.stockpileid, task.itemid);
        return Result::FAILURE;
    }
    if (!transfer_item_between_owners(task.itemid, make_stockpile_owner(u64(stockpile->id)),
                                      item_move_to_tile(task.location), true))
        return Result::FAILURE;
    ItemSlot* slot = get_item_slot(task.itemid);
    if (!slot) return Result::FAILURE;
    // A copy: recording the slot rewrites the very grid it lies in.
    const ItemSlot placed = *slot;
    return stockpile_set_slot(stockpile, placed) ? Result::SUCCESS : Result::FAILURE;
}

Result drop_onto_building_site(BuildsiteHaulTask& task) {
    ItemStack* stack = get_item(task.itemid);
    if (!stack || stack->item_type != type_of<Log>()) {
        log_warning(TOPIC_TASKS, "buildsite.drop failed: invalid stack task=% stack=% expected=% got=%", task.id,
                    task.itemid, type_of<Log>(), class_of(stack));
        return Result::FAILURE;
    }
    Block* site = get_block_from_chunk(task.location, task.blockid);
    if (!site) {
        log_warning(TOPIC_TASKS, "buildsite.drop failed: missing block task=% block=% location=% stack=%", task.id,
                    task.blockid, task.location, task.itemid);
        return Result::FAILURE;
    }
    s64 remaining = stack->count;
    for (NeededMaterial& need : site->needed_materials) {
        if (remaining < 1) break;
        if (need.material != type_of<Log>() || need.amount < 1) continue;
        const s64 taken = std::min(s64(need.amount), remaining);
        need.amount -= s32(taken);
        remaining -= taken;
    }
    shared_store(site->dirty, true);
    if (outbox_database_connected() && persist_block_if_needed(*site, true)) {
        log_info(TOPIC_TASKS, "task.block_checkpoint task=% block=% type=% state=% progress=% reason=materials",
                 task.id, site->id, site->block_type, shared_load(site->state), shared_load(site->build_progress));
    }
    if (remaining <= 0) {
        // Used up on the site; the stack keeps its count and its claim.
        set_item_stack_destroyed(*stack);
        stack->db_dirty = false;
        return Result::SUCCESS;
    }
    // The site needed less: the rest goes down beside it.
    stack->count = remaining;
    release_reservation(*stack);
    const world_tile beside = site->pos + world_tile(1, 1);
    ChunkGroup* group = get_chunk_group(beside);
    if (!group) return Result::FAILURE;
    return transfer_item_between_owners(task.itemid, make_chunk_group_owner(u64(group->id)), item_move_to_tile(beside),
                                        true)
               ? Result::SUCCESS
               : Result::FAILURE;
}

Result drop_into_workshop(Brimlet& unit, CraftHaulTask& task) {
    Workshop* workshop = get_workshop_from_chunk(task.location, task.workshopid);
    ItemStack* stack = get_item(task.itemid);
    if (!workshop || !stack) {
        log_warning(TOPIC_TASKS, "craft.drop failed: missing reference task=% workshop=% stack=% location=%", task.id,
                    task.workshopid, task.itemid, task.location);
        return Result::FAILURE;
    }
    if (stack->item_type != task.item_type) {
        log_warning(TOPIC_TASKS, "craft.drop failed: wrong stack type task=% stack=% expected=% got=%", task.id,
                    task.itemid, task.item_type, stack->item_type);
        return Result::FAILURE;
    }
    release_reservation(*stack);
    // The whole stack goes in, whatever amount the task asked for.
    if (!transfer_item_between_owners(task.itemid, make_workshop_owner(u64(workshop->id)),
                                      item_move_to_tile(workshop->pos), true)) {
        log_warning(TOPIC_TASKS, "craft.drop failed: stack move failed task=% stack=% workshop=%", task.id, task.itemid,
                    workshop->id);
        return Result::FAILURE;
    }
    unit.dirty = true;
    shared_store(workshop->dirty, true);
    return Result::SUCCESS;
}

}  // namespace

BehaviourReturnType update_equip_tool_node(Brimlet& unit, BehaviourNode&, Task* task, f32) {
    if (!task) return Result::FAILURE;
    std::lock_guard items(item_pools_mutex);
    const item_id tool_id = task->claimed_tool_id;
    const ItemStack* tool = get_item(tool_id);
    if (!tool || tool->owner_id != unit.owner_id) return Result::FAILURE;
    if (!item_tool_capability(tool->item_type, task->tool.action, task->tool.minimum_power)) return Result::FAILURE;
    const world_tile tile = unit_tile(unit);
    if (unit.equipped_tool_id != 0 && unit.equipped_tool_id != tool_id) {
        if (!drop_entity_item_to_world(unit.equipped_tool_id, tile)) return Result::FAILURE;
        unit.equipped_tool_id = 0;
    }
    ItemStack* claimed = get_item(tool_id);
    if (!claimed) return Result::FAILURE;
    release_reservation(*claimed);
    if (!transfer_item_between_owners(tool_id, make_entity_owner(u64(unit.id)), item_move_to_tile(tile), true))
        return Result::FAILURE;
    unit.dirty = true;
    unit.equipped_tool_id = tool_id;
    // The next walk goes where the task's kind says, no longer to the tool.
    task->claimed_tool_id = 0;
    return Result::SUCCESS;
}

BehaviourReturnType update_item_pickup_node(Brimlet& unit, BehaviourNode&, Task* task, f32) {
    if (!task || !is_haul(*task)) return Result::FAILURE;
    std::lock_guard items(item_pools_mutex);
    const item_id id = haul_item(*task);
    if (!get_item(id)) {
        log_warning(TOPIC_TASKS, "haul.pickup failed: missing stack task=% stack=% type=%", task->id, id,
                    task->task_type);
        return Result::FAILURE;
    }
    if (brimlet_has_cargo(&unit)) return Result::FAILURE;
    // Carried, the stack stays claimed by the task.
    return transfer_item_between_owners(id, make_entity_owner(u64(unit.id)), item_move_to_tile(unit_tile(unit)), true)
               ? Result::SUCCESS
               : Result::FAILURE;
}

BehaviourReturnType update_item_drop_node(Brimlet& unit, BehaviourNode&, Task* task, f32) {
    if (!task) return Result::FAILURE;
    std::lock_guard items(item_pools_mutex);
    if (task->task_type == type_of<StockpileHaulTask>())
        return drop_into_stockpile(static_cast<StockpileHaulTask&>(*task));
    if (task->task_type == type_of<BuildsiteHaulTask>())
        return drop_onto_building_site(static_cast<BuildsiteHaulTask&>(*task));
    if (task->task_type == type_of<CraftHaulTask>()) return drop_into_workshop(unit, static_cast<CraftHaulTask&>(*task));
    return Result::FAILURE;
}
