// Gradient noise in 32-bit floats; see noise.h for why the order of operations is fixed.
#include "game/noise/noise.h"

#include <cmath>

namespace {

// The corner hashes come from this table alone, so changing or swapping entries changes the noise,
// and with it the terrain, for the same coordinates.
constexpr u8 PERMUTATION[256] = {
    151, 160, 137, 91,  90,  15,  131, 13,  201, 95,  96,  53,  194, 233, 7,   225, 140, 36,  103, 30,
    69,  142, 8,   99,  37,  240, 21,  10,  23,  190, 6,   148, 247, 120, 234, 75,  0,   26,  197, 62,
    94,  252, 219, 203, 117, 35,  11,  32,  57,  177, 33,  88,  237, 149, 56,  87,  174, 20,  125, 136,
    171, 168, 68,  175, 74,  165, 71,  134, 139, 48,  27,  166, 77,  146, 158, 231, 83,  111, 229, 122,
    60,  211, 133, 230, 220, 105, 92,  41,  55,  46,  245, 40,  244, 102, 143, 54,  65,  25,  63,  161,
    1,   216, 80,  73,  209, 76,  132, 187, 208, 89,  18,  169, 200, 196, 135, 130, 116, 188, 159, 86,
    164, 100, 109, 198, 173, 186, 3,   64,  52,  217, 226, 250, 124, 123, 5,   202, 38,  147, 118, 126,
    255, 82,  85,  212, 207, 206, 59,  227, 47,  16,  58,  17,  182, 189, 28,  42,  223, 183, 170, 213,
    119, 248, 152, 2,   44,  154, 163, 70,  221, 153, 101, 155, 167, 43,  172, 9,   129, 22,  39,  253,
    19,  98,  108, 110, 79,  113, 224, 232, 178, 185, 112, 104, 218, 246, 97,  228, 251, 34,  242, 193,
    238, 210, 144, 12,  191, 179, 162, 241, 81,  51,  145, 235, 249, 14,  239, 107, 49,  192, 214, 31,
    181, 199, 106, 157, 184, 84,  204, 176, 115, 121, 50,  45,  127, 4,   150, 254, 138, 236, 205, 93,
    222, 114, 67,  29,  24,  72,  243, 141, 128, 195, 78,  66,  215, 61,  156, 180,
};

// A lookup index is a table value plus a cell index plus at most 1, so it reaches 255 + 255 + 1 =
// 511, the last entry here.
struct DoubledPermutation {
    s32 p[512];
    constexpr DoubledPermutation() : p{} {
        for (int i = 0; i < 512; ++i) p[i] = PERMUTATION[i & 255];
    }
};
constexpr DoubledPermutation DOUBLED;
constexpr const s32* p = DOUBLED.p;

// The lattice cell of a coordinate: floor in f64 (exact for every f32), the low 8 bits of the
// two's-complement cell index, and the offset inside the cell in f32.
struct Cell {
    s32 index;
    f32 offset;
};

Cell cell_of(f32 v) {
    // Floor, not truncation, keeps cells continuous below zero: v = -0.25 gives lattice -1, index
    // 255 and offset 0.75.
    f64 lattice = std::floor(f64(v));
    Cell cell;
    cell.index = s32(s64(lattice) & 255);
    cell.offset = v - f32(lattice);
    return cell;
}

}  // namespace

// Rises from 0 at t = 0 through 0.5 at t = 0.5 to 1 at t = 1, with zero slope at both ends, so
// neighbouring cells join without a crease.
f32 fade(f32 t) { return (t * (t * t)) * (t * (t * 6.0f - 15.0f) + 10.0f); }

f32 noiselerp(f32 t, f32 a, f32 b) { return a + t * (b - a); }

