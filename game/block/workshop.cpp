/*
 * Keeps a workshop's craft orders, runs the item side of a craft cycle and converts the workshop
 * to and from its JSON record. A cycle works on the copy in active_recipe: consume_recipe_inputs
 * takes the stock and sets inputs_consumed, and create_workshop_outputs clears that flag with the
 * first stack it attaches. While the flag is set, failing or resetting the cycle puts the inputs
 * back as new stacks. Finishing clears the recipe, so the outputs have to be made before
 * finish_craft_order_cycle is called.
 */
#include "game/block/workshop.h"

#include <algorithm>
#include <mutex>

#include "definitions.h"
#include "game/cdo_json.h"
#include "game/chunk.h"
#include "game/id_counters.h"
#include "game/item/item_owner.h"
#include "game/item/item_pool.h"
#include "game/item/item_query.h"
#include "game/item/item_spawn.h"
#include "game/outbox.h"

// Does not add the order to a workshop; that is left to the caller. The id is taken even if the
// order is then dropped.
CraftOrder make_craftorder(CRAFT_ORDER_TYPE type, Type item_type, s32 amount) {
    CraftOrder order;
    order.id = allocate_craftorder_id();
    order.state = CRAFT_ORDER_STATE::NONE;
    order.type = type;
    order.item_type = item_type;
    order.amount = amount;
    order.dirty = false;
    return order;
}

// The pointer leads into the orders vector: adding or removing an order can leave it dangling or
// pointing at a different order, so look it up again after such a change.
CraftOrder* get_craft_order(Workshop* workshop, craftorder_id id) {
    if (!workshop) return nullptr;
    for (CraftOrder& order : workshop->orders)
        if (order.id == id) return &order;
    return nullptr;
}

