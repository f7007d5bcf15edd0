// The rows of a stockpile: one `stockpiles` row with the rectangle and its counts, and one
// `stockpile_slots` row per slot that is not free, keyed by the stockpile and the slot's tile
// (the slot rows go with their stockpile's row through the table's cascade).
//
// While the main connection is pipelined and no frame flush runs, the single-row writes only
// flag the stockpile (stockpile_mark_db_dirty); the frame flush then writes the stockpile row
// and replaces all of its slot rows at once, however many slots changed in the frame. The
// start-up read (db_read_stockpiles, database_startup_reads.h) is in this module too.
#pragma once

#include "game/item/item_slot.h"
#include "game/server/database.h"
#include "game/stockpile.h"

// The stockpile's row. Pipelined outside the frame flush: flags the stockpile and reports ok.
// Never changes `db_dirty` or `db_saved` itself; the frame flush does.
DbResult db_upsert_stockpile(DbState& state, Stockpile& stockpile);

// The creation form of the upsert (DbStockpileCreate, game/outbox.h): the stockpile's id when ok.
// The world's form, without the connection, is the outbox's.
DbStockpileCreate db_create_stockpile(DbState& state, Stockpile& stockpile);

// Removes the stockpile's row and, through the cascade, its slot rows. Pipelined it joins the
// batch at once (it is never deferred).
DbResult db_delete_stockpile(DbState& state, stockpile_id id);

// One slot's row. Pipelined outside the frame flush: flags the registered stockpile of the id
// (ok), or fails without an error text when none is registered.
DbResult db_upsert_stockpile_slot(DbState& state, stockpile_id id, const ItemSlot& slot);

// Deletes every slot row of the stockpile and writes one row per slot that is not free, in
// slot order; the first failure ends it with its error text. Its caller is the frame flush.
DbResult db_replace_stockpile_slots(DbState& state, const Stockpile& stockpile);
