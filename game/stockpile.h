// Stockpiles: rectangles of tiles that a player marks as storage, one item slot per tile. The
// initialiser sets `object_type` to Stockpile and every other member to zero.
#pragma once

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
