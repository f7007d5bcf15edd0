// Logs: left by felled trees; the building material of every building site.
#pragma once

#include "game/item/item.h"

struct Log : Item {
    Log();
};
BRIM_REFLECT(Log, base<Item>("item"))

inline Log::Log() { item_type = type_of<Log>(); }
