/*
 * Computes vec2 lengths and unit vectors, hashes integer coordinates and prints vectors component
 * by component into log text.
 */
#include "engine/math.h"

#include <cmath>

f32 length(vec2 v) {
    f32 sum = v.x * v.x + v.y * v.y;
    return f32(std::sqrt(f64(sum)));
}

f32 distance(vec2 a, vec2 b) { return length(b - a); }

vec2 brimlets_normalize(vec2 v, f32 epsilon, vec2 fallback) {
    f32 r = length(v);
    // A zero vector with epsilon 0 gives 0 >= 0 and returns the fallback, so the division below
    // never sees that zero.
    if (epsilon >= r) return fallback;
    f32 inverse = 1.0f / r;
    return {inverse * v.x, inverse * v.y};
}

u32 hash_vec2l(vec2l key) {
    u64 h = 0xcbf29ce484222325ULL;
    for (s64 component : {key.x, key.y}) {
        u64 bits = u64(component);
        // Shifting takes the low byte first whatever the host's byte order: i = 1 yields bits 8 to
        // 15.
        for (int i = 0; i < 8; ++i) {
            h ^= (bits >> (8 * i)) & 0xFF;
            h *= 0x100000001b3ULL;
        }
    }
    return u32((h >> 32) ^ h);
}

void format_arg(FormatOut& out, const vec2& v) {
    out.raw("{");
    format_one(out, v.x);
    out.raw(", ");
    format_one(out, v.y);
    out.raw("}");
}

void format_arg(FormatOut& out, const vec2l& v) {
    out.raw("{");
    format_one(out, v.x);
    out.raw(", ");
    format_one(out, v.y);
    out.raw("}");
}

void format_arg(FormatOut& out, const vec3& v) {
    out.raw("{");
    format_one(out, v.x);
    out.raw(", ");
    format_one(out, v.y);
    out.raw(", ");
    format_one(out, v.z);
    out.raw("}");
}
