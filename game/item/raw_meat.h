// Raw meat, left by hunted animals.
#pragma once

#include "game/item/item.h"

struct RawMeat : Item {
    RawMeat();
};
BRIM_REFLECT(RawMeat, base<Item>("item"))

inline RawMeat::RawMeat() { item_type = type_of<RawMeat>(); }
