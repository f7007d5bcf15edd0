// The notices that wake idle worker units: a player has new work, or an item that waiting
// hauls need has come into the world. And the shared last steps of every root creator.
#pragma once

#include "engine/reflection.h"
#include "game/task/task.h"

struct Brimlet;
struct Player;

// Offers work to at most one idle, unassigned worker unit of the player (the first in group and
// slot order): it looks for a task in its owner's queue. Returns at once when the player has no
// queued root, so a notice costs nothing to a player without work.
void notify_idle_brimlet_of_new_task(Player& player);
// Clears the retry delay of every queued haul that waits for an item of the class (build-site
// hauls only for Log, craft hauls of that class) and notifies each player concerned once. Any
// thread (a tree's felling calls it from a chunk-group thread).
void notify_idle_brimlets_of_available_item(Type item_type);

// The first unit in active-group and slot order that the owner could offer work to: owned by
// it, not assigned and IDLE; null when none.
Brimlet* find_idle_brimlet(player_id owner);
// Clears the retry delay of the player's queued hauls that wait for an item of the class (the
// next runnable subtask of each queued root); the number cleared.
s64 clear_haul_retries_for_item(Player& player, Type item_type);

// The owner, when a player, is offered the new work.
void notify_task_owner(player_id owner);

// The last steps of a root creator: the filled record stored as a root of the manager, then the
// owner notified. The stored root, or null (nobody notified) when nothing was stored.
template <class K>
K* add_root_task_and_notify(TaskManager& manager, const K& record) {
    std::lock_guard guard(task_system_mutex);
    K* stored = task_add_root(manager, record);
    if (stored) notify_task_owner(stored->owner_id);
    return stored;
}

// The creator of a root task at one block's tile (sowing, reaping, gathering, cutting, mining):
// the block's id in the kind's member, then stored and offered as every root is. Null for a null
// manager.
template <class K>
K* add_block_root_task(TaskManager* manager, world_tile tile, block_id K::*member, block_id block, player_id owner) {
    if (!manager) return nullptr;
    std::lock_guard guard(task_system_mutex);
    K record;
    init_task(record, owner, 0);
    record.location = tile;
    record.*member = block;
    return add_root_task_and_notify(*manager, record);
}
