// A bed, made at a workshop.
#pragma once

#include "game/item/item.h"

struct ItemBed : Item {
    ItemBed();
};
BRIM_REFLECT(ItemBed, base<Item>("item"))

inline ItemBed::ItemBed() { item_type = type_of<ItemBed>(); }
