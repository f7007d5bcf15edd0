// The world connected as the server connects it for play: a throwaway database, migrated, on
// the main connection, the type-name tables seeded, the connection pipelined and the server's
// outbox installed, so that the world's row writes and sends take the server's paths (a row
// write outside the frame flush only marks its object); all is undone when it goes. Make it
// after the test world is reset.
#pragma once

#include <string>

#include "game/outbox.h"
#include "game/server/database.h"
#include "game/server/database_pipeline.h"
#include "game/server/database_startup_reads.h"
#include "game/server/migrations.h"
#include "game/server/server.h"
#include "tests/support/test_database.h"

namespace test_support {

class ConnectedWorld {
public:
    ConnectedWorld() {
        if (!db.ok()) {
            error_ = db.error();
            return;
        }
        install_server_outbox();
        if (DbResult connected = db_connect(main_db, db.url().c_str()); !connected.ok) {
            error_ = connected.error;
        } else if (DbResult migrated = run_migrations(main_db); !migrated.ok) {
            error_ = migrated.error;
        } else if (DbResult caches = db_load_startup_caches(main_db); !caches.ok) {
            error_ = caches.error;
        } else if (!db_async_start(main_db)) {
            error_ = "the main connection did not enter pipeline mode";
        }
    }
    ~ConnectedWorld() {
        db_disconnect(main_db);
        install_world_outbox(world_outbox_defaults());
    }
    ConnectedWorld(const ConnectedWorld&) = delete;
    ConnectedWorld& operator=(const ConnectedWorld&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    TestDatabase db;

private:
    std::string error_;
};

}  // namespace test_support
