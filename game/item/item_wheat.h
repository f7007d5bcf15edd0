// Wheat, reaped from grown fields.
#pragma once

#include "game/item/item.h"

struct ItemWheat : Item {
    ItemWheat();
};
BRIM_REFLECT(ItemWheat, base<Item>("item"))

inline ItemWheat::ItemWheat() { item_type = type_of<ItemWheat>(); }
