#include "game/behaviour_leaves.h"

// Equipping and hauling come with their tests; until then every such leaf fails.
BehaviourReturnType update_equip_tool_node(Brimlet&, BehaviourNode&, Task*, f32) { return BehaviourReturnType::FAILURE; }
BehaviourReturnType update_item_pickup_node(Brimlet&, BehaviourNode&, Task*, f32) { return BehaviourReturnType::FAILURE; }
BehaviourReturnType update_item_drop_node(Brimlet&, BehaviourNode&, Task*, f32) { return BehaviourReturnType::FAILURE; }
