// The periodic persistence passes: the sweeps that mark changed blocks and entities for the
// frame flush, and the checkpoints of generated blocks whose state departs from what generation
// makes. Main thread only.
#pragma once

// The sweeps that mark changed blocks and entities for the frame flush; `force` at shut-down.
void persist_dirty_blocks(bool force);
void persist_dirty_entities(bool force);
// Marks generated blocks whose state departs from what generation makes.
void checkpoint_generated_blocks();
