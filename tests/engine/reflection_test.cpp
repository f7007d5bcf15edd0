/*
 * Checks the reflection data that BRIM_REFLECT and BRIM_ENUM produce for a small record hierarchy
 * and a flag enum. The macros run at namespace scope over types from an unnamed namespace, and the
 * tests then query the result as a runtime descriptor, as typed member accessors, as constexpr
 * wire offsets and as printed names. Derived embeds Base as its first member, so most cases turn
 * on how that one entry behaves.
 */
#include "engine/reflection.h"

#include <gtest/gtest.h>

// Enums and member tables are declared at namespace scope, as in the game code.
#define SAMPLE_STATE_LIST(X) X(NONE, 1) X(BUSY, 2) X(GONE, 4)
BRIM_ENUM(SAMPLE_STATE, u8, true, SAMPLE_STATE_LIST)
BRIM_FLAG_OPERATORS(SAMPLE_STATE)

namespace {

struct Pair {
    s64 x = 0;
    s64 y = 0;
};

struct Base {
    Type kind;
    u64 id = 0;
    u8 flag = 0;
};

struct Derived : Base {
    u8 extra = 7;
    f32 speed = 32.0f;
    std::string name;
    std::vector<u64> children;
    Pair pos;
    SAMPLE_STATE state = SAMPLE_STATE::NONE;
    Base* link = nullptr;
};

}  // namespace

BRIM_REFLECT(Pair, field("x", &Pair::x), field("y", &Pair::y))
BRIM_REFLECT(Base, type_field("kind", &Base::kind, ClassFamily::BLOCK, JsonIgnore), field("id", &Base::id),
             field("flag", &Base::flag))
BRIM_REFLECT(Derived, base<Base>("base"), field("extra", &Derived::extra), field("speed", &Derived::speed, Editor),
             field("name", &Derived::name), field("children", &Derived::children), field("pos", &Derived::pos),
             field("state", &Derived::state), field("link", &Derived::link, NoNetworking | JsonIgnore))

namespace {

TEST(Reflection, DescriptorListsMembersInOrderWithKindsAndNotes) {
    const ClassInfo& info = class_info_of<Derived>;
    EXPECT_EQ(info.name, "Derived");
    // Derived's own seven fields plus one entry for the embedded base make eight. This must be an
    // ASSERT, since the loop below indexes the eight expected pairs by member_count.
    ASSERT_EQ(info.member_count, 8u);
    const std::pair<std::string_view, ValueKind> expected[] = {
        {"base", ValueKind::RECORD},      {"extra", ValueKind::INTEGER},
        {"speed", ValueKind::FLOAT},      {"name", ValueKind::STRING},
        {"children", ValueKind::DYNAMIC_ARRAY}, {"pos", ValueKind::RECORD},
        {"state", ValueKind::ENUM},       {"link", ValueKind::POINTER},
    };
    for (size_t i = 0; i < info.member_count; ++i) {
        EXPECT_EQ(info.members[i].name, expected[i].first);
        EXPECT_EQ(info.members[i].kind, expected[i].second);
    }
    EXPECT_TRUE(info.members[0].embedded_base);
    EXPECT_EQ(info.members[7].notes, u32(NoNetworking | JsonIgnore));
    EXPECT_EQ(class_info_of<Base>.members[0].family, ClassFamily::BLOCK);
}

TEST(Reflection, FieldsReadThroughTheBase) {
    Derived d;
    d.id = 42;
    u64 seen = 0;
    for_each_member<Base>([&](const auto& m) {
        // Only id has the type u64. Without this filter flag would be assigned to seen as well.
        if constexpr (std::is_same_v<typename std::decay_t<decltype(m)>::value_type, u64>) seen = m.get(d);
    });
    EXPECT_EQ(seen, 42u);
    // Entry 0 is the base, and its get yields a reference into d, so the write shows up in d.flag.
    std::get<0>(Reflect<Derived>::members).get(d).flag = 3;
    EXPECT_EQ(d.flag, 3);
}

TEST(Reflection, WireLayoutEmbedsTheBaseAsAMember) {
    // Base: kind 8 + id 8 + flag 1 -> 24 bytes; the derived members start after it even if the
    // compiler puts `extra` into the base's tail padding.
    static_assert(wire_shape_of<Base>().size == 24);
    // extra takes byte 24, the 4-byte alignment of speed moves it from 25 to 28, and speed ends at
    // 32, where name begins.
    constexpr auto offsets = member_wire_offsets<Derived>();
    EXPECT_EQ(offsets[1], 24u);  // extra
    EXPECT_EQ(offsets[2], 28u);  // speed
    EXPECT_EQ(offsets[3], 32u);  // name
}

TEST(Reflection, EnumNamesAndTypePrinting) {
    EXPECT_EQ(enum_member_name(SAMPLE_STATE::BUSY), "BUSY");
    // 1 | 4 is 5, which no single enumerator has, so there is no name to return.
    EXPECT_EQ(enum_member_name(SAMPLE_STATE::NONE | SAMPLE_STATE::GONE), "");
    EXPECT_TRUE(has_flag(SAMPLE_STATE::NONE | SAMPLE_STATE::GONE, SAMPLE_STATE::GONE));
    EXPECT_EQ(format("%/%", type_of<Pair>(), Type{}), "Pair/null");
    EXPECT_EQ(family_type_to_index(ClassFamily::BLOCK, type_of<Pair>()), 0);
}

}  // namespace
