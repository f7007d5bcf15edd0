// The world's game clock: it runs 60 times faster than real time, scaled by a rate, advances
// with every frame, is told to every logged-in client every 10 s and is written to the
// database every 30 s while a connection exists. A game day is 86400 game seconds; 21600 is
// 06:00 of day 1 (the server's frame advances, broadcasts and writes it: game/server/server.h).
// Also the time-of-day arithmetic, the day/night tint and the client-side
// clock record that extrapolates between snapshots. Main thread only.
#pragma once

#include "engine/math.h"
#include "engine/types.h"

inline constexpr f64 WORLD_CLOCK_DAY_SECONDS = 86400.0;
inline constexpr f64 WORLD_CLOCK_START_SECONDS = 21600.0;
inline constexpr f64 WORLD_CLOCK_BROADCAST_INTERVAL = 10.0;
inline constexpr f64 WORLD_CLOCK_PERSIST_INTERVAL = 30.0;

struct WorldClock {
    f64 elapsed_game_seconds = WORLD_CLOCK_START_SECONDS;
    f64 rate = 1.0;  // 60 x rate game seconds per real second; 0 pauses
};

extern WorldClock world_clock;
// Server uptimes of the last snapshot broadcast and the last successful write.
extern f64 world_clock_last_broadcast_uptime;
extern f64 world_clock_last_persistence_uptime;

void world_clock_advance(WorldClock& clock, f64 dt);
// The stored elapsed time at load: a negative value or NaN counts as 0; the rate becomes 1.
void world_clock_load_stored(f64 stored_elapsed_game_seconds);

f64 world_clock_wrap_day(f64 elapsed);
f32 world_clock_phase(f64 elapsed);
s64 world_clock_day_number(f64 elapsed);
struct WorldClockHourMinute {
    s32 hour = 0;
    s32 minute = 0;
};
WorldClockHourMinute world_clock_hour_minute(f64 elapsed);
// Keeps the day and replaces the time of day.
void world_clock_set_day_phase(f64& elapsed, f64 seconds_of_day);
f32 world_clock_smoothstep(f32 edge0, f32 edge1, f32 x);
vec3 world_clock_lerp_tint(vec3 a, vec3 b, f32 s);
// The day/night tint (red, green, blue) of a day phase; only its fractional part counts.
vec3 world_clock_tint(f32 phase);

struct ClientWorldClock {
    f64 snapshot_elapsed = WORLD_CLOCK_START_SECONDS;
    f64 snapshot_rate = 1.0;
    f64 snapshot_received_at = 0;
    bool has_snapshot = false;
    bool preview_enabled = false;
    f64 preview_seconds = WORLD_CLOCK_START_SECONDS;
    bool first_snapshot_taken = false;
    f64 first_snapshot_time_of_day = WORLD_CLOCK_START_SECONDS;
    f64 first_snapshot_rate = 1.0;
};

void client_world_clock_apply_snapshot(ClientWorldClock& clock, f64 elapsed, f64 rate, f64 now);
f64 client_world_clock_authoritative_elapsed(const ClientWorldClock& clock, f64 now);
f64 client_world_clock_render_elapsed(const ClientWorldClock& clock, f64 now);
