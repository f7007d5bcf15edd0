#include "game/item/item.h"

#include "game/item/item_slot.h"

// The item pools keep the slots; until they are built no stack is held anywhere.
ItemSlot* get_item_slot(item_id) { return nullptr; }
