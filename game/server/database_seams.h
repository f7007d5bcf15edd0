// Row writers of the entities and item_stacks tables that the persistence layer does not
// provide yet. Each has its final name and signature and does the least that loses nothing: in
// pipeline mode outside the frame flush it only flags the object, as the real writer does; where
// the real writer would run a statement it reports that no statement ran.
#pragma once

#include "engine/types.h"
#include "game/outbox.h"

struct DbState;
struct Entity;
struct ItemStack;

// Pipelined, outside the frame flush: flags the entity for the flush (ok, deferred). Without a
// connection: fails. Otherwise, until the row writer exists, also only flags the entity.
DbRowWrite db_upsert_entity(DbState& state, Entity& entity);
// Pipelined, outside the frame flush: sets the DESTROYED bit of the entity get_entity_raw finds
// (ok and deferred when found). Otherwise the delete statement would run: it does not exist
// yet, so the result is a failure that names the missing statement.
DbRowWrite db_delete_entity(DbState& state, entity_id id);

// The stack's item_stacks row and its live slot's item_slots row. Until the row writer exists it
// only sets the stack's `db_dirty`, which the frame flush writes, whether or not the pipeline
// defers the write; "upsert.item_stacks: null stack" without a stack.
DbResult db_upsert_item(DbState& state, ItemStack* stack);

// Sets the outbox's questions and row writes to the main connection's (the block row writer is
// game/server/block_rows.h's).
void fill_database_outbox(WorldOutbox& outbox);
