#include "game/server/persistence_passes.h"

// The sweeps come with the periodic persistence passes; until then there is nothing to mark.
void persist_dirty_blocks(bool force) { (void)force; }
void persist_dirty_entities(bool force) { (void)force; }
void checkpoint_generated_blocks() {}
