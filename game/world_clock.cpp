/*
 * Keeps game time as one running count of game seconds and derives the day, hour, phase and tint
 * from it. The time-of-day functions go through world_clock_wrap_day, and the tint takes the
 * resulting phase. A client holds the last snapshot and extrapolates from it by its own clock;
 * rendering may then swap in a previewed time of day.
 */
#include "game/world_clock.h"

#include <algorithm>
#include <cmath>

#include "definitions.h"

WorldClock world_clock;
f64 world_clock_last_broadcast_uptime = 0;
f64 world_clock_last_persistence_uptime = 0;

// Half a real second at rate 1 adds 30 game seconds. A zero, negative or NaN step or rate adds
// nothing.
void world_clock_advance(WorldClock& clock, f64 dt) {
    if (dt > 0 && clock.rate > 0) clock.elapsed_game_seconds += dt * 60.0 * clock.rate;
}

void world_clock_load_stored(f64 stored_elapsed_game_seconds) {
    f64 v = stored_elapsed_game_seconds;
    // NaN fails every comparison, so the test for negative values alone would let it through.
    world_clock.elapsed_game_seconds = (std::isnan(v) || v < 0) ? 0.0 : v;
    world_clock.rate = 1.0;
}

// Floor, not truncation, brings negative times into the day before: -3600 becomes 82800, or 23:00.
f64 world_clock_wrap_day(f64 elapsed) {
    f64 wrapped = elapsed - std::floor(elapsed / WORLD_CLOCK_DAY_SECONDS) * WORLD_CLOCK_DAY_SECONDS;
    // Just below a whole day the quotient can round up, leaving a small negative remainder.
    if (wrapped < 0) wrapped += WORLD_CLOCK_DAY_SECONDS;
    return wrapped;
}

f32 world_clock_phase(f64 elapsed) { return f32(world_clock_wrap_day(elapsed) / WORLD_CLOCK_DAY_SECONDS); }

// Days count from 1: 86399 is day 1 and 86400 is day 2.
s64 world_clock_day_number(f64 elapsed) {
    if (elapsed <= 0) return 1;
    return s64(elapsed / WORLD_CLOCK_DAY_SECONDS) + 1;
}

WorldClockHourMinute world_clock_hour_minute(f64 elapsed) {
    s64 minutes = s64(std::floor(world_clock_wrap_day(elapsed) / 60.0));
    return {s32(minutes / 60), s32(minutes % 60)};
}

// May move the clock backwards within its day: 100000 set to 3600 becomes 90000.
void world_clock_set_day_phase(f64& elapsed, f64 seconds_of_day) {
    f64 days = std::trunc(std::max(elapsed, 0.0) / WORLD_CLOCK_DAY_SECONDS);
    elapsed = days * WORLD_CLOCK_DAY_SECONDS + world_clock_wrap_day(seconds_of_day);
}

// The edges must differ, since their distance is the divisor.
f32 world_clock_smoothstep(f32 edge0, f32 edge1, f32 x) {
    f32 s = (x - edge0) / (edge1 - edge0);
    s = std::clamp(s, 0.0f, 1.0f);
    return s * s * (3.0f - 2.0f * s);
}

vec3 world_clock_lerp_tint(vec3 a, vec3 b, f32 s) {
    return {a.x + s * (b.x - a.x), a.y + s * (b.y - a.y), a.z + s * (b.z - a.z)};
}

namespace {
// Keys must be sorted by phase and run from 0 to 1, with equal end colours so midnight has no
// jump.
struct TintKey {
    f32 phase;
    vec3 colour;
};
// Midnight blue, dawn, white day from 08:00 to 17:00, dusk, night, midnight again.
constexpr TintKey TINT_KEYS[] = {
    {0.0f, {0.30f, 0.36f, 0.56f}},      {0.25f, {0.82f, 0.66f, 0.56f}},  {0.3333333f, {1.0f, 1.0f, 1.0f}},
    {0.7083333f, {1.0f, 1.0f, 1.0f}},   {0.7916667f, {0.86f, 0.62f, 0.50f}}, {0.875f, {0.38f, 0.42f, 0.62f}},
    {1.0f, {0.30f, 0.36f, 0.56f}},
};
}  // namespace

vec3 world_clock_tint(f32 phase) {
    f32 p = phase - std::floor(phase);
    constexpr size_t legs = std::size(TINT_KEYS) - 1;
    for (size_t i = 0; i < legs; ++i) {
        const TintKey& a = TINT_KEYS[i];
        const TintKey& b = TINT_KEYS[i + 1];
        // The last leg is taken unconditionally because a tiny negative phase can round to p = 1,
        // which no key exceeds.
        if (b.phase > p || i + 1 == legs)
            return world_clock_lerp_tint(a.colour, b.colour, world_clock_smoothstep(a.phase, b.phase, p));
    }
    return TINT_KEYS[0].colour;
}

void client_world_clock_apply_snapshot(ClientWorldClock& clock, f64 elapsed, f64 rate, f64 now) {
    clock.snapshot_elapsed = std::max(elapsed, 0.0);
    clock.snapshot_rate = std::max(rate, 0.0);
    clock.snapshot_received_at = now;
    clock.has_snapshot = true;
    // Only the first snapshot fills these fields; later ones leave them alone.
    if (!clock.first_snapshot_taken) {
        clock.first_snapshot_time_of_day = world_clock_wrap_day(elapsed);
        clock.first_snapshot_rate = std::max(rate, 0.0);
        clock.first_snapshot_taken = true;
    }
}

f64 client_world_clock_authoritative_elapsed(const ClientWorldClock& clock, f64 now) {
    if (!clock.has_snapshot) return clock.snapshot_elapsed;
    // Ten seconds after a snapshot of 21600 at rate 1 this gives 22200. A now before the receipt
    // counts as no time passed.
    return clock.snapshot_elapsed + clock.snapshot_rate * std::max(now - clock.snapshot_received_at, 0.0) * 60.0;
}

f64 client_world_clock_render_elapsed(const ClientWorldClock& clock, f64 now) {
    f64 e = client_world_clock_authoritative_elapsed(clock, now);
    if (!clock.preview_enabled) return e;
    // The day still follows the server; only the time of day is replaced, and the clock record
    // stays unchanged.
    return std::trunc(std::max(e, 0.0) / WORLD_CLOCK_DAY_SECONDS) * WORLD_CLOCK_DAY_SECONDS +
           world_clock_wrap_day(clock.preview_seconds);
}
