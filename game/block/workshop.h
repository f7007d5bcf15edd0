// A workshop: a block that players place as a building site and that, once built, turns items
// into other items by recipes. Players give it standing craft orders; each waiting order of an
// idle workshop becomes a craft task for one of the owner's worker units.
#pragma once

#include <array>
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "game/block/block.h"
#include "game/item/item_slot.h"
#include "game/recipe.h"

// NONE: a building site; IDLE: built, ready for an order; CRAFTING: a cycle is under way.
#define WORKSHOP_STATE_LIST(X) X(NONE, 0) X(IDLE, 1) X(CRAFTING, 2)
BRIM_ENUM(WORKSHOP_STATE, u8, false, WORKSHOP_STATE_LIST)

// NONE: waiting; INPROGRESS: a craft task works on the order.
#define CRAFT_ORDER_STATE_LIST(X) X(NONE, 0) X(INPROGRESS, 1)
BRIM_ENUM(CRAFT_ORDER_STATE, u8, false, CRAFT_ORDER_STATE_LIST)

// NONE: one item, the order goes after one cycle; MANY: `amount` counts down; INFINITE: never
// used up.
#define CRAFT_ORDER_TYPE_LIST(X) X(NONE, 0) X(MANY, 1) X(INFINITE, 2)
BRIM_ENUM(CRAFT_ORDER_TYPE, u8, false, CRAFT_ORDER_TYPE_LIST)

// A standing order kept in Workshop::orders.
struct CraftOrder : Object {
    craftorder_id id;
    CRAFT_ORDER_STATE state = CRAFT_ORDER_STATE::NONE;
    CRAFT_ORDER_TYPE type = CRAFT_ORDER_TYPE::NONE;
    Type item_type;  // what to make: the primary output of the recipe to use
    s32 amount = 0;  // cycles still to run for MANY; 0 for INFINITE
    bool dirty = false;

    CraftOrder();
};
BRIM_REFLECT(CraftOrder, base<Object>("object"), field("id", &CraftOrder::id), field("state", &CraftOrder::state),
             field("type", &CraftOrder::type),
             type_field("item_type", &CraftOrder::item_type, ClassFamily::ITEM, JsonIgnore),
             field("amount", &CraftOrder::amount), field("dirty", &CraftOrder::dirty, NoNetworking | JsonIgnore))

inline CraftOrder::CraftOrder() { object_type = type_of<CraftOrder>(); }

// The block's JSON data column is made and read by the workshop's own procedures.
struct Workshop : Block {
    WORKSHOP_TYPE type = WORKSHOP_TYPE::NONE;
    WORKSHOP_STATE workshopstate = WORKSHOP_STATE::NONE;
    std::vector<CraftOrder> orders;  // removal moves the last order into the gap
    Recipe active_recipe;            // a copy of the recipe of the current cycle
    bool has_active_recipe = false;
    f32 craft_progress = 0;  // 0 to 1
    ItemSlotStorage item_slots;  // the stock delivered for crafting (owner kind WORKSHOP)
    // The current cycle has used up its inputs and not yet turned them into outputs: a cycle that
    // fails before its outputs are made gives them back (run-time only, not stored).
    bool inputs_consumed = false;

    Workshop();
};
BRIM_REFLECT(Workshop, base<Block>("block", DbCustomJson), field("type", &Workshop::type),
             field("workshopstate", &Workshop::workshopstate), field("orders", &Workshop::orders, JsonIgnore),
             field("active_recipe", &Workshop::active_recipe, NoNetworking | JsonIgnore),
             field("has_active_recipe", &Workshop::has_active_recipe),
             field("craft_progress", &Workshop::craft_progress),
             field("item_slots", &Workshop::item_slots, NoNetworking | JsonIgnore),
             field("inputs_consumed", &Workshop::inputs_consumed, NoNetworking | JsonIgnore))

inline Workshop::Workshop() { block_type = type_of<Workshop>(); }

// A workshop has no per-step rule; its cycles are driven by craft tasks.
inline void update_block(Workshop&, f32) {}

// Craft orders

// The most orders one workshop holds: clients read a workshop's orders as one array, whose
// reader refuses more.
inline constexpr s64 WORKSHOP_CRAFT_ORDER_LIMIT = 4096;
// A new order with the next id (the counter advances), state NONE, dirty clear.
CraftOrder make_craftorder(CRAFT_ORDER_TYPE type, Type item_type, s32 amount);
// The first order with the id; null for no workshop or no such order.
CraftOrder* get_craft_order(Workshop* workshop, craftorder_id id);
// Unordered removal of the first order with the id (the last order takes its place); false for no
// workshop or no such order.
bool remove_craft_order(Workshop* workshop, craftorder_id id);

