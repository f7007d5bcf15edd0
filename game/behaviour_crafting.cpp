#include "game/behaviour_leaves.h"

// Setting the recipe and crafting come with their tests; until then both leaves fail.
BehaviourReturnType update_set_recipe_node(Brimlet&, BehaviourNode&, Task*, f32) { return BehaviourReturnType::FAILURE; }
BehaviourReturnType update_craft_node(Brimlet&, BehaviourNode&, Task*, f32) { return BehaviourReturnType::FAILURE; }
