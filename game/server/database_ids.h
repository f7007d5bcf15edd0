// The application ids: the counters of the rows whose ids the server gives (players,
// subscriptions, ask and bid orders, transactions, player contracts) are set from their tables'
// watermarks at start-up, and the object id counters are raised past the stored ids. The
// counters and their allocators are in game/id_counters.h.
#pragma once

#include "game/id_counters.h"
#include "game/server/database.h"

// Sets the six counters one above their tables' largest ids (synchronous connection).
DbResult db_initialize_application_ids(DbState& state);
// Raises the object id counters (blocks and entities below the generated-id bit, item stacks,
// tasks) past the largest stored ids, never lowering them (synchronous connection).
DbResult db_raise_object_id_watermarks(DbState& state);
