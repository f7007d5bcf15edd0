/*
 * Checks text formatting by comparing results with exact strings: floats through tables of value
 * and text, then placeholder filling, and last the escaping variant that appends to a string.
 */
#include "engine/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(Format, FloatsHaveSixDigitsAfterThePointAtMostAndNoExponent) {
    struct Case {
        f64 value;
        const char* text;
    };
    const Case cases[] = {
        {32, "32"},
        {0.1234567, "0.123457"},
        {-0.0, "0"},
        {12.3456789, "12.345679"},
        {0.0000001, "0"},
        {-0.0000001, "0"},
        {21600, "21600"},
        {-2.5, "-2.5"},
        {f64(0.1f), "0.1"},
        {1e20, "100000000000000000000"},
        {std::numeric_limits<f64>::quiet_NaN(), "nan"},
        {-std::numeric_limits<f64>::infinity(), "-inf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(float_text(c.value), c.text);
    }
    EXPECT_EQ(format("%|%", 0.25f, 3.0), "0.25|3");
}

TEST(Format, PlaceholdersTakeArgumentsInOrder) {
    EXPECT_EQ(format("a=% b=% c=%", 1, "two", true), "a=1 b=two c=true");
    EXPECT_EQ(format("left % %", 1), "left 1 %");
    EXPECT_EQ(format("none", 1, 2), "none");
    // Two adjacent percent signs are two placeholders, not an escaped one. The s8 prints as the
    // number -1, not as a character, and the largest u64 keeps all its digits.
    EXPECT_EQ(format("%%", s8(-1), u64(18446744073709551615ULL)), "-118446744073709551615");
    EXPECT_EQ(format("id=% p=%", player_id(42), static_cast<const void*>(nullptr)), "id=42 p=null");
    // Only log lines escape: format() copies its arguments as they are.
    EXPECT_EQ(format("%", "a\nb"), "a\nb");
    std::string escaped;
    // The newline in the pattern stays; only the one in the argument becomes \x0A.
    format_append_escaped(escaped, "f\n%", "a\nb");
    EXPECT_EQ(escaped, "f\na\\x0Ab");
}

}  // namespace
