/*
 * Steps a worker unit through its assigned task and answers lookups about units, their tools and
 * their cargo. A step reads the task id without a lock, then under `task_system_mutex` either
 * starts the task, which picks a working state and usually builds a behaviour tree, or ticks that
 * tree once. A resolved tree is detached from the unit first, then the task is completed or
 * cancelled, and the tree is destroyed last. The tool and cargo queries take `item_pools_mutex`
 * themselves, while lookups by id go through the entity registry to one group's storage.
 */
#include "game/entity/brimlet.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <string_view>
#include <type_traits>

#include "definitions.h"
#include "game/behaviour.h"
#include "game/block/block_lookup.h"
#include "game/block/workshop.h"
#include "game/chunk.h"
#include "game/item/item_pool.h"
#include "game/item/item_query.h"
#include "game/object_kinds.h"
#include "game/outbox.h"
#include "game/shared_members.h"
#include "game/task/task.h"
#include "game/task/task_lifecycle.h"

namespace {

bool is_destroyed(const Entity& entity) { return has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED); }

// Null in two cases: the id has no registry entry, or the entry names a group that get_chunk_group
// does not find.
ChunkGroup* registered_group(entity_id id) {
    auto it = tilemap.entity_group_registry.find(id);
    return it == tilemap.entity_group_registry.end() ? nullptr : get_chunk_group(it->second);
}

}  // namespace

Brimlet* get_brimlet_raw(entity_id id) {
    ChunkGroup* group = registered_group(id);
    if (!group) return nullptr;
    return storage_array<Brimlet>(group->entities).find_first([&](const Brimlet& unit) { return unit.id == id; });
}

Brimlet* get_brimlet(entity_id id) {
    ChunkGroup* group = registered_group(id);
    if (!group) return nullptr;
    return storage_array<Brimlet>(group->entities).find_first([&](const Brimlet& unit) {
        return unit.id == id && !is_destroyed(unit);
    });
}

// The id kept in the unit proves nothing by itself, as the stack may be gone or carried by someone
// else, so existence, owner and item type are checked anew on each call.
ItemStack* equipped_tool(const Brimlet* unit, TOOL_ACTION action, s32 minimum_power) {
    if (!unit || unit->equipped_tool_id == 0) return nullptr;
    std::lock_guard guard(item_pools_mutex);
    ItemStack* stack = get_item(unit->equipped_tool_id);
    if (!stack) return nullptr;
    ItemOwnerLookup owner = get_item_owner(stack->id);
    if (!owner.found || owner.owner != make_entity_owner(u64(unit->id))) return nullptr;
    if (!item_is_tool(stack->item_type)) return nullptr;
    // With NONE the capability test is skipped, and `minimum_power` then has no effect.
    if (action != TOOL_ACTION::NONE && !item_tool_capability(stack->item_type, action, minimum_power)) return nullptr;
    return stack;
}

f32 equipped_tool_work_rate_multiplier(const Brimlet* unit, TOOL_ACTION action, s32 minimum_power) {
    // Held until the multiplier is computed, so that the stack stays valid after equipped_tool
    // returns. That function locks the same mutex again, so the mutex has to be recursive.
    std::lock_guard guard(item_pools_mutex);
    const ItemStack* tool = equipped_tool(unit, action, minimum_power);
    return tool ? tool_work_rate_multiplier(tool->item_type, action, minimum_power) : 1.0f;
}

bool brimlet_has_cargo(const Brimlet* unit) {
    if (!unit) return false;
    std::lock_guard guard(item_pools_mutex);
    for (const ItemSlot& slot : unit->item_slots.slots) {
        const ItemStack* stack = slot_get_stack(&slot);
        // A DESTROYED stack may still sit in its slot and must not count as cargo; the equipped
        // tool is told apart by its id.
        if (stack && !has_flag(stack->state, ITEM_STATE::DESTROYED) && stack->id != unit->equipped_tool_id)
            return true;
    }
    return false;
}

Brimlet* get_closest_brimlet(world_tile tile) {
    ChunkGroup* group = get_chunk_group(tile);
    if (!group) return nullptr;
    f32 corner_x = f32(tile.x) * f32(TILE_SIZE);
    f32 corner_y = f32(tile.y) * f32(TILE_SIZE);
    Brimlet* best = nullptr;
    f32 best_distance = 0;
    storage_array<Brimlet>(group->entities).for_each([&](Brimlet& unit) {
        f32 dx = unit.p.x - corner_x;
        f32 dy = unit.p.y - corner_y;
        f32 distance = f32(std::sqrt(f64(dx * dx + dy * dy)));
        // The first unit is taken whatever its distance, so the initial 0 is never compared. Units
        // at offsets (3, 4) and (5, 0) both measure 5, and the strict < keeps the one visited
        // first.
        if (!best || distance < best_distance) {
            best = &unit;
            best_distance = distance;
        }
    });
    return best;
}

