// Gold: the starting bundle's money and the exchange's currency.
#pragma once

#include "game/item/item.h"

struct Gold : Item {
    Gold();
};
BRIM_REFLECT(Gold, base<Item>("item"))

inline Gold::Gold() { item_type = type_of<Gold>(); }