bool remove_craft_order(Workshop* workshop, craftorder_id id) {
    if (!workshop) return false;
    auto& orders = workshop->orders;
    auto it = std::find_if(orders.begin(), orders.end(), [&](const CraftOrder& order) { return order.id == id; });
    if (it == orders.end()) return false;
    // Skipped when the match is already last, which would assign the order to itself. With ids 5,
    // 6, 7, removing 5 leaves 7, 6.
    if (it != orders.end() - 1) *it = orders.back();
    orders.pop_back();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Spawning

BlockSpawnResult spawn_workshop(player_id owner, world_tile tile, WORKSHOP_TYPE type) {
    // The type is stored by its member name; a value without one could not be read back.
    if (enum_member_name(type).empty()) return block_spawn_error(BlockSpawnError::INVALID_BLOCK_TYPE);
    // A chunk that a generation worker is still filling must not be written from this thread.
    Chunk* chunk = get_chunk(tile);
    if (!chunk_is_ready(chunk)) return block_spawn_error(BlockSpawnError::MISSING_CHUNK);
    Workshop workshop = create_block_from_spawn_spec<Workshop>(make_block_spawn_spec<Workshop>(owner, tile,
                                                                                              allocate_block_id()));
    // Has to be set before the attach, because the record is moved away there.
    workshop.type = type;
    return attach_block_to_chunk(chunk, std::move(workshop));
}

// ---------------------------------------------------------------------------------------------
// The craft cycle

namespace {

// A null class, Empty and an amount of zero or less each make a row unusable.
bool valid_output_row(const RecipeItemRow& row) {
    return row.item_type && row.item_type != type_of<Empty>() && row.amount > 0;
}

// Sends the live stack that holds the id to the subscribers of its place.
bool send_new_stack(item_id id) {
    // Held over both the lookup and the send, so no other holder of the mutex can change or remove
    // the stack in between.
    std::lock_guard lock(item_pools_mutex);
    return send_replication_init_item(get_item(id), nullptr);
}

// Puts back into the workshop's stock what the current cycle used up and never turned into
// outputs, one new stack per input row, owned by the workshop's owner.
void give_back_consumed_inputs(Workshop& workshop) {
    if (!workshop.inputs_consumed) return;
    // Cleared before any stack is made, so a second call, such as a reset after a failed cycle,
    // does not give the same inputs back twice.
    workshop.inputs_consumed = false;
    const Recipe& recipe = workshop.active_recipe;
    // Capped at RECIPE_ROWS, so a larger input_count does not lead past the rows.
    for (s32 i = 0; i < recipe.input_count && i < s32(RECIPE_ROWS); ++i) {
        const RecipeItemRow& row = recipe.inputs[size_t(i)];
        if (!row.item_type || row.amount <= 0) continue;
        ItemStack stack = create_item_stack(row.item_type, row.amount, 0, workshop.owner_id);
        ItemSpawnResult returned = attach_item_to_owner(make_workshop_owner(workshop.id), stack, workshop.pos, true);
        if (!returned.ok) {
            log_warning(TOPIC_TASKS, "workshop.inputs return failed workshop=% item=% amount=% error=%", workshop.id,
                        row.item_type, row.amount, enum_member_name(returned.error));
            // One row that cannot be returned does not keep the remaining rows from coming back.
            continue;
        }
        (void)send_new_stack(returned.id);
    }
    workshop.dirty = true;
}

// Drops inputs_consumed without returning anything, so give_back_consumed_inputs, which reads both
// the flag and the recipe, must run first when a cycle is broken off. The workshop's state and its
// orders are left to the caller.
void clear_active_recipe(Workshop& workshop) {
    workshop.craft_progress = 0;
    workshop.active_recipe = Recipe{};
    workshop.has_active_recipe = false;
    workshop.inputs_consumed = false;
}

}  // namespace

bool is_recipe_satisfied(Workshop* workshop) {
    if (!workshop) return false;
    std::lock_guard lock(item_pools_mutex);
    const Recipe& recipe = workshop->active_recipe;
    for (s32 i = 0; i < recipe.input_count && i < s32(RECIPE_ROWS); ++i) {
        const RecipeItemRow& row = recipe.inputs[size_t(i)];
        // One short row refuses the whole recipe: 4 in stock against an amount of 5 answers false.
        // A recipe without input rows passes with any stock.
        if (sum_items_of_type_in_storage(&workshop->item_slots, row.item_type) < row.amount) return false;
    }
    return true;
}

bool consume_recipe_inputs(Workshop* workshop) {
    if (!workshop) return false;
    // Held from the check to the last row taken, so the stock that was counted is still there when
    // it is used up. is_recipe_satisfied locks the same mutex again, so it must be one that a
    // thread may lock twice.
    std::lock_guard lock(item_pools_mutex);
    if (!is_recipe_satisfied(workshop)) return false;
    // Checked before anything is used up: a cycle without a tile to drop its outputs on could
    // only fail at its end.
    if (!find_workshop_output_tile(*workshop).found) {
        log_warning(TOPIC_TASKS, "workshop.inputs kept: no free output tile workshop=% pos=%", workshop->id,
                    workshop->pos);
        return false;
    }
    const Recipe& recipe = workshop->active_recipe;
    for (s32 i = 0; i < recipe.input_count && i < s32(RECIPE_ROWS); ++i) {
        const RecipeItemRow& row = recipe.inputs[size_t(i)];
        (void)consume_items_of_type_in_storage(&workshop->item_slots, row.item_type, row.amount);
    }
    // From here until an output is attached, a cycle that ends early owes the workshop its inputs.
    workshop->inputs_consumed = true;
    workshop->dirty = true;
    return true;
}

WorkshopOutputTile find_workshop_output_tile(const Workshop& workshop) {
    // The order is the order of preference: for a workshop at (10, 5) the tiles tried are (11, 5),
    // (9, 5), (10, 6) and (10, 4).
    static constexpr s64 offsets[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    for (const auto& offset : offsets) {
        world_tile tile(workshop.pos.x + offset[0], workshop.pos.y + offset[1]);
        if (is_traversable(tile)) return {tile, true};
    }
    // The default record has found false, so callers must test it before they use the tile.
    return {};
}

bool create_workshop_outputs(Workshop* workshop, world_tile drop_tile) {
    if (!workshop || !workshop->has_active_recipe) {
        log_warning(TOPIC_TASKS, "workshop.outputs failed: no active recipe workshop=%",
                    workshop ? workshop->id : block_id(0));
        return false;
    }
    // Looked up from the drop tile rather than the workshop, since a neighbouring tile may lie in
    // another chunk.
    ChunkGroup* group = get_chunk_group(drop_tile);
    if (!group) {
        log_warning(TOPIC_TASKS, "workshop.outputs failed: missing chunk group workshop=% drop_pos=%", workshop->id,
                    drop_tile);
        return false;
    }
    const Recipe& recipe = workshop->active_recipe;
    for (s32 i = 0; i < recipe.output_count && i < s32(RECIPE_ROWS); ++i) {
        const RecipeItemRow& row = recipe.outputs[size_t(i)];
        if (!valid_output_row(row)) {
            log_warning(TOPIC_TASKS, "workshop.outputs skipped invalid row workshop=% row=% item=% amount=%",
                        workshop->id, i, row.item_type, row.amount);
            // A bad row is passed over without failing the cycle; the rows after it are still
            // made.
            continue;
        }
        ItemStack stack = create_item_stack(row.item_type, row.amount, 0, workshop->owner_id);
        ItemSpawnResult attached = attach_item_to_owner(make_chunk_group_owner(group->id), stack, drop_tile, true);
        if (!attached.ok) {
            log_warning(TOPIC_TASKS, "workshop.outputs failed: attach stack=% item=% amount=% workshop=% error=%",
                        stack.id, row.item_type, row.amount, workshop->id, enum_member_name(attached.error));
            // Stacks from earlier rows stay on the tile. The first of them cleared
            // inputs_consumed, so fail_craft_order_cycle then returns no inputs; if no stack was
            // attached, the flag is still set and they go back.
            return false;
        }
        // From the first output on, the used-up inputs have become the cycle's outputs.
        workshop->inputs_consumed = false;
        // A failed send is only logged, because the stack is already attached and the cycle's
        // result stands.
        if (!send_new_stack(attached.id))
            log_warning(TOPIC_TASKS, "workshop.outputs failed: replication init stack=% workshop=%", attached.id,
                        workshop->id);
    }
    return true;
}

void finish_craft_order_cycle(Workshop* workshop, craftorder_id order_id) {
    if (!workshop) return;
    CraftOrder* order = get_craft_order(workshop, order_id);
    // Without the order nothing is cleared here; reset_workshop_cycle is the call that clears a
    // cycle without needing an order.
    if (!order) return;
    clear_active_recipe(*workshop);

    bool remove = false;
    switch (order->type) {
        case CRAFT_ORDER_TYPE::MANY:
            // An amount of 3 becomes 2 and the order waits again; an amount of 1 becomes 0 and the
            // order is removed, as is one that was already at zero or below.
            order->amount -= 1;
            remove = order->amount <= 0;
            break;
        case CRAFT_ORDER_TYPE::INFINITE:
            break;
        default:  // one item: the order is done
            remove = true;
            break;
    }
    if (remove) {
        // Uses the id passed in, not `order`, which no longer points at this order once the
        // removal has run.
        send_replication_destroy_craftorder(workshop->id, workshop->pos, order_id);
        (void)remove_craft_order(workshop, order_id);
    } else {
        // Set before the update is sent, so that the message carries the waiting state.
        order->state = CRAFT_ORDER_STATE::NONE;
        order->dirty = true;
        send_replication_update_craftorder(workshop->id, workshop->pos, *order);
    }
    workshop->dirty = true;
}

// Unlike reset_workshop_cycle, this leaves workshopstate as it is, so the caller has to see to it.
void fail_craft_order_cycle(Workshop* workshop, craftorder_id order_id) {
    if (!workshop) return;
    // Whatever became of the order, the items the cycle used up go back to the workshop.
    give_back_consumed_inputs(*workshop);
    CraftOrder* order = get_craft_order(workshop, order_id);
    if (!order) return;
    clear_active_recipe(*workshop);
    order->state = CRAFT_ORDER_STATE::NONE;
    order->dirty = true;
    workshop->dirty = true;
    send_replication_update_craftorder(workshop->id, workshop->pos, *order);
}

// Changes no order: one that is INPROGRESS stays so until the caller puts it back. The state
// becomes IDLE even from NONE, so calling this on a building site would mark it as built.
void reset_workshop_cycle(Workshop* workshop) {
    if (!workshop) return;
    give_back_consumed_inputs(*workshop);
    clear_active_recipe(*workshop);
    workshop->workshopstate = WORKSHOP_STATE::IDLE;
    workshop->dirty = true;
}

// ---------------------------------------------------------------------------------------------
// The workshop's JSON record

std::string workshop_specialization_to_json(const Workshop& workshop) {
    WorkshopData data;
    data.type = workshop.type;
    data.workshopstate = workshop.workshopstate;
    for (const CraftOrder& order : workshop.orders) {
        // Loading finds an order's item by its class name, which an order without an item kind
        // cannot supply.
        if (!order.item_type) continue;
        data.orders.push_back(
            {order.id, order.state, order.type, std::string(order.item_type.name()), order.amount});
    }
    Type primary = workshop.active_recipe.primary_output;
    // Only the name of the primary output is stored, not the rows. Loading looks the recipe up
    // again by that name, so a resumed cycle uses the recipe as it is defined then.
    if (workshop.has_active_recipe && primary) data.active_recipe = std::string(primary.name());
    data.has_active_recipe = workshop.has_active_recipe;
    data.craft_progress = workshop.craft_progress;
    return record_to_json(data);
}

bool workshop_apply_specialization_from_json(Workshop* workshop, std::string_view text) {
    if (!workshop || text.empty()) return true;
    std::string source = format("workshop % data", workshop->id);
    WorkshopData data;
    // Parsing goes into a separate record, and the workshop is first written to after this test,
    // so a bad text cannot leave it half changed.
    if (!record_from_json(parse_json_text(text, source), data, source)) return false;

    workshop->type = data.type;
    workshop->workshopstate = data.workshopstate;
    workshop->has_active_recipe = data.has_active_recipe;
    workshop->craft_progress = data.craft_progress;
    // Emptied first, so a missing or unknown name does not leave an earlier recipe in place.
    workshop->active_recipe = Recipe{};
    if (data.has_active_recipe && !data.active_recipe.empty()) {
        Type kind = item_name_to_type(data.active_recipe);
        if (kind != type_of<Empty>())
            if (const Recipe* recipe = get_recipe(kind)) workshop->active_recipe = *recipe;
    }

    workshop->orders.clear();
    for (const WorkshopCraftOrderRow& row : data.orders) {
        Type kind = item_name_to_type(row.item_type);
        // A name that gives no item kind drops just that order; the others still load and the call
        // still answers true.
        if (kind == type_of<Empty>()) continue;
        CraftOrder order;
        order.id = row.id;
        order.state = row.state;
        order.type = row.order_type;
        order.item_type = kind;
        order.amount = row.amount;
        order.dirty = false;
        workshop->orders.push_back(order);
        remember_craftorder_id(row.id);
    }
    return true;
}
