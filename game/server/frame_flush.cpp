#include "game/server/frame_flush.h"

#include "definitions.h"
#include "game/server/database.h"
#include "game/server/database_pipeline.h"

void db_flush_frame() {
    if (!main_db.connection || !main_db.pipeline_active) return;
    main_db.frame_flush_active = true;
    // The writes of the dirty queues, destroyed objects and exchanges join the batch here once
    // their row writers exist; their take of the dirty queues (db_flush_dirty_queues) passes this
    // gate. While it is closed the objects stay flagged and queued for a later frame, so that a
    // world that marks faster than the database writes (or a lost connection) cannot grow the
    // unsent statements without bound. Statements queued earlier in the frame are closed by this
    // sync.
    bool take_dirty_queues = !db_frame_backlog_full(main_db);
    (void)take_dirty_queues;
    if (!db_async_sync_frame(main_db)) log_error(TOPIC_DATABASE, "db frame flush could not submit pipeline sync");
    db_async_pump(main_db);
    main_db.frame_flush_active = false;
}
