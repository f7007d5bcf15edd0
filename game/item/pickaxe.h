// The pickaxe: a mining tool.
#pragma once

#include "game/item/item.h"

struct Pickaxe : Item {
    Pickaxe();
};
BRIM_REFLECT(Pickaxe, base<Item>("item"))

inline Pickaxe::Pickaxe() {
    item_type = type_of<Pickaxe>();
    // Capability searches stop at this count, so it must cover every entry filled in below it.
    tool.capability_count = 1;
    tool.capabilities[0] = ToolCapability{TOOL_ACTION::MINING, 2.0f, 1};
}