// ---------------------------------------------------------------------------------------------
// The step

namespace {

// Relies on the numbering of the enum: 2 (WALKING) to 11 (HUNTING) count as working, NONE (0) and
// IDLE (1) do not. A new working state has to be numbered inside that range.
bool is_working(BRIMLET_STATE state) { return state >= BRIMLET_STATE::WALKING && state <= BRIMLET_STATE::HUNTING; }

// The reason a resolved tree of the state cancels its task with.
std::string_view cancellation_reason(BRIMLET_STATE state) {
    switch (state) {
        case BRIMLET_STATE::WALKING: return "walk failed";
        case BRIMLET_STATE::BUILDING: return "build failed";
        case BRIMLET_STATE::CRAFTING: return "craft failed";
        case BRIMLET_STATE::SOWING: return "sow failed";
        case BRIMLET_STATE::REAPING: return "reap failed";
        case BRIMLET_STATE::GATHERING: return "gather failed";
        case BRIMLET_STATE::WOODCUTTING: return "woodcut failed";
        case BRIMLET_STATE::MINING: return "mine failed";
        case BRIMLET_STATE::HAULING: return "haul failed";
        case BRIMLET_STATE::HUNTING: return "hunt failed";
        default: return "";
    }
}

// Has to run before the assignment is cleared, or the line would name task 0.
void warn_invalid_task(const Brimlet& unit) {
    log_warning(TOPIC_TASKS, "brimlet id=% has invalid assigned task id=%; clearing assignment", unit.id, unit.taskid);
}

// The kind's state and tree; the log line and the TASK_ASSIGNMENT broadcast first, where the
// kind has them.
void take_up_task(Brimlet& unit, Task& task) {
    // A claimed tool selects the variant of the tree that is built for work with a tool; the haul
    // trees take no such choice.
    const bool has_tool = task.claimed_tool_id != 0;
    auto announce = [&] { broadcast_task_assignment(task.task_type, unit.id, task.id); };
    auto begin = [&](BRIMLET_STATE state, BehaviourNode* tree) {
        unit.behaviour = tree;
        unit.state = state;
    };
    // The visit hands over the task as its concrete kind, and the branches are chosen at compile
    // time. A kind that matches no branch would leave the unit IDLE and without a tree, so a new
    // kind needs a branch here.
    visit_task(task, [&]<class K>(K& kind) {
        if constexpr (std::is_same_v<K, WalkTask>) {
            unit.state = BRIMLET_STATE::WALKING;
        } else if constexpr (std::is_same_v<K, BuildTask>) {
            announce();
            begin(BRIMLET_STATE::BUILDING, make_buildbehaviour(has_tool));
        } else if constexpr (std::is_same_v<K, CraftTask>) {
            announce();
            begin(BRIMLET_STATE::CRAFTING, make_craftbehaviour(has_tool));
        } else if constexpr (std::is_same_v<K, SowTask>) {
            announce();
            begin(BRIMLET_STATE::SOWING, make_sowbehaviour(has_tool));
        } else if constexpr (std::is_same_v<K, ReapTask>) {
            announce();
            begin(BRIMLET_STATE::REAPING, make_reapbehaviour(has_tool));
        } else if constexpr (std::is_same_v<K, GatherTask>) {
            announce();
            begin(BRIMLET_STATE::GATHERING, make_gatherbehaviour(has_tool));
        } else if constexpr (std::is_same_v<K, WoodCutTask>) {
            log_info(TOPIC_TASKS, "brimlet id=% picked up WoodCutTask id=% (treeid=%, location=%) -> WOODCUTTING",
                     unit.id, kind.id, kind.treeid, kind.location);
            announce();
            begin(BRIMLET_STATE::WOODCUTTING, make_woodcutbehaviour(has_tool));
        } else if constexpr (std::is_same_v<K, MineOreTask>) {
            log_info(TOPIC_TASKS, "brimlet id=% picked up MineOreTask id=% (oreid=%, location=%) -> MINING", unit.id,
                     kind.id, kind.oreid, kind.location);
            announce();
            begin(BRIMLET_STATE::MINING, make_mineorebehaviour(has_tool));
        } else if constexpr (std::is_same_v<K, StockpileHaulTask> || std::is_same_v<K, BuildsiteHaulTask> ||
                             std::is_same_v<K, CraftHaulTask> || std::is_same_v<K, ExchangeDepositTask>) {
            announce();
            begin(BRIMLET_STATE::HAULING, make_haulbehaviour());
        } else if constexpr (std::is_same_v<K, ExchangeWithdrawTask>) {
            announce();
            begin(BRIMLET_STATE::HAULING, make_exchange_withdraw_behaviour());
        } else if constexpr (std::is_same_v<K, HuntTask>) {
            announce();
            begin(BRIMLET_STATE::HUNTING, make_huntbehaviour(has_tool));
        }
    });
}

void start_task(Brimlet& unit) {
    Task* task = get_task(unit.taskid);
    if (!task) {
        warn_invalid_task(unit);
        unit.assigned = false;
        // An atomic store, because update reads this member before it takes the mutex; the release
        // pairs with the acquire load there.
        std::atomic_ref<task_id>(unit.taskid).store(0, std::memory_order_release);
        unit.dirty = true;
        return;
    }
    // The tree of a task that ended elsewhere is still here; this start replaces it.
    brimlet_release_behaviour(unit);
    // State and tree are in place before the task is started. The tree is not ticked in this step;
    // its first tick comes with the unit's next one.
    take_up_task(unit, *task);
    task_start(task);
}

// A failed craft hands its workshop back before the task goes: the workshop idles and the
// order waits again.
void reset_failed_craft_workshop(const Task& task) {
    // The type test is what makes the cast below valid; tasks of other kinds have no workshop to
    // hand back.
    if (task.task_type != type_of<CraftTask>()) return;
    const CraftTask& craft = static_cast<const CraftTask&>(task);
    Workshop* workshop = get_workshop_from_chunk(craft.location, craft.workshopid);
    // The workshop may be gone by the time the craft fails, and then there is no order cycle to
    // reset either.
    if (!workshop) return;
    workshop->workshopstate = WORKSHOP_STATE::IDLE;
    shared_store(workshop->dirty, true);
    fail_craft_order_cycle(workshop, craft.craftorderid);
}

void tick_task(Brimlet& unit, f32 dt) {
    if (!is_working(unit.state)) return;
    Task* task = get_task(unit.taskid);
    // The task system frees a unit before its task leaves storage, so this is a broken
    // invariant; the unit recovers by letting go of the task and seeking another.
    if (!task || !task_is_active(task) || task->assigned_brimlet_id != unit.id) {
        warn_invalid_task(unit);
        brimlet_release_behaviour(unit);
        // No task is passed: the one looked up may be missing, inactive or assigned to another
        // unit, so only the unit's side is named.
        task_clear_brimlet_assignment(nullptr, unit.id);
        return;
    }

    // A working unit without a tree (a walk task builds none) has nothing it could finish.
    BehaviourReturnType result =
        unit.behaviour ? update_node(unit, *unit.behaviour, dt) : BehaviourReturnType::FAILURE;
    if (result != BehaviourReturnType::RUNNING) {
        // Out of the unit first: the completion or cancellation frees the unit, which may take
        // up its next task within the same call.
        BehaviourNode* resolved = unit.behaviour;
        unit.behaviour = nullptr;
        if (result == BehaviourReturnType::SUCCESS) {
            task_complete(task, unit.id);
        } else {
            // Has to come before the cancellation, while the task's workshop and order ids can
            // still be read and the unit's state still tells which work failed.
            if (unit.state == BRIMLET_STATE::CRAFTING) reset_failed_craft_workshop(*task);
            task_cancel(task, cancellation_reason(unit.state), unit.id);
        }
        // Frees the tree through the saved pointer, since the unit's own was cleared above. It is
        // null for a walk task, so destroy_behaviour has to accept null.
        destroy_behaviour(resolved);
    }
    // Set on each tick, also while the tree is still RUNNING.
    unit.dirty = true;
}

}  // namespace

void update(Brimlet& unit, f32 dt) {
    // Most units have no task: they cost this one read and take no guard.
    if (std::atomic_ref<task_id>(unit.taskid).load(std::memory_order_acquire) == 0) return;
    std::lock_guard guard(task_system_mutex);
    // Read again under the mutex: the task may have been taken from the unit between the first
    // read and the lock.
    if (unit.taskid == 0) return;
    // Assigned but still IDLE means the task has not been started; once take_up_task has set a
    // working state, later steps go to tick_task.
    if (unit.assigned && unit.state == BRIMLET_STATE::IDLE) {
        start_task(unit);
        return;
    }
    tick_task(unit, dt);
}

// Clearing the pointer makes a second call harmless, and start_task relies on this working for a
// unit that has no tree.
void brimlet_release_behaviour(Brimlet& unit) {
    destroy_behaviour(unit.behaviour);
    unit.behaviour = nullptr;
}
