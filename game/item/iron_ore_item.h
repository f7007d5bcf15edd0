// Iron ore, left by mined deposits.
#pragma once

#include "game/item/item.h"

struct IronOreItem : Item {
    IronOreItem();
};
BRIM_REFLECT(IronOreItem, base<Item>("item"))

inline IronOreItem::IronOreItem() { item_type = type_of<IronOreItem>(); }
