// Row writers of the blocks table that the persistence layer does not provide yet, and the
// world's outbox on the main connection (the entity and item row writers are in entity_rows.h
// and item_rows.h). A placeholder has its final name and signature and does the least that
// loses nothing: in pipeline mode outside the frame flush it only flags the object, as the real
// writer does; where the real writer would run a statement it reports that no statement ran.
#pragma once

#include "engine/types.h"
#include "game/outbox.h"
#include "game/server/entity_rows.h"
#include "game/server/item_rows.h"

struct DbState;
struct Block;
struct Entity;
struct ItemStack;

// The block's row (generated false, deleted false). Pipelined, outside the frame flush: flags
// the block for the flush (block_mark_persist_dirty; ok, deferred). Without a connection:
// fails. Otherwise, until the row writer exists, also only flags the block. Pass the block as
// stored in its chunk, so that the flag reaches the frame flush.
DbRowWrite db_upsert_block(DbState& state, Block& block);

// Sets the outbox's questions and row writes to the main connection's.
void fill_database_outbox(WorldOutbox& outbox);
