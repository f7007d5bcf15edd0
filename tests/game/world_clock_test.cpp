// The world clock's arithmetic: advancing, days, hours, the day/night tint and the client-side
// clock.
#include "game/world_clock.h"

#include <gtest/gtest.h>

namespace {

// At rate 2 one second adds 60 * 2 = 120 game seconds, 21600 to 21720. A zero rate, a zero step
// and a negative step must all leave the clock there; the rate goes back to 1 so that the last two
// are tried on a running clock.
TEST(WorldClock, AdvancesSixtyGameSecondsPerSecondTimesTheRate) {
    WorldClock clock;
    EXPECT_EQ(clock.elapsed_game_seconds, 21600.0);
    EXPECT_EQ(clock.rate, 1.0);
    clock.rate = 2.0;
    world_clock_advance(clock, 1.0);
    EXPECT_EQ(clock.elapsed_game_seconds, 21720.0);
    clock.rate = 0.0;
    world_clock_advance(clock, 1.0);
    clock.rate = 1.0;
    world_clock_advance(clock, 0.0);
    world_clock_advance(clock, -1.0);
    EXPECT_EQ(clock.elapsed_game_seconds, 21720.0);
}

// Days count from 1, and times before zero still belong to day 1 although their time of day wraps:
// -1 is 23:59. For 24120, 21600 makes six hours and the other 2520 seconds make 42 minutes.
TEST(WorldClock, DayArithmetic) {
    struct Case {
        f64 elapsed;
        f64 wrapped;
        s64 day;
        s32 hour;
        s32 minute;
    };
    const Case cases[] = {
        {-1, 86399, 1, 23, 59}, {0, 0, 1, 0, 0},        {86401, 1, 2, 0, 0},    {86400, 0, 2, 0, 0},
        {24120, 24120, 1, 6, 42}, {-86400 * 3.5, 43200, 1, 12, 0}, {21600, 21600, 1, 6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elapsed);
        EXPECT_EQ(world_clock_wrap_day(c.elapsed), c.wrapped);
        EXPECT_EQ(world_clock_day_number(c.elapsed), c.day);
        WorldClockHourMinute hm = world_clock_hour_minute(c.elapsed);
        EXPECT_EQ(hm.hour, c.hour);
        EXPECT_EQ(hm.minute, c.minute);
    }
    EXPECT_EQ(world_clock_phase(21600), 0.25f);

    // Setting the time of day keeps the current day, even when that moves the clock back: 3.5 days
    // lie in the day that starts at 259200, and 259200 + 7200 = 266400. From a negative time the
    // day starts at 0, and a phase past one day wraps, so 86460 gives 60.
    f64 elapsed = 86400 * 3.5;
    world_clock_set_day_phase(elapsed, 7200);
    EXPECT_EQ(elapsed, 266400.0);
    elapsed = -50;
    world_clock_set_day_phase(elapsed, 86400 + 60);
    EXPECT_EQ(elapsed, 60.0);
}

TEST(WorldClock, TintEasesBetweenItsKeyColours) {
    struct Case {
        f32 phase;
        vec3 tint;
    };
    // Phases 0 and 1 give the same colour and 2.5 matches 0.5, so only the fraction of the phase
    // counts.
    const Case cases[] = {
        {0.0f, {0.30f, 0.36f, 0.56f}}, {1.0f, {0.30f, 0.36f, 0.56f}}, {0.25f, {0.82f, 0.66f, 0.56f}},
        {0.5f, {1.0f, 1.0f, 1.0f}},    {2.5f, {1.0f, 1.0f, 1.0f}},    {0.875f, {0.38f, 0.42f, 0.62f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase);
        vec3 tint = world_clock_tint(c.phase);
        EXPECT_FLOAT_EQ(tint.x, c.tint.x);
        EXPECT_FLOAT_EQ(tint.y, c.tint.y);
        EXPECT_FLOAT_EQ(tint.z, c.tint.z);
    }
    // Half-way through the night leg the smoothstep is at one half.
    vec3 mid = world_clock_tint(0.125f);
    EXPECT_FLOAT_EQ(mid.x, 0.30f + 0.5f * (0.82f - 0.30f));
    // A straight blend would also pass at the midpoint, so the curve is pinned at a quarter: 3 *
    // 0.0625 - 2 * 0.015625 = 0.15625, where a straight line gives 0.25. Inputs outside the edges
    // clamp to 0 and 1.
    EXPECT_FLOAT_EQ(world_clock_smoothstep(0.0f, 1.0f, 0.25f), 0.15625f);
    EXPECT_FLOAT_EQ(world_clock_smoothstep(0.0f, 1.0f, -1.0f), 0.0f);
    EXPECT_FLOAT_EQ(world_clock_smoothstep(0.0f, 1.0f, 2.0f), 1.0f);
}

// Before a snapshot the clock stands at 21600 whatever the local time. The snapshot says 1000 at
// local time 5, so time 7 gives 1000 + 2 * 60 = 1120, and time 4, before the snapshot, does not
// run backwards. The preview replaces the rendered time.
TEST(ClientWorldClock, ExtrapolatesFromTheLastSnapshotAndPreviewsATimeOfDay) {
    ClientWorldClock clock;
    EXPECT_EQ(client_world_clock_authoritative_elapsed(clock, 100.0), 21600.0);
    client_world_clock_apply_snapshot(clock, 1000.0, 1.0, 5.0);
    EXPECT_EQ(client_world_clock_authoritative_elapsed(clock, 7.0), 1120.0);
    EXPECT_EQ(client_world_clock_authoritative_elapsed(clock, 4.0), 1000.0);
    clock.preview_enabled = true;
    clock.preview_seconds = 43200;
    EXPECT_EQ(client_world_clock_render_elapsed(clock, 7.0), 43200.0);
    EXPECT_TRUE(clock.first_snapshot_taken);
    EXPECT_EQ(clock.first_snapshot_time_of_day, 1000.0);

    // Later snapshots replace the view but not the first one; negative values count as 0.
    client_world_clock_apply_snapshot(clock, -10.0, -2.0, 8.0);
    EXPECT_EQ(clock.snapshot_elapsed, 0.0);
    EXPECT_EQ(clock.snapshot_rate, 0.0);
    EXPECT_EQ(clock.first_snapshot_time_of_day, 1000.0);
    EXPECT_EQ(clock.first_snapshot_rate, 1.0);
}

}  // namespace
