// Gradient noise in 32-bit floats, bit for bit the same on every machine.
//
// Terrain is a pure function of the tile, so the noise must give the same bits everywhere: every
// operation is one f32 operation, rounded on its own, in the order written in noise.cpp (the
// build forbids contraction into fused multiply-adds and fast math). Only `floor` is taken in
// f64 of the f32 value. The permutation is the classic 256-entry one of improved noise, stored
// twice so that an index up to 511 needs no wrap.
#pragma once

#include <array>

#include "engine/types.h"

// (t * (t * t)) * (t * (t * 6 - 15) + 10).
f32 fade(f32 t);
// a + t * (b - a).
f32 noiselerp(f32 t, f32 a, f32 b);
// The gradient picked by the low four bits of hash, dotted with (x, y, z).
f32 grad(s32 hash, f32 x, f32 y, f32 z);
// grad with z = 0.
f32 grad2(s32 hash, f32 x, f32 y);

// Improved noise in three dimensions; 0 at every integer lattice point.
f32 noise(f32 x, f32 y, f32 z);
// noise(x, y, 0).
f32 noise2(f32 x, f32 y);
// Element k is exactly noise2(xs[k], y); the y part is computed once for the four.
std::array<f32, 4> noise2x4(const std::array<f32, 4>& xs, f32 y);
