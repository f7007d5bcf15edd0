// The world's outbox on the main connection: the questions the world's rules ask of
// persistence and the row writes they ask for, answered by the row writers of each table
// (block_rows.h, entity_rows.h, item_rows.h).
#pragma once

#include "game/outbox.h"

// Sets the outbox's questions and row writes to the main connection's.
void fill_database_outbox(WorldOutbox& outbox);
