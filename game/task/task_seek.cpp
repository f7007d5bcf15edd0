#include "game/task/task_seek.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "definitions.h"
#include "engine/frame_clock.h"
#include "game/block/block_lookup.h"
#include "game/block/workshop.h"
#include "game/entity/brimlet.h"
#include "game/item/item_pool.h"
#include "game/item/item_query.h"
#include "game/item/log.h"
#include "game/player.h"
#include "game/task/task.h"
#include "game/task/task_assign.h"
#include "game/task/task_lifecycle.h"

f64 (*task_seek_clock)() = perf_now;

namespace {

// The stack a leaf needs: one of at least this many items.
constexpr s64 MINIMUM_STACK_COUNT = 1;

bool live_stack(item_id id) {
    if (id == 0) return false;
    std::lock_guard lock(item_pools_mutex);
    const ItemStack* stack = get_item_raw(id);
    return stack && !has_flag(stack->state, ITEM_STATE::DESTROYED);
}

// A tool claimed by an earlier seek is given back before the claim changes, or it would stay
// reserved with no task holding it.
void release_claimed_tool(Task& task) {
    if (task.claimed_tool_id == 0) return;
    std::lock_guard lock(item_pools_mutex);
    ItemStack* tool = get_item_raw(task.claimed_tool_id);
    if (tool && !has_flag(tool->state, ITEM_STATE::DESTROYED)) {
        tool->state &= ~ITEM_STATE::RESERVED;
        tool->dirty = true;
    }
    task.claimed_tool_id = 0;
}

bool within_wood_cutting_range(const Brimlet& unit, world_tile tile) {
    f32 dx = unit.p.x - f32(tile.x) * f32(TILE_SIZE);
    f32 dy = unit.p.y - f32(tile.y) * f32(TILE_SIZE);
    f32 distance = f32(std::sqrt(f64(dx * dx + dy * dy)));
    return distance * (1.0f / f32(TILE_SIZE)) <= WOOD_CUTTING_RANGE_TILES;
}

// Claims the tool the leaf can use; true when a REQUIRED tool is missing.
bool claim_tool(Task& leaf, const Brimlet& unit) {
    const TaskToolSpec& tool = leaf.tool;
    if (tool.requirement == TASK_TOOL_REQUIREMENT::NONE || tool.action == TOOL_ACTION::NONE) return false;
    if (equipped_tool(&unit, tool.action, tool.minimum_power)) {
        release_claimed_tool(leaf);
        return false;
    }
    ItemSearchResult owned = find_best_owned_tool(tool.action, unit.owner_id, leaf.location, tool.minimum_power);
    if (owned.found) {
        release_claimed_tool(leaf);
        leaf.claimed_tool_id = owned.id;
        return false;
    }
    return tool.requirement == TASK_TOOL_REQUIREMENT::REQUIRED;
}

// A haul's stack: the one found earlier while it lives, else the best one now (reserved by the
// search). False when none can be had.
template <class Haul>
bool claim_haul_stack(Haul& haul, Type kind, player_id owner) {
    if (haul.has_found_item && live_stack(haul.itemid)) return true;
    haul.has_found_item = false;
    haul.itemid = 0;
    ItemSearchResult found = find_best_stack(kind, owner, haul.location, MINIMUM_STACK_COUNT);
    if (!found.found) return false;
    haul.has_found_item = true;
    haul.itemid = found.id;
    return true;
}

bool deposit_stack_ready(const ExchangeDepositTask& deposit) {
    std::lock_guard lock(item_pools_mutex);
    const ItemStack* stack = get_item_raw(deposit.itemid);
    return stack && !has_flag(stack->state, ITEM_STATE::DESTROYED) && stack->owner_id == deposit.owner_id;
}

// A craft haul read back without an item class can never be served: its tree is cancelled and
// its craft order goes back to waiting for a new task.
void fail_classless_craft_haul(CraftHaulTask& haul) {
    const Task* parent = get_task(haul.parent_id);
    block_id workshop_id;
    craftorder_id order_id;
    if (parent && parent->task_type == type_of<CraftTask>()) {
        const auto& craft = static_cast<const CraftTask&>(*parent);
        workshop_id = craft.workshopid;
        order_id = craft.craftorderid;
    }
    task_cancel(&haul, "haul failed", 0);
    if (Workshop* workshop = get_workshop_globally(workshop_id)) fail_craft_order_cycle(workshop, order_id);
}

enum class Availability { AVAILABLE, UNAVAILABLE, DROPPED };

// Whether the leaf can be served now by the unit, claiming its tool and goods as it goes.
Availability leaf_availability(Task& leaf, const Brimlet& unit) {
    bool tool_missing = claim_tool(leaf, unit);
    bool item_available = true;
    if (leaf.task_type == type_of<BuildsiteHaulTask>()) {
        item_available = claim_haul_stack(static_cast<BuildsiteHaulTask&>(leaf), type_of<Log>(), unit.owner_id);
    } else if (leaf.task_type == type_of<CraftHaulTask>()) {
        auto& haul = static_cast<CraftHaulTask&>(leaf);
        if (!haul.item_type) {
            fail_classless_craft_haul(haul);
            return Availability::DROPPED;
        }
        item_available = claim_haul_stack(haul, haul.item_type, unit.owner_id);
    } else if (leaf.task_type == type_of<ExchangeDepositTask>()) {
        item_available = deposit_stack_ready(static_cast<const ExchangeDepositTask&>(leaf));
    }
    return item_available && !tool_missing ? Availability::AVAILABLE : Availability::UNAVAILABLE;
}

void move_to_back(std::vector<task_id>& queue, size_t index) {
    task_id root = queue[index];
    queue.erase(queue.begin() + std::ptrdiff_t(index));
    queue.push_back(root);
}

}  // namespace

