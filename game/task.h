// Tasks: the work orders of a player that worker units carry out.
//
// `Task` is the base record of the fourteen task kinds (TASK_KINDS in game/object.h). Tasks
// form small trees: a root and, for builds and crafts, the hauls that must be done first. A
// fresh record of any kind has class Task, its own kind and every other member zero, except
// that wood cutting and ore mining can use a tool.
#pragma once

#include <string>
#include <vector>

#include "engine/reflection.h"
#include "game/coordinates.h"
#include "game/item/item.h"
#include "game/object.h"

// Active: QUEUED, ASSIGNED, RUNNING; finished: COMPLETED, CANCELLED.
#define TASK_STATE_LIST(X) X(NONE, 0) X(QUEUED, 1) X(ASSIGNED, 2) X(RUNNING, 3) X(COMPLETED, 4) X(CANCELLED, 5)
BRIM_ENUM(TASK_STATE, u8, false, TASK_STATE_LIST)

#define TASK_TOOL_REQUIREMENT_LIST(X) X(NONE, 0) X(OPTIONAL, 1) X(REQUIRED, 2)
BRIM_ENUM(TASK_TOOL_REQUIREMENT, u8, false, TASK_TOOL_REQUIREMENT_LIST)

// The progress of a carrying task.
#define HAUL_STATE_LIST(X) X(START, 0) X(GRABBING, 1) X(HAULING, 2)
BRIM_ENUM(HAUL_STATE, u8, false, HAUL_STATE_LIST)

// The tool a task can use; all zero: none.
struct TaskToolSpec {
    TOOL_ACTION action = TOOL_ACTION::NONE;
    TASK_TOOL_REQUIREMENT requirement = TASK_TOOL_REQUIREMENT::NONE;
    s32 minimum_power = 0;
};
BRIM_REFLECT(TaskToolSpec, field("action", &TaskToolSpec::action), field("requirement", &TaskToolSpec::requirement),
             field("minimum_power", &TaskToolSpec::minimum_power))

struct Task : Object {
    Type task_type;  // the kind
    task_id id;      // from the task id counter; 0 is never a task
    player_id owner_id;
    task_id parent_id;              // 0 for a root
    entity_id assigned_brimlet_id;  // 0 when no unit holds the task
    TASK_STATE state = TASK_STATE::NONE;
    std::vector<task_id> children;  // in the order they were added
    world_tile location;            // where the work is done
    TaskToolSpec tool;
    item_id claimed_tool_id;  // the tool stack reserved for the task
    bool dirty = false;
    bool db_dirty = false;
    bool db_saved = false;
    f64 next_assignment_attempt_time = 0;  // not offered to a unit before this uptime

    Task();
};
BRIM_REFLECT(Task, base<Object>("object"), type_field("task_type", &Task::task_type, ClassFamily::TASK, JsonIgnore),
             field("id", &Task::id), field("owner_id", &Task::owner_id), field("parent_id", &Task::parent_id),
             field("assigned_brimlet_id", &Task::assigned_brimlet_id), field("state", &Task::state),
             field("children", &Task::children), field("location", &Task::location),
             field("tool", &Task::tool, NoNetworking | JsonIgnore),
             field("claimed_tool_id", &Task::claimed_tool_id, NoNetworking | JsonIgnore),
             field("dirty", &Task::dirty, NoNetworking | JsonIgnore),
             field("db_dirty", &Task::db_dirty, NoNetworking | JsonIgnore),
             field("db_saved", &Task::db_saved, NoNetworking | JsonIgnore),
             field("next_assignment_attempt_time", &Task::next_assignment_attempt_time, NoNetworking | JsonIgnore))

inline Task::Task() { object_type = type_of<Task>(); }

// Build a block; parent of its site hauls.
struct BuildTask : Task {
    block_id blockid;
    BuildTask();
};
BRIM_REFLECT(BuildTask, base<Task>("task"), field("blockid", &BuildTask::blockid))

// Carry materials to a building site.
struct BuildsiteHaulTask : Task {
    HAUL_STATE haul_state = HAUL_STATE::START;
    bool has_found_item = false;
    item_id itemid;
    block_id blockid;
    BuildsiteHaulTask();
};
BRIM_REFLECT(BuildsiteHaulTask, base<Task>("task"), field("haul_state", &BuildsiteHaulTask::haul_state, JsonIgnore),
             field("has_found_item", &BuildsiteHaulTask::has_found_item, JsonIgnore),
             field("itemid", &BuildsiteHaulTask::itemid, JsonIgnore), field("blockid", &BuildsiteHaulTask::blockid))

// Carry a recipe input to a workshop.
struct CraftHaulTask : Task {
    HAUL_STATE haul_state = HAUL_STATE::START;
    block_id workshopid;
    Type item_type;  // stored by class name in the task's data column
    s32 itemamount = 0;
    bool has_found_item = false;
    item_id itemid;
    CraftHaulTask();
};
BRIM_REFLECT(CraftHaulTask, base<Task>("task"), field("haul_state", &CraftHaulTask::haul_state, JsonIgnore),
             field("workshopid", &CraftHaulTask::workshopid),
             type_field("item_type", &CraftHaulTask::item_type, ClassFamily::ITEM, JsonIgnore | DbTypeName),
             field("itemamount", &CraftHaulTask::itemamount),
             field("has_found_item", &CraftHaulTask::has_found_item, JsonIgnore),
             field("itemid", &CraftHaulTask::itemid, JsonIgnore))

