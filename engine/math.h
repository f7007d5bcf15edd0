// Plain vector records and their operations: `vec2` (positions, velocities), `vec2l` (integer
// tile and chunk coordinates) and `vec3` (colours).
//
// Float operations stay in 32-bit floats, except the square root, which is taken in 64 bits
// and narrowed back: steering and path costs must round the same way on every build, so
// nothing here may be fused or widened behind the caller's back (the build disables FMA
// contraction). Vectors print in log lines as "{x, y}" and "{x, y, z}".
#pragma once

#include <functional>

#include "engine/format.h"
#include "engine/types.h"

struct vec2 {
    f32 x = 0;
    f32 y = 0;
};

struct vec2l {
    s64 x = 0;
    s64 y = 0;
};

struct vec3 {
    f32 x = 0;
    f32 y = 0;
    f32 z = 0;
};

constexpr vec2 v2(f32 x, f32 y) { return vec2{x, y}; }
constexpr vec2 v2(f32 s) { return vec2{s, s}; }
constexpr vec2l v2l(s64 x, s64 y) { return vec2l{x, y}; }

constexpr vec2 operator+(vec2 a, vec2 b) { return {a.x + b.x, a.y + b.y}; }
constexpr vec2 operator-(vec2 a, vec2 b) { return {a.x - b.x, a.y - b.y}; }
constexpr vec2 operator*(vec2 a, f32 s) { return {a.x * s, a.y * s}; }
// No guard against 0: the components become infinities or NaN as IEEE 754 says.
constexpr vec2 operator/(vec2 a, f32 s) { return {a.x / s, a.y / s}; }
constexpr bool operator==(vec2 a, vec2 b) { return a.x == b.x && a.y == b.y; }

constexpr vec3 operator+(vec3 a, vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
constexpr vec3 operator-(vec3 a, vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
constexpr vec3 operator*(vec3 a, f32 s) { return {a.x * s, a.y * s, a.z * s}; }

constexpr bool operator==(vec2l a, vec2l b) { return a.x == b.x && a.y == b.y; }
constexpr bool vec2l_equal(vec2l a, vec2l b) { return a == b; }

// x*x + y*y in f32; the root in f64, narrowed to f32.
f32 length(vec2 v);
f32 distance(vec2 a, vec2 b);
// v / length(v) through one reciprocal, or `fallback` when epsilon >= length(v).
vec2 brimlets_normalize(vec2 v, f32 epsilon, vec2 fallback);

// FNV-1a 64 over the 16 bytes of the key (x then y, little-endian), folded to 32 bits as
// (h >> 32) ^ h. Every table keyed by an integer coordinate places its keys by this rule.
u32 hash_vec2l(vec2l key);

template <>
struct std::hash<vec2l> {
    size_t operator()(vec2l key) const noexcept { return hash_vec2l(key); }
};

void format_arg(FormatOut& out, const vec2& v);
void format_arg(FormatOut& out, const vec2l& v);
void format_arg(FormatOut& out, const vec3& v);
