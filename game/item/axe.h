// The axe: a wood-cutting tool.
#pragma once

#include "game/item/item.h"

struct Axe : Item {
    Axe();
};
BRIM_REFLECT(Axe, base<Item>("item"))

inline Axe::Axe() {
    item_type = type_of<Axe>();
    // With a count of 1 only entry 0 is meaningful; the rest keep their defaults.
    tool.capability_count = 1;
    tool.capabilities[0] = ToolCapability{TOOL_ACTION::WOODCUTTING, 2.0f, 1};
}
