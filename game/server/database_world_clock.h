// The world clock's row.
#pragma once

#include "game/server/database.h"


DbResult db_upsert_world_clock(DbState& state, f64 elapsed_game_seconds);

// When ok is false the elapsed time stays 0 and says nothing about the stored clock.
struct [[nodiscard]] DbWorldClockRead {
    bool ok = false;
    f64 elapsed_game_seconds = 0;
    std::string error;
};
DbWorldClockRead db_read_world_clock(DbState& state);
