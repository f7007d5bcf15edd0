// Stockpiles: rectangles of tiles that a player marks as storage, one item slot per tile. The
// initialiser sets `object_type` to Stockpile and every other member to zero.
#pragma once

#include <unordered_map>

#include "engine/reflection.h"
#include "game/coordinates.h"
#include "game/item/item_slot.h"
#include "game/object.h"

struct Stockpile : Object {
    stockpile_id id;
    player_id owner_id;
    world_tile start;  // first tile of the rectangle (included)
    world_tile end;    // end of the rectangle (excluded)
    s64 current = 0;   // slots not in state NONE
    s64 capacity = 0;  // (end.x - start.x) * (end.y - start.y), set at creation
    bool db_dirty = false;
    bool db_saved = false;
    ItemSlotStorage item_slots;  // one slot per tile, row by row

    Stockpile();
};
BRIM_REFLECT(Stockpile, base<Object>("object"), field("id", &Stockpile::id), field("owner_id", &Stockpile::owner_id),
             field("start", &Stockpile::start), field("end", &Stockpile::end), field("current", &Stockpile::current),
             field("capacity", &Stockpile::capacity), field("db_dirty", &Stockpile::db_dirty, NoNetworking | JsonIgnore),
             field("db_saved", &Stockpile::db_saved, NoNetworking | JsonIgnore),
             field("item_slots", &Stockpile::item_slots))

inline Stockpile::Stockpile() { object_type = type_of<Stockpile>(); }

// The slot operations that the item pools rely on. The stockpile commands, the haul planner and
// loading come with the stockpile module proper.

// Every stockpile by id, held by value; a pointer stays valid until the next insertion (which
// happens only on the main thread while the chunk-group threads wait).
extern std::unordered_map<stockpile_id, Stockpile> stockpiles_by_id;

// The stockpile whose record carries the id, or null.
Stockpile* get_stockpile(stockpile_id id);
// Writes the slot at its tile's grid index (owner and index set from the stockpile), recounts
// `current` and, with a database connection, flags the stockpile for the frame flush, which
// writes its row and all its slots. False for no stockpile or a tile outside the rectangle.
bool stockpile_set_slot(Stockpile* stockpile, const ItemSlot& slot);
