// The worker unit: the entity through which a player's tasks get done. Each unit belongs to one
// player and carries out at most one task at a time.
#pragma once

#include <vector>

#include "game/entity/entity.h"
#include "game/item/item.h"

// The states from WALKING to HUNTING are the working states.
#define BRIMLET_STATE_LIST(X)                                                                    \
    X(NONE, 0) X(IDLE, 1) X(WALKING, 2) X(BUILDING, 3) X(CRAFTING, 4) X(SOWING, 5) X(REAPING, 6) \
    X(GATHERING, 7) X(WOODCUTTING, 8) X(MINING, 9) X(HAULING, 10) X(HUNTING, 11)
BRIM_ENUM(BRIMLET_STATE, u8, false, BRIMLET_STATE_LIST)

struct Brimlet : Entity {
    vec2 target_p;            // the current walk target in world units
    f32 speed = 32.0f;        // carried on the wire and in storage; no step reads it
    s32 build_speed = 1;
    s32 cut_speed = 1;
    s32 craft_speed = 1;
    item_id equipped_tool_id;  // 0 for none
    bool selected = false;
    item_id target_item_for_building;
    BRIMLET_STATE state = BRIMLET_STATE::IDLE;
    task_id taskid;  // the assigned task; 0 for none
    bool assigned = false;
    BehaviourNode* behaviour = nullptr;  // the running task's tree, owned by the unit
    std::vector<world_tile> path;        // the walk path, next waypoint last

    Brimlet();
};
BRIM_REFLECT(Brimlet, base<Entity>("entity", Editor), field("target_p", &Brimlet::target_p),
             field("speed", &Brimlet::speed, Editor), field("build_speed", &Brimlet::build_speed, Editor),
             field("cut_speed", &Brimlet::cut_speed, Editor), field("craft_speed", &Brimlet::craft_speed, Editor),
             field("equipped_tool_id", &Brimlet::equipped_tool_id), field("selected", &Brimlet::selected),
             field("target_item_for_building", &Brimlet::target_item_for_building, JsonIgnore),
             field("state", &Brimlet::state, JsonIgnore), field("taskid", &Brimlet::taskid, JsonIgnore),
             field("assigned", &Brimlet::assigned, JsonIgnore),
             field("behaviour", &Brimlet::behaviour, NoNetworking | JsonIgnore),
             field("path", &Brimlet::path, NoNetworking | JsonIgnore))

inline Brimlet::Brimlet() { entity_type = type_of<Brimlet>(); }

// One fixed step of the unit, on its group's thread: an assigned IDLE unit starts its task
// (the kind's state and tree, TASK_ASSIGNMENT to the clients, the task RUNNING); a working unit
// ticks its tree once and completes or cancels the task when the tree resolves. A unit without
// a task does nothing, not even get flagged dirty. The whole step of a unit with a task holds
// `task_system_mutex`.
void update(Brimlet& unit, f32 dt);

// Frees the unit's tree and forgets it. The unit owns its tree: this runs when the tree
// resolves, before a new start replaces a stale one, and when the unit leaves its storage.
void brimlet_release_behaviour(Brimlet& unit);

// The unit with the id in the group the entity registry names, in any lifecycle state: the first
// such record in bucket and slot order; null when the id is not registered or its group is not
// active. Any thread.
Brimlet* get_brimlet_raw(entity_id id);
// The live unit with the id (a DESTROYED record waiting for the frame flush beside a live one
// does not hide it), or null. Any thread.
Brimlet* get_brimlet(entity_id id);

// The stack the unit holds as its tool, when it still exists, is carried by this unit, is a
// tool, and (for an action other than NONE) has a capability for the action with at least the
// minimum power; else null. The stack is good only while the caller holds `item_pools_mutex`.
ItemStack* equipped_tool(const Brimlet* unit, TOOL_ACTION action, s32 minimum_power);
// The work-rate multiplier of the equipped tool for the action, at least 1.0; 1.0 without one.
f32 equipped_tool_work_rate_multiplier(const Brimlet* unit, TOOL_ACTION action, s32 minimum_power);
// Whether the unit carries a live stack other than its equipped tool.
bool brimlet_has_cargo(const Brimlet* unit);

// The unit of the tile's chunk group (any owner, any lifecycle state) nearest to the tile's
// corner point; the first of equally near units in bucket order; null when the tile's chunk has
// no group or the group no unit. Units of other groups are never considered. Main thread.
Brimlet* get_closest_brimlet(world_tile tile);
