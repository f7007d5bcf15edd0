/*
 * Pins the exact results of the vector helpers: lengths, normalising, operators, hashing and
 * printing. Floats are compared with EXPECT_EQ and some are written as hex literals, so a change
 * in the order or precision of the arithmetic shows up even in the last bit. The hash values are
 * fixed in the same way. The tests share no state and can run in any order.
 */
#include "engine/math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

namespace {

TEST(VectorMath, LengthAndDistanceRoundTheSumInF32) {
    EXPECT_EQ(length(v2(3, 4)), 5.0f);
    EXPECT_EQ(distance(v2(1, 1), v2(4, 5)), 5.0f);
    EXPECT_EQ(distance(v2(4, 5), v2(1, 1)), 5.0f);
    EXPECT_EQ(length(v2(0)), 0.0f);
    // The squares are summed in f32 before the root: summing in f64 would give 0x1.10484p+1.
    EXPECT_EQ(length(v2(0x1.f33334p+0f, 0x1.b33334p-1f)), 0x1.10483ep+1f);
}

TEST(VectorMath, NormalizeMultipliesByOneReciprocalOrFallsBack) {
    struct Case {
        const char* name;
        vec2 v;
        f32 epsilon;
        vec2 fallback;
        vec2 expected;
    };
    // The fallback is used when the length is not greater than epsilon: 5 against 5 falls back, 5
    // against the next f32 below 5 does not.
    const Case cases[] = {
        {"3-4-5", v2(3, 4), 0, v2(0), v2(0.6f, 0.8f)},
        {"zero gives the fallback", v2(0), 0, v2(0), v2(0)},
        {"epsilon equal to the length", v2(3, 4), 5.0f, v2(7, -7), v2(7, -7)},
        {"epsilon just below the length", v2(3, 4), std::nextafter(5.0f, 0.0f), v2(7, -7), v2(0.6f, 0.8f)},
        // x * (1 / r) and x / r differ here in the last bit of x.
        {"one reciprocal", v2(0x1.e147aep-2f, 0x1.a3d70cp-2f), 0, v2(0),
         v2(0x1.81d3ccp-1f, 0x1.5092a4p-1f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vec2 n = brimlets_normalize(c.v, c.epsilon, c.fallback);
        EXPECT_EQ(n.x, c.expected.x);
        EXPECT_EQ(n.y, c.expected.y);
    }
}

TEST(VectorMath, OperatorsAreComponentWise) {
    EXPECT_EQ(v2(1, 2) + v2(10, 20), v2(11, 22));
    EXPECT_EQ(v2(1, 2) - v2(10, 20), v2(-9, -18));
    EXPECT_EQ(v2(1, -2) * 0.5f, v2(0.5f, -1));
    EXPECT_EQ(v2(1, -2) / 4.0f, v2(0.25f, -0.5f));
    vec2 by_zero = v2(1, -1) / 0.0f;
    EXPECT_EQ(by_zero.x, std::numeric_limits<f32>::infinity());
    EXPECT_EQ(by_zero.y, -std::numeric_limits<f32>::infinity());
    // The literal rounds to the next f32 above 2, so equality has no tolerance.
    EXPECT_FALSE(v2(1, 2) == v2(1, 2.0000002f));
    EXPECT_EQ(v2(5), v2(5, 5));

    // For x this is (1 + 0.5 - 1) * 2 = 1.
    vec3 c = (vec3{1, 2, 3} + vec3{0.5f, 0.5f, 0.5f} - vec3{1, 1, 1}) * 2.0f;
    EXPECT_EQ(c.x, 1.0f);
    EXPECT_EQ(c.y, 3.0f);
    EXPECT_EQ(c.z, 5.0f);

    EXPECT_TRUE(vec2l_equal(v2l(-3, 4), v2l(-3, 4)));
    EXPECT_FALSE(v2l(-3, 4) == v2l(4, -3));
}

TEST(VectorMath, HashIsFoldedFnv1aOverSixteenLittleEndianBytes) {
    struct Case {
        vec2l key;
        u32 hash;
    };
    // Swapping the components changes the hash: (1, 0) and (0, 1) differ.
    const Case cases[] = {
        {v2l(0, 0), 0xe8df7bdcu},  {v2l(1, 0), 0x74c845d5u},  {v2l(0, 1), 0x3f3542f4u},
        {v2l(-1, 0), 0x116469ebu}, {v2l(-1, 2), 0xc9452057u}, {v2l(0x0123456789abcdef, -2), 0x9a2a7205u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(format("%", c.key));
        EXPECT_EQ(hash_vec2l(c.key), c.hash);
        // The standard hash must agree with hash_vec2l(), value for value.
        EXPECT_EQ(std::hash<vec2l>{}(c.key), c.hash);
    }
}

TEST(VectorMath, VectorsPrintInBraces) {
    EXPECT_EQ(format("p=%", v2(1.5f, -2)), "p={1.5, -2}");
    EXPECT_EQ(format("%", v2l(-3, 40000000000)), "{-3, 40000000000}");
    EXPECT_EQ(format("%", vec3{0.25f, 0.5f, 1}), "{0.25, 0.5, 1}");
}

}  // namespace
