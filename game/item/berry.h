// Berries, gathered at bushes.
#pragma once

#include "game/item/item.h"

struct Berry : Item {
    Berry();
};
BRIM_REFLECT(Berry, base<Item>("item"))

inline Berry::Berry() { item_type = type_of<Berry>(); }
