// The two leaves of a craft task at its workshop: setting the recipe (which uses up the inputs
// the hauls brought in) and crafting (which raises the progress and, at its end, puts the
// outputs next to the workshop and closes one cycle of the order). A failure at the end hands
// the cycle back to the order, which returns inputs the cycle had used up.
#include "game/behaviour_leaves.h"
#include "game/block/block_lookup.h"
#include "game/block/workshop.h"
#include "game/entity/brimlet.h"
#include "game/outbox.h"
#include "game/recipe.h"
#include "game/shared_members.h"
#include "game/task.h"

namespace {

struct CraftSite {
    CraftTask* task = nullptr;
    Workshop* workshop = nullptr;
};

// The craft task and its live workshop; both null when either is missing.
CraftSite craft_site(Task* task) {
    if (!task || task->task_type != type_of<CraftTask>()) return {};
    CraftTask* craft = static_cast<CraftTask*>(task);
    Workshop* workshop = get_workshop_from_chunk(craft->location, craft->workshopid);
    if (!workshop) return {};
    return {craft, workshop};
}

}  // namespace

BehaviourReturnType update_set_recipe_node(Brimlet&, BehaviourNode&, Task* task, f32) {
    auto [craft, workshop] = craft_site(task);
    if (!workshop) return BehaviourReturnType::FAILURE;
    if (workshop->workshopstate != WORKSHOP_STATE::IDLE) return BehaviourReturnType::FAILURE;
    // The workshop's own type is not compared: the craft task was only made for a fitting one.
    const Recipe* recipe = get_recipe(craft->item_type);
    if (!recipe) return BehaviourReturnType::FAILURE;

    workshop->active_recipe = *recipe;
    workshop->craft_progress = 0;
    workshop->has_active_recipe = true;
    // On these failures the workshop keeps the recipe, still IDLE; the unit's step resets it.
    if (!is_recipe_satisfied(workshop)) return BehaviourReturnType::FAILURE;
    if (!consume_recipe_inputs(workshop)) return BehaviourReturnType::FAILURE;

    workshop->workshopstate = WORKSHOP_STATE::CRAFTING;
    shared_store(workshop->dirty, true);
    return BehaviourReturnType::SUCCESS;
}

BehaviourReturnType update_craft_node(Brimlet& unit, BehaviourNode&, Task* task, f32 dt) {
    auto [craft, workshop] = craft_site(task);
    if (!workshop) return BehaviourReturnType::FAILURE;
    if (workshop->workshopstate != WORKSHOP_STATE::CRAFTING || !workshop->has_active_recipe)
        return BehaviourReturnType::FAILURE;

    shared_store(workshop->dirty, true);
    workshop->craft_progress += dt * f32(unit.craft_speed);
    if (workshop->craft_progress < 1.0f) return BehaviourReturnType::RUNNING;

    workshop->workshopstate = WORKSHOP_STATE::IDLE;
    workshop->craft_progress = 1.0f;
    WorkshopOutputTile drop = find_workshop_output_tile(*workshop);
    if (!drop.found || !create_workshop_outputs(workshop, drop.tile)) {
        fail_craft_order_cycle(workshop, craft->craftorderid);
        return BehaviourReturnType::FAILURE;
    }
    // The clients that see the workshop learn of the finished cycle once its outputs exist and
    // before the order's record changes.
    send_craft_finish_to_chunk(chunk_key(workshop->pos.x >> CHUNK_SHIFT, workshop->pos.y >> CHUNK_SHIFT), workshop->id,
                               workshop->pos);
    finish_craft_order_cycle(workshop, craft->craftorderid);
    shared_store(workshop->dirty, true);
    return BehaviourReturnType::SUCCESS;
}
