// The write policy for blocks and entities outside the frame flush: the sweeps that the main
// loop runs on their cadence (and shut-down once more with force), the per-object writes that
// the world asks for through its outbox, and the checkpoints of world-generated bushes that
// grow away from what generation makes.
//
// Pipelined outside the frame flush, every write here is deferred: the row writer only flags the
// object and queues its id (on the flag's first setting), and the next frame flush writes it.
// Without the pipeline the writes run at once, and the sweeps are what keeps the rows current.
//
// Threads: the sweeps and the checkpoint pass run on the main thread while the chunk-group
// threads wait. The per-object writes also run on the chunk-group threads, where the pipeline is
// always on, so that there they only flag and queue (under the queue mutex).
#pragma once

#include "engine/types.h"
#include "game/outbox.h"

struct Block;
struct Entity;

// Sets the outbox's persist_block_if_needed and persist_entity_if_needed to this module's.
void fill_persistence_outbox(WorldOutbox& outbox);

// Every live block of every resident chunk, in the order of the global block index, through
// persist_block_if_needed; the number written or deferred. Logs "block.persist flush" when that
// number is above 0 or `force` is set. 0 without a connection.
s64 persist_dirty_blocks(bool force);
// The same over the live entities of the active groups; logs "entity.persist flush".
s64 persist_dirty_entities(bool force);

// One checkpoint pass: from the cursor on (wrapping once), flags for a write at most 8 generated
// bushes that are GROWING and were last stamped at least 5 s ago, and stamps every generated
// block it sees for the first time. Nothing while the pipeline has a statement or result
// outstanding, or without a connection. The number flagged.
s64 checkpoint_generated_blocks();

// One walk of a pass over the live blocks in global index order: the blocks with an index in
// [start, end) (no end when `end` is below 0) are stamped or marked while `marked` is below 8;
// `next_index` is set just after each marked one. Chunks in which nothing can happen are passed
// over by their count of live blocks (the notices of game/object_storage.h say when a chunk must
// be looked at again). The number of live blocks.
s64 checkpoint_generated_blocks_range(s64 start, s64 end, s64& marked, s64& next_index, f64 now);

// True while the pipelined main connection has a statement of the current batch not yet closed
// by a sync, or a result not yet arrived: the checkpoints then wait for the next pass.
bool db_has_checkpoint_backpressure();

// The global block index where the next checkpoint pass begins.
s64 generated_block_checkpoint_cursor();
void set_generated_block_checkpoint_cursor(s64 cursor);