// ---------------------------------------------------------------------------------------------
// Spawning and the craft cycle
//
// A craft task's behaviour runs one cycle on the chunk-group thread of the workshop: it copies
// the recipe into `active_recipe` (has_active_recipe set, progress 0), checks it with
// is_recipe_satisfied and uses up the inputs with consume_recipe_inputs (state CRAFTING), raises
// craft_progress to 1, sets IDLE, finds the drop tile with find_workshop_output_tile, makes the
// outputs with create_workshop_outputs and ends with finish_craft_order_cycle, or with
// fail_craft_order_cycle when any step fails.

struct Chunk;

// A WOODWORK (or other) workshop as a building site of the owner at the tile: MISSING_CHUNK
// when the tile's chunk is not resident or not READY (no id is taken), INVALID_BLOCK_TYPE for a
// type outside WORKSHOP_TYPE (no id is taken), POSITION_OCCUPIED when a block stands there (the
// id is used up). Main thread.
[[nodiscard]] BlockSpawnResult spawn_workshop(player_id owner, world_tile tile, WORKSHOP_TYPE type);

// Whether the workshop's stock holds every input row of the active recipe; false for none.
[[nodiscard]] bool is_recipe_satisfied(Workshop* workshop);
// Uses up every input row of the active recipe from the workshop's stock. Consumes nothing and
// answers false for none, an unsatisfied recipe, or a workshop with no free tile to drop the
// outputs on (the cycle could only fail later).
[[nodiscard]] bool consume_recipe_inputs(Workshop* workshop);

struct WorkshopOutputTile {
    world_tile tile;
    bool found = false;
};
// The first GRASS tile of a resident chunk among (x+1, y), (x-1, y), (x, y+1), (x, y-1).
[[nodiscard]] WorkshopOutputTile find_workshop_output_tile(const Workshop& workshop);
// One new stack per valid output row of the active recipe on the drop tile, owned by the
// workshop's owner and attached to the tile's chunk group; false when there is no active recipe,
// no chunk group or an attach fails.
[[nodiscard]] bool create_workshop_outputs(Workshop* workshop, world_tile drop_tile);
// Ends a successful cycle: clears the active recipe and counts the order down (a NONE order and
// a used-up MANY order are removed, their removal sent; others wait again, their change sent).
void finish_craft_order_cycle(Workshop* workshop, craftorder_id order_id);
// Ends a failed cycle: clears the active recipe, gives back inputs the cycle had used up, and
// puts the order back to waiting with its amount unchanged.
void fail_craft_order_cycle(Workshop* workshop, craftorder_id order_id);
// Stops the current cycle, whatever its stage: gives back inputs it had used up, clears the
// active recipe and its progress and leaves the workshop IDLE. Nothing for none.
void reset_workshop_cycle(Workshop* workshop);

// The workshop's own members as stored in the blocks row's data column.
struct WorkshopCraftOrderRow {
    craftorder_id id;
    CRAFT_ORDER_STATE state = CRAFT_ORDER_STATE::NONE;
    CRAFT_ORDER_TYPE order_type = CRAFT_ORDER_TYPE::NONE;
    std::string item_type;  // the item kind's class name
    s32 amount = 0;
};
BRIM_REFLECT(WorkshopCraftOrderRow, field("id", &WorkshopCraftOrderRow::id),
             field("state", &WorkshopCraftOrderRow::state), field("order_type", &WorkshopCraftOrderRow::order_type),
             field("item_type", &WorkshopCraftOrderRow::item_type), field("amount", &WorkshopCraftOrderRow::amount))

struct WorkshopData {
    WORKSHOP_TYPE type = WORKSHOP_TYPE::NONE;
    WORKSHOP_STATE workshopstate = WORKSHOP_STATE::NONE;
    std::vector<WorkshopCraftOrderRow> orders;
    std::string active_recipe;  // the class name of the active recipe's primary output, or ""
    bool has_active_recipe = false;
    f32 craft_progress = 0;
};
BRIM_REFLECT(WorkshopData, field("type", &WorkshopData::type), field("workshopstate", &WorkshopData::workshopstate),
             field("orders", &WorkshopData::orders), field("active_recipe", &WorkshopData::active_recipe),
             field("has_active_recipe", &WorkshopData::has_active_recipe),
             field("craft_progress", &WorkshopData::craft_progress))

// The WorkshopData text of the workshop (orders without an item kind left out).
std::string workshop_specialization_to_json(const Workshop& workshop);
// Applies a stored WorkshopData text; true for none or an empty text (nothing changes), false
// when the text does not parse (nothing changes).
[[nodiscard]] bool workshop_apply_specialization_from_json(Workshop* workshop, std::string_view text);
