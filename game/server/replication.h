// The per-frame hand-off of changed objects to the clients and to the database: the
// replication pass, the periodic persistence sweeps and the frame flush that writes the frame's
// dirty objects as one pipelined batch. Main thread only.
#pragma once

#include "engine/types.h"
#include "game/coordinates.h"

// One replication pass: changed objects to their subscribers.
void send_replication_update();
// The sweeps that mark changed blocks and entities for the frame flush; `force` at shut-down.
void persist_dirty_blocks(bool force);
void persist_dirty_entities(bool force);
// Marks generated blocks whose state departs from what generation makes.
void checkpoint_generated_blocks();
// The end-of-frame database pass: writes the dirty objects into the frame batch, closes the
// batch with one pipeline sync and pumps. Nothing without a pipelined main connection.
void db_flush_frame();

// ---------------------------------------------------------------------------------------------
// Senders (not yet sending). The world reaches the per-object senders through its outbox
// (game/outbox.h), whose procedures this module defines; they send nothing until the
// replication of objects is built.

struct Chunk;
struct Entity;
struct ItemStack;
struct WorldOutbox;

// For an entity with a row (entity_should_persist), when `force` is set or it is flagged: its
// row write. True after a successful or deferred write, false when there is nothing to write or
// no database. Main thread.
bool persist_entity_if_needed(Entity& entity, bool force);

// When the stack is dirty: an UPDATE record and its database write; clears `dirty`.
void flush_dirty_item(ItemStack& stack);

// Sets the outbox's replication senders and persist_block_if_needed to this module's.
void fill_replication_outbox(WorldOutbox& outbox);
