// "world_clock": the world clock's arithmetic on values of its own: day wrapping, day numbers,
// hour and minute, advancing by the rate, the client's extrapolation and preview, and the tint.
// It neither reads nor changes the server's clock.
#include <cmath>

#include "game/scenarios/scenarios.h"
#include "game/world_clock.h"

namespace {

// An absolute margin, used for the previewed time in seconds and for the colour channels alike.
constexpr f64 TOLERANCE = 1e-4;

bool clock_near(f64 a, f64 b, f64 tolerance) { return std::fabs(a - b) <= tolerance; }

bool tint_near(vec3 a, vec3 b, f32 tolerance) {
    return std::fabs(a.x - b.x) <= tolerance && std::fabs(a.y - b.y) <= tolerance && std::fabs(a.z - b.z) <= tolerance;
}

// Tests the two properties of a wrapped time instead of a fixed value: it lies within one day, and
// it differs from the input by whole days. With a day of 86400 seconds, -3600 wraps to 82800, and
// (-3600 - 82800) / 86400 is -1.
bool wraps_into_one_day(f64 input, f64 wrapped) {
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(wrapped >= 0 && wrapped < WORLD_CLOCK_DAY_SECONDS)) return false;
    f64 days = (input - wrapped) / WORLD_CLOCK_DAY_SECONDS;
    return days == std::round(days);
}

}  // namespace

bool run_world_clock_test() {
    bool all = true;
    all &= test_expect(wraps_into_one_day(-3600.0, world_clock_wrap_day(-3600.0)), "wrap negative day seconds");
    all &= test_expect(wraps_into_one_day(2.5 * WORLD_CLOCK_DAY_SECONDS, world_clock_wrap_day(2.5 * WORLD_CLOCK_DAY_SECONDS)),
                       "wrap overflow day seconds");
    all &= test_expect(world_clock_day_number(0.0) == 1, "day zero is day 1");
    all &= test_expect(world_clock_day_number(WORLD_CLOCK_DAY_SECONDS) == 2, "second day starts at one full day");
    // 24120 is 6 * 3600 + 42 * 60, so the expected time is 6:42.
    WorldClockHourMinute time = world_clock_hour_minute(24120.0);
    all &= test_expect(time.hour == 6 && time.minute == 42, "hour/minute conversion");

    WorldClock running{1000.0, 2.0};
    world_clock_advance(running, 0.5);
    // Half a second at rate 2 adds 0.5 * 60 * 2 = 60, giving 1060. Doubles hold these values
    // exactly, so == is enough.
    all &= test_expect(running.elapsed_game_seconds == 1000.0 + 0.5 * 60.0 * 2.0, "clock advances using rate multiplier");
    WorldClock paused{1000.0, 0.0};
    world_clock_advance(paused, 0.5);
    all &= test_expect(paused.elapsed_game_seconds == 1000.0, "paused clock does not advance");

    ClientWorldClock client;
    client.snapshot_elapsed = 1000.0;
    client.snapshot_rate = 1.0;
    client.snapshot_received_at = 5.0;
    client.has_snapshot = true;
    client.first_snapshot_taken = true;
    client.first_snapshot_time_of_day = 1000.0;
    client.first_snapshot_rate = 1.0;
    client.preview_enabled = false;
    // Three seconds after the snapshot at rate 1 add 180, so 1180 is expected.
    all &= test_expect(client_world_clock_authoritative_elapsed(client, 8.0) == 1000.0 + (8.0 - 5.0) * 60.0 * 1.0,
                       "client authoritative elapsed extrapolates from snapshot");
    client.preview_enabled = true;
    client.preview_seconds = 43200.0;
    // Without the preview, time 7.0 would give 1000 + 2 * 60 = 1120, far from 43200, so a match
    // shows that the preview took over.
    f64 rendered = client_world_clock_render_elapsed(client, 7.0);
    // Whole days are taken off first, because only the time of day is compared and the rendered
    // value may carry any number of days.
    f64 time_of_day = rendered - std::floor(rendered / WORLD_CLOCK_DAY_SECONDS) * WORLD_CLOCK_DAY_SECONDS;
    if (time_of_day < 0) time_of_day += WORLD_CLOCK_DAY_SECONDS;
    all &= test_expect(clock_near(time_of_day, 43200.0, TOLERANCE), "client preview overrides render elapsed");

    // The tint rule's colours at midnight, the end of dawn, noon and the start of dusk.
    const vec3 midnight{0.30f, 0.36f, 0.56f};
    // The argument is the fraction of a day: 0.25 is 6:00, 0.5 is noon and 0.7916667 is 19/24, or
    // 19:00.
    all &= test_expect(tint_near(world_clock_tint(0.0f), midnight, f32(TOLERANCE)), "midnight tint");
    all &= test_expect(tint_near(world_clock_tint(0.25f), vec3{0.82f, 0.66f, 0.56f}, f32(TOLERANCE)), "sunrise tint");
    all &= test_expect(tint_near(world_clock_tint(0.5f), vec3{1.0f, 1.0f, 1.0f}, f32(TOLERANCE)), "midday tint");
    all &= test_expect(tint_near(world_clock_tint(0.7916667f), vec3{0.86f, 0.62f, 0.50f}, f32(TOLERANCE)),
                       "sunset tint");
    // A full day has to give the midnight colour again, so the tint does not jump when the day
    // turns.
    all &= test_expect(tint_near(world_clock_tint(1.0f), midnight, f32(TOLERANCE)), "day tint wraps");
    return all;
}

void register_world_clock_test() {
    test_register(TestCase{.name = "world_clock",
                           .category = "Unit",
                           .description = "Clock wrapping, elapsed-time extrapolation, and day/night tint checks.",
                           .kind = TEST_KIND::EXTERNAL,
                           .flags = 1,
                           .run = run_world_clock_test});
}
