// The leaves of the behaviour trees, one function per node kind (and per task kind where the
// kind decides), each a branch of `update_node` (game/behaviour.h). Each gets the unit, its node,
// the unit's task as `update_node` looked it up (null when the task is gone) and the step. A leaf
// whose task is not of its kind yields FAILURE.
#pragma once

#include "game/behaviour.h"

struct Task;

// game/behaviour.cpp
BehaviourReturnType update_walk_node(Brimlet& unit, BehaviourNode& node, Task* task, f32 dt);

// game/behaviour_block_work.cpp
BehaviourReturnType update_build_node(Brimlet& unit, BehaviourNode& node, Task* task, f32 dt);
BehaviourReturnType update_sow_node(Brimlet& unit, BehaviourNode& node, Task* task, f32 dt);
BehaviourReturnType update_reap_node(Brimlet& unit, BehaviourNode& node, Task* task, f32 dt);
BehaviourReturnType update_gather_node(Brimlet& unit, BehaviourNode& node, Task* task, f32 dt);
BehaviourReturnType update_wood_cut_node(Brimlet& unit, BehaviourNode& node, Task* task, f32 dt);
BehaviourReturnType update_mine_ore_node(Brimlet& unit, BehaviourNode& node, Task* task, f32 dt);

// game/behaviour_hauling.cpp: the tool and the three haul kinds (StockpileHaulTask,
// BuildsiteHaulTask, CraftHaulTask)
BehaviourReturnType update_equip_tool_node(Brimlet& unit, BehaviourNode& node, Task* task, f32 dt);
BehaviourReturnType update_item_pickup_node(Brimlet& unit, BehaviourNode& node, Task* task, f32 dt);
BehaviourReturnType update_item_drop_node(Brimlet& unit, BehaviourNode& node, Task* task, f32 dt);

// game/behaviour_exchange.cpp: the pickup and drop of ExchangeDepositTask and
// ExchangeWithdrawTask
BehaviourReturnType update_exchange_item_pickup_node(Brimlet& unit, BehaviourNode& node, Task* task, f32 dt);
BehaviourReturnType update_exchange_item_drop_node(Brimlet& unit, BehaviourNode& node, Task* task, f32 dt);

// game/behaviour_crafting.cpp
BehaviourReturnType update_set_recipe_node(Brimlet& unit, BehaviourNode& node, Task* task, f32 dt);
BehaviourReturnType update_craft_node(Brimlet& unit, BehaviourNode& node, Task* task, f32 dt);

// game/behaviour_hunting.cpp
BehaviourReturnType update_attack_node(Brimlet& unit, BehaviourNode& node, Task* task, f32 dt);
