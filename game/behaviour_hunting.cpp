#include "game/behaviour_leaves.h"

// Hunting comes with its tests; until then the attack fails.
BehaviourReturnType update_attack_node(Brimlet&, BehaviourNode&, Task*, f32) { return BehaviourReturnType::FAILURE; }