// Craft at a workshop for one of its orders; parent of the input hauls.
struct CraftTask : Task {
    block_id workshopid;
    craftorder_id craftorderid;
    Type item_type;  // stored by class name in the task's data column
    CraftTask();
};
BRIM_REFLECT(CraftTask, base<Task>("task"), field("workshopid", &CraftTask::workshopid),
             field("craftorderid", &CraftTask::craftorderid),
             type_field("item_type", &CraftTask::item_type, ClassFamily::ITEM, JsonIgnore | DbTypeName))

// Carry a stack into an exchange.
struct ExchangeDepositTask : Task {
    HAUL_STATE haul_state = HAUL_STATE::START;
    item_id itemid;
    block_id exchangeid;
    std::string item_type_name;
    s64 amount = 0;
    ExchangeDepositTask();
};
BRIM_REFLECT(ExchangeDepositTask, base<Task>("task"), field("haul_state", &ExchangeDepositTask::haul_state),
             field("itemid", &ExchangeDepositTask::itemid), field("exchangeid", &ExchangeDepositTask::exchangeid),
             field("item_type_name", &ExchangeDepositTask::item_type_name),
             field("amount", &ExchangeDepositTask::amount))

// Carry items out of an exchange.
struct ExchangeWithdrawTask : Task {
    block_id exchangeid;
    std::string item_type_name;
    s64 amount = 0;
    // Set once the reserved assets have been taken out: a spent reservation is never released
    // again, which would free the player's other escrow. Run time only.
    bool asset_spent = false;
    ExchangeWithdrawTask();
};
BRIM_REFLECT(ExchangeWithdrawTask, base<Task>("task"), field("exchangeid", &ExchangeWithdrawTask::exchangeid),
             field("item_type_name", &ExchangeWithdrawTask::item_type_name),
             field("amount", &ExchangeWithdrawTask::amount),
             field("asset_spent", &ExchangeWithdrawTask::asset_spent, NoNetworking | JsonIgnore))

// Gather berries at a bush.
struct GatherTask : Task {
    block_id bushid;
    GatherTask();
};
BRIM_REFLECT(GatherTask, base<Task>("task"), field("bushid", &GatherTask::bushid))

// Hunt an animal.
struct HuntTask : Task {
    entity_id target;
    HuntTask();
};
BRIM_REFLECT(HuntTask, base<Task>("task"), field("target", &HuntTask::target))

// Reap a grown wheat field.
struct ReapTask : Task {
    block_id wheatid;
    ReapTask();
};
BRIM_REFLECT(ReapTask, base<Task>("task"), field("wheatid", &ReapTask::wheatid))

// Sow a wheat field.
struct SowTask : Task {
    block_id wheatid;
    SowTask();
};
BRIM_REFLECT(SowTask, base<Task>("task"), field("wheatid", &SowTask::wheatid))

// Carry a loose stack into a stockpile.
struct StockpileHaulTask : Task {
    HAUL_STATE haul_state = HAUL_STATE::START;
    item_id itemid;
    stockpile_id stockpileid;
    StockpileHaulTask();
};
BRIM_REFLECT(StockpileHaulTask, base<Task>("task"), field("haul_state", &StockpileHaulTask::haul_state, JsonIgnore),
             field("itemid", &StockpileHaulTask::itemid, JsonIgnore),
             field("stockpileid", &StockpileHaulTask::stockpileid))

// Walk somewhere; never created.
struct WalkTask : Task {
    WalkTask();
};
BRIM_REFLECT(WalkTask, base<Task>("task"))

// Cut a tree down.
struct WoodCutTask : Task {
    block_id treeid;
    WoodCutTask();
};
BRIM_REFLECT(WoodCutTask, base<Task>("task"), field("treeid", &WoodCutTask::treeid))

// Mine an iron ore deposit.
struct MineOreTask : Task {
    block_id oreid;
    MineOreTask();
};
BRIM_REFLECT(MineOreTask, base<Task>("task"), field("oreid", &MineOreTask::oreid))

// The kinds' own defaults beyond their class: wood cutting and ore mining can use a tool.
template <class K>
inline void set_task_kind_defaults(K&) {}
inline void set_task_kind_defaults(WoodCutTask& task) {
    task.tool = TaskToolSpec{TOOL_ACTION::WOODCUTTING, TASK_TOOL_REQUIREMENT::OPTIONAL, 0};
}
inline void set_task_kind_defaults(MineOreTask& task) {
    task.tool = TaskToolSpec{TOOL_ACTION::MINING, TASK_TOOL_REQUIREMENT::OPTIONAL, 0};
}

#define BRIM_TASK_KIND_CONSTRUCTOR_(C, E, l) \
    inline C::C() {                          \
        task_type = type_of<C>();            \
        set_task_kind_defaults(*this);       \
    }
TASK_KINDS(BRIM_TASK_KIND_CONSTRUCTOR_)
#undef BRIM_TASK_KIND_CONSTRUCTOR_
