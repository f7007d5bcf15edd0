#include "game/behaviour_leaves.h"

// Building, sowing, reaping, gathering, wood cutting and mining come with their tests; until then
// every such leaf fails.
BehaviourReturnType update_build_node(Brimlet&, BehaviourNode&, Task*, f32) { return BehaviourReturnType::FAILURE; }
BehaviourReturnType update_sow_node(Brimlet&, BehaviourNode&, Task*, f32) { return BehaviourReturnType::FAILURE; }
BehaviourReturnType update_reap_node(Brimlet&, BehaviourNode&, Task*, f32) { return BehaviourReturnType::FAILURE; }
BehaviourReturnType update_gather_node(Brimlet&, BehaviourNode&, Task*, f32) { return BehaviourReturnType::FAILURE; }
BehaviourReturnType update_wood_cut_node(Brimlet&, BehaviourNode&, Task*, f32) { return BehaviourReturnType::FAILURE; }
BehaviourReturnType update_mine_ore_node(Brimlet&, BehaviourNode&, Task*, f32) { return BehaviourReturnType::FAILURE; }
