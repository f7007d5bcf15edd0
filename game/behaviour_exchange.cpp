#include "game/behaviour_leaves.h"

// Carrying goods into and out of an exchange comes with the exchange; nothing creates those
// tasks before it, and their leaves fail.
BehaviourReturnType update_exchange_item_pickup_node(Brimlet&, BehaviourNode&, Task*, f32) { return BehaviourReturnType::FAILURE; }
BehaviourReturnType update_exchange_item_drop_node(Brimlet&, BehaviourNode&, Task*, f32) { return BehaviourReturnType::FAILURE; }
