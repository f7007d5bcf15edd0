// A workshop: a block that players place as a building site and that, once built, turns items
// into other items by recipes. Players give it standing craft orders; each waiting order of an
// idle workshop becomes a craft task for one of the owner's worker units.
#pragma once

#include <array>
#include <atomic>
#include <vector>

#include "game/block/block.h"
#include "game/item/item_slot.h"

// The kind of workshop a recipe needs.
#define WORKSHOP_TYPE_LIST(X) X(NONE, 0) X(WOODWORK, 1)
BRIM_ENUM(WORKSHOP_TYPE, u8, false, WORKSHOP_TYPE_LIST)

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

// One line of a recipe: an item kind and how many.
struct RecipeItemRow {
    Type item_type;
    s32 amount = 0;
};
BRIM_REFLECT(RecipeItemRow, type_field("item_type", &RecipeItemRow::item_type, ClassFamily::ITEM),
             field("amount", &RecipeItemRow::amount))

inline constexpr size_t RECIPE_ROWS = 16;

// What a workshop makes: a plain value, copied whole where it is used. All zero by default.
struct Recipe {
    std::array<RecipeItemRow, RECIPE_ROWS> inputs{};
    s32 input_count = 0;
    std::array<RecipeItemRow, RECIPE_ROWS> outputs{};
    s32 output_count = 0;
    Type primary_output;  // the item kind the recipe is looked up by
    WORKSHOP_TYPE workshop_type = WORKSHOP_TYPE::NONE;
};
BRIM_REFLECT(Recipe, field("inputs", &Recipe::inputs), field("input_count", &Recipe::input_count),
             field("outputs", &Recipe::outputs), field("output_count", &Recipe::output_count),
             type_field("primary_output", &Recipe::primary_output, ClassFamily::ITEM),
             field("workshop_type", &Recipe::workshop_type))

// The block's JSON data column is made and read by the workshop's own procedures.
struct Workshop : Block {
    WORKSHOP_TYPE type = WORKSHOP_TYPE::NONE;
    WORKSHOP_STATE workshopstate = WORKSHOP_STATE::NONE;
    std::vector<CraftOrder> orders;  // removal moves the last order into the gap
    Recipe active_recipe;            // a copy of the recipe of the current cycle
    bool has_active_recipe = false;
    f32 craft_progress = 0;  // 0 to 1
    ItemSlotStorage item_slots;  // the stock delivered for crafting (owner kind WORKSHOP)

    Workshop();
};
BRIM_REFLECT(Workshop, base<Block>("block", DbCustomJson), field("type", &Workshop::type),
             field("workshopstate", &Workshop::workshopstate), field("orders", &Workshop::orders, JsonIgnore),
             field("active_recipe", &Workshop::active_recipe, NoNetworking | JsonIgnore),
             field("has_active_recipe", &Workshop::has_active_recipe),
             field("craft_progress", &Workshop::craft_progress),
             field("item_slots", &Workshop::item_slots, NoNetworking | JsonIgnore))

inline Workshop::Workshop() { block_type = type_of<Workshop>(); }

// A workshop has no per-step rule; its cycles are driven by craft tasks.
inline void update_block(Workshop&, f32) {}

// Craft orders

// The next craft order id; starts at 1.
extern std::atomic<u64> next_craftorder_id;

// A new order with the next id (the counter advances), state NONE, dirty clear.
CraftOrder make_craftorder(CRAFT_ORDER_TYPE type, Type item_type, s32 amount);
// Raises the counter to id + 1 when the id is at or above it.
void remember_craftorder_id(craftorder_id id);
// The first order with the id; null for no workshop or no such order.
CraftOrder* get_craft_order(Workshop* workshop, craftorder_id id);
// Unordered removal of the first order with the id (the last order takes its place); false for no
// workshop or no such order.
bool remove_craft_order(Workshop* workshop, craftorder_id id);

// Recipes

// The loaded recipes, in the order they were accepted.
extern std::vector<Recipe> recipe_list;

// The first recipe whose primary output is the item kind, or null.
const Recipe* get_recipe(Type item_type);
