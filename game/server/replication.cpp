#include "game/server/replication.h"

#include "definitions.h"
#include "game/server/database.h"

// The passes over objects come with the object model and the client connections; until then
// there is nothing to replicate or to mark.
void send_replication_update() {}
void persist_dirty_blocks(bool force) { (void)force; }
void persist_dirty_entities(bool force) { (void)force; }
void checkpoint_generated_blocks() {}

void db_flush_frame() {
    if (!main_db.connection || !main_db.pipeline_active) return;
    main_db.frame_flush_active = true;
    // The writes of the dirty queues, destroyed objects and exchanges join the batch here once
    // their row writers exist. Statements queued earlier in the frame are closed by this sync.
    if (!db_async_sync_frame(main_db)) log_error(TOPIC_DATABASE, "db frame flush could not submit pipeline sync");
    db_async_pump(main_db);
    main_db.frame_flush_active = false;
}