// Adds two of the three coordinates, each with its own sign: bit 0 negates u, bit 1 negates v.
// Hash 14 gives y - x. Codes 12 to 15 repeat the directions of 0, 9, 1 and 11, so sixteen codes
// cover twelve directions.
f32 grad(s32 hash, f32 x, f32 y, f32 z) {
    s32 h = hash & 15;
    f32 u = (h & 8) != 0 ? y : x;
    f32 v = h < 4 ? y : (h == 12 || h == 14 ? x : z);
    return ((h & 1) != 0 ? -u : u) + ((h & 2) != 0 ? -v : v);
}

f32 grad2(s32 hash, f32 x, f32 y) { return grad(hash, x, y, 0.0f); }

f32 noise(f32 x, f32 y, f32 z) {
    Cell cx = cell_of(x), cy = cell_of(y), cz = cell_of(z);
    f32 fx = cx.offset, fy = cy.offset, fz = cz.offset;
    f32 u = fade(fx), v = fade(fy), w = fade(fz);
    // Hashes chain x, then y, then z. A and B are the two x sides, the second letter picks the y
    // side, and a further + 1 at the final lookup picks the z side.
    s32 A = p[cx.index] + cy.index, AA = p[A] + cz.index, AB = p[A + 1] + cz.index;
    s32 B = p[cx.index + 1] + cy.index, BA = p[B] + cz.index, BB = p[B + 1] + cz.index;
    // Each corner's gradient takes the offset from that corner, hence the - 1 on the far sides.
    // Blending runs along x, then y, then z; another order would round differently.
    f32 near_z = noiselerp(v, noiselerp(u, grad(p[AA], fx, fy, fz), grad(p[BA], fx - 1, fy, fz)),
                           noiselerp(u, grad(p[AB], fx, fy - 1, fz), grad(p[BB], fx - 1, fy - 1, fz)));
    f32 far_z = noiselerp(v, noiselerp(u, grad(p[AA + 1], fx, fy, fz - 1), grad(p[BA + 1], fx - 1, fy, fz - 1)),
                          noiselerp(u, grad(p[AB + 1], fx, fy - 1, fz - 1), grad(p[BB + 1], fx - 1, fy - 1, fz - 1)));
    return noiselerp(w, near_z, far_z);
}

namespace {

// What noise2 needs of y, shared by the four lanes of noise2x4.
struct RowPart {
    s32 yi;
    f32 fy;
    f32 fy_minus_1;
    f32 v;
};

RowPart row_part(f32 y) {
    Cell cy = cell_of(y);
    return {cy.index, cy.offset, cy.offset - 1, fade(cy.offset)};
}

// The z = 0 case of noise: the z weight fade(0) is 0, so the four corners at z + 1 drop out and
// four gradients suffice.
f32 noise2_in_row(f32 x, const RowPart& row) {
    Cell cx = cell_of(x);
    f32 fx = cx.offset;
    f32 fx_minus_1 = fx - 1;
    f32 u = fade(fx);
    s32 A = p[cx.index] + row.yi, B = p[cx.index + 1] + row.yi;
    // With z cell 0 nothing is added to these values, so p[AA] below is the same hash that noise
    // would use.
    s32 AA = p[A], AB = p[A + 1], BA = p[B], BB = p[B + 1];
    return noiselerp(row.v, noiselerp(u, grad2(p[AA], fx, row.fy), grad2(p[BA], fx_minus_1, row.fy)),
                     noiselerp(u, grad2(p[AB], fx, row.fy_minus_1), grad2(p[BB], fx_minus_1, row.fy_minus_1)));
}

}  // namespace

f32 noise2(f32 x, f32 y) { return noise2_in_row(x, row_part(y)); }

// Shares noise2_in_row with noise2, which keeps each element equal to the single call bit for bit.
std::array<f32, 4> noise2x4(const std::array<f32, 4>& xs, f32 y) {
    RowPart row = row_part(y);
    std::array<f32, 4> out;
    for (int k = 0; k < 4; ++k) out[k] = noise2_in_row(xs[k], row);
    return out;
}
