// The per-frame hand-off of changed objects to the clients and to the database: the
// replication pass, the periodic persistence sweeps and the frame flush that writes the frame's
// dirty objects as one pipelined batch. Main thread only.
#pragma once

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
