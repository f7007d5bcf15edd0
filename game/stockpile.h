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
    s64 capacity = 0;  // the number of slots (clamped width x clamped height)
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

// The most tiles one stockpile covers.
inline constexpr s64 STOCKPILE_MAX_TILES = 1024;

// Every stockpile by id, held by value; a pointer stays valid until the next insertion (which
// happens only on the main thread while the chunk-group threads wait).
extern std::unordered_map<stockpile_id, Stockpile> stockpiles_by_id;

// Width and height of the rectangle, each 0 when its end lies before its start; 0 for none.
s64 stockpile_width(const Stockpile* stockpile);
s64 stockpile_height(const Stockpile* stockpile);
// The number of tiles of the rectangle, which is its number of slots. A reversed rectangle has
// none, so it never counts as a stockpile with room.
s64 stockpile_slot_count(const Stockpile* stockpile);

// A new stockpile of the owner over start <= tile < end, with the next stockpile id, `current`
// 0, `capacity` its slot count and every slot free. Neither registered nor written: the
// creator does both.
Stockpile init_stockpile(player_id owner, world_tile start, world_tile end);
// Makes the slots afresh: one free slot per tile, row by row, owned by the stockpile.
void init_stockpile_slots(Stockpile& stockpile);

// The grid index of the tile: (x - start.x) + (y - start.y) * width; -1 for no stockpile or a
// tile outside the rectangle.
s64 stockpile_slot_index(const Stockpile* stockpile, world_tile tile);
// `current` = the number of slots not in state NONE.
void stockpile_recount_slots(Stockpile* stockpile);

// The stockpile whose record carries the id, or null.
Stockpile* get_stockpile(stockpile_id id);
// Writes the slot at its tile's grid index (owner and index set from the stockpile), recounts
// `current` and, with a database connection, flags the stockpile for the frame flush, which
// writes its row and all its slots. False for no stockpile or a tile outside the rectangle.
// Drops of two chunk groups may reach one stockpile in the same step: the write and the
// recount run under `item_pools_mutex`, which guards every slot storage.
bool stockpile_set_slot(Stockpile* stockpile, const ItemSlot& slot);

struct StockpileTile {
    bool found = false;
    world_tile tile;
};
// The tile of the stockpile's first free slot in index order; not found for a missing
// stockpile or one without a free slot.
StockpileTile get_next_stockpile_tile(stockpile_id id);

struct BestStockpile {
    bool found = false;
    stockpile_id id;
};
// The first stockpile in the table's storage order whose `current` is below its `capacity`,
// whoever owns it.
BestStockpile find_best_stockpile();
