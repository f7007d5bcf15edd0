#include "game/block/workshop.h"

#include <algorithm>

std::atomic<u64> next_craftorder_id{1};
std::vector<Recipe> recipe_list;

CraftOrder make_craftorder(CRAFT_ORDER_TYPE type, Type item_type, s32 amount) {
    CraftOrder order;
    order.id = next_craftorder_id.fetch_add(1);
    order.state = CRAFT_ORDER_STATE::NONE;
    order.type = type;
    order.item_type = item_type;
    order.amount = amount;
    order.dirty = false;
    return order;
}

void remember_craftorder_id(craftorder_id id) {
    if (u64(id) == UINT64_MAX) return;
    u64 current = next_craftorder_id.load();
    while (u64(id) >= current && !next_craftorder_id.compare_exchange_weak(current, u64(id) + 1)) {
    }
}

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
    if (it != orders.end() - 1) *it = orders.back();
    orders.pop_back();
    return true;
}

const Recipe* get_recipe(Type item_type) {
    for (const Recipe& recipe : recipe_list)
        if (recipe.primary_output == item_type) return &recipe;
    return nullptr;
}
