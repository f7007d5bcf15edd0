/*
 * Turns a workshop's craft order into a root task plus one haul for each recipe input the workshop
 * is short of. The recipe is looked up before a record is begun, and the owner is notified after
 * the last haul is linked, so the whole tree stands before the work is offered.
 */
#include "game/task/craft_task.h"

#include "game/block/workshop.h"
#include "game/item/item_query.h"
#include "game/recipe.h"
#include "game/task/task_notify.h"

Task* add_craft_task(TaskManager* task_manager, Workshop* workshop, CraftOrder* order, player_id owner) {
    if (!task_manager || !workshop || !order) return nullptr;
    std::lock_guard guard(task_system_mutex);
    const Recipe* recipe = get_recipe(order->item_type);
    if (!recipe) return nullptr;

    CraftTask record;
    init_task(record, owner, 0);
    record.location = workshop->pos;
    record.workshopid = workshop->id;
    record.craftorderid = order->id;
    record.item_type = order->item_type;
    CraftTask* root = task_add_root(*task_manager, record);
    if (!root) return nullptr;

    for (s32 row = 0; row < recipe->input_count; ++row) {
        const RecipeItemRow& input = recipe->inputs[size_t(row)];
        s64 shortfall = s64(input.amount) - sum_items_of_type_in_storage(&workshop->item_slots, input.item_type);
        // With 5 needed and 3 in storage, one haul of 2 is made; with 5 or more in storage the row
        // gets none.
        if (shortfall < 1) continue;
        CraftHaulTask haul;
        init_task(haul, owner, root->id);
        haul.location = workshop->pos;
        haul.workshopid = workshop->id;
        haul.item_type = input.item_type;
        haul.itemamount = s32(shortfall);
        haul.haul_state = HAUL_STATE::START;
        haul.has_found_item = false;
        haul.itemid = 0;
        task_add_child(*task_manager, root->id, haul);
    }
    notify_task_owner(owner);
    return root;
}