void brimlet_seek_task(Brimlet& brimlet) {
    std::lock_guard guard(task_system_mutex);
    Player* owner = get_player(brimlet.owner_id);
    if (!owner || !owner->task_manager) return;
    std::vector<task_id>& queue = owner->task_manager->taskqueue;
    const f64 now = task_seek_clock();

    size_t index = 0;
    while (index < queue.size()) {
        const task_id root_id = queue[index];
        Task* root = get_task(root_id);
        if (!task_is_active(root)) {
            queue.erase(queue.begin() + std::ptrdiff_t(index));
            continue;
        }
        Task* leaf = get_next_subtask(root);
        if (!leaf || leaf->next_assignment_attempt_time > now) {
            ++index;
            continue;
        }
        if (leaf->task_type == type_of<WoodCutTask>() && !within_wood_cutting_range(brimlet, leaf->location)) {
            ++index;
            continue;
        }

        Availability availability = leaf_availability(*leaf, brimlet);
        if (availability == Availability::DROPPED) {
            // The cancelled tree's root is finished and leaves the queue at this index.
            if (task_is_active(root)) ++index;
            continue;
        }
        if (availability == Availability::UNAVAILABLE) {
            if (leaf->tool.requirement == TASK_TOOL_REQUIREMENT::REQUIRED) {
                ++index;
                continue;
            }
            defer_task_assignment_retry(leaf, now);
            move_to_back(queue, index);
            continue;
        }

        if (!task_assign(leaf, &brimlet)) {
            ++index;
            continue;
        }
        // A root leaves the queue with its assignment; the root of a subtask goes to the back.
        if (leaf != root) {
            auto at = std::find(queue.begin(), queue.end(), root_id);
            if (at != queue.end()) move_to_back(queue, size_t(at - queue.begin()));
        }
        return;
    }
    log_verbose(TOPIC_TASKS, "brimlet_seek_task: brimlet=% no suitable task in queue (count=%)", brimlet.id,
                s64(queue.size()));
}
