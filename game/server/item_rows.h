// The rows of item stacks: one item_stacks row per stack and one item_slots row for the slot of
// its owner (which goes with the stack row through the table's cascade), and the read that
// rebuilds the stacks lying on a generated chunk.
//
// Writes follow the pipeline's deferral rule: pipelined and outside the frame flush they only
// set the stack's `db_dirty` (a write) or its DESTROYED bit (a removal), which the frame flush
// acts on. Main thread only, on the main connection.
#pragma once

#include <libpq-fe.h>

#include "engine/types.h"
#include "game/coordinates.h"
#include "game/outbox.h"

struct DbState;
struct ItemStack;

// Both rows of the live stack; "upsert.item_stacks: null stack" without one.
DbResult db_upsert_item(DbState& state, ItemStack* stack);
// The stack's rows. Deferred: not ok, with no error text, when no stack has the id or it is
// already DESTROYED.
DbResult db_delete_item(DbState& state, item_id id);

// The stored stacks whose slots lie on the chunk, added to the pool of the chunk's group. Takes
// ownership of the prefetched result (released on every path); without one, queries
// synchronously when `allow_query` is set (the caller holds a synchronous barrier). Nothing is
// read for a chunk that is not resident or has no group.
void db_read_items_for_chunk(DbState& state, chunk_key key, PGresult* prefetched, bool allow_query);
