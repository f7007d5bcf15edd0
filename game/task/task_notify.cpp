/*
 * Matches idle units with work by making a unit run its own search; no task is assigned here
 * directly. An item notice first clears the retry time of the hauls waiting for that item, then
 * offers work to each player with at least one such haul, all under task_system_mutex.
 */
#include "game/task/task_notify.h"

#include "game/chunk.h"
#include "game/entity/brimlet.h"
#include "game/item/log.h"
#include "game/player.h"
#include "game/task/task_assign.h"
#include "game/task/task_seek.h"

Brimlet* find_idle_brimlet(player_id owner) {
    std::lock_guard guard(task_system_mutex);
    for (ChunkGroup* group : tilemap.active_groups) {
        Brimlet* found = storage_array<Brimlet>(group->entities).find_first([&](const Brimlet& unit) {
            // Both marks are required, so a unit that is assigned but still IDLE is passed over.
            return unit.owner_id == owner && !unit.assigned && unit.state == BRIMLET_STATE::IDLE;
        });
        if (found) return found;
    }
    return nullptr;
}

void notify_idle_brimlet_of_new_task(Player& player) {
    std::lock_guard guard(task_system_mutex);
    if (!player.task_manager || player.task_manager->taskqueue.empty()) return;
    if (Brimlet* unit = find_idle_brimlet(player.id)) brimlet_seek_task(*unit);
}

namespace {

// Only QUEUED hauls without a stack qualify. Build-site hauls accept Log alone, while craft hauls
// compare their own item type.
bool haul_waits_for(const Task& task, Type item_type) {
    if (task.state != TASK_STATE::QUEUED) return false;
    if (task.task_type == type_of<BuildsiteHaulTask>()) {
        return !static_cast<const BuildsiteHaulTask&>(task).has_found_item && item_type == type_of<Log>();
    }
    if (task.task_type == type_of<CraftHaulTask>()) {
        const auto& haul = static_cast<const CraftHaulTask&>(task);
        return !haul.has_found_item && haul.item_type == item_type;
    }
    return false;
}

}  // namespace

s64 clear_haul_retries_for_item(Player& player, Type item_type) {
    std::lock_guard guard(task_system_mutex);
    if (!player.task_manager) return 0;
    s64 cleared = 0;
    for (task_id root : player.task_manager->taskqueue) {
        // Looks at one subtask per root, so a haul behind another unfinished step is not touched.
        Task* next = get_next_subtask(root);
        if (!next || !haul_waits_for(*next, item_type)) continue;
        next->next_assignment_attempt_time = 0;
        ++cleared;
    }
    return cleared;
}

void notify_idle_brimlets_of_available_item(Type item_type) {
    std::lock_guard guard(task_system_mutex);
    for (Player& player : players.records) {
        // Three waiting hauls still wake one unit.
        if (clear_haul_retries_for_item(player, item_type) > 0) notify_idle_brimlet_of_new_task(player);
    }
}

void notify_task_owner(player_id owner) {
    std::lock_guard guard(task_system_mutex);
    if (Player* player = get_player(owner)) notify_idle_brimlet_of_new_task(*player);
}
