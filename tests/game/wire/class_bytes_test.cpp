// Class bytes come from each descriptor's row of family bytes. Every class of the object model,
// written as a member of every family, must give the byte that the family's own table gives it
// (its number there, 0 when the family does not number it), alone and inside a record.
#include <gtest/gtest.h>

#include <vector>

#include "tests/engine/protocol/wire_test_support.h"
#include "tests/game/wire/record_fill.h"
#include "tests/game/wire/wire_classes.h"

using namespace wire_test;

namespace {

constexpr ClassFamily kFamilies[] = {ClassFamily::NONE,   ClassFamily::OBJECT, ClassFamily::BLOCK, ClassFamily::ITEM,
                                     ClassFamily::ENTITY, ClassFamily::TASK,   ClassFamily::ORDER};

// The byte a family's table gives a class: its number there, else 0.
u8 table_byte(ClassFamily family, Type type) {
    for (int n = 1; n <= family_size(family); ++n)
        if (family_index_to_type(family, u8(n)) == type) return u8(n);
    return 0;
}

TEST(ClassBytes, EveryClassInEveryFamilyMatchesTheFamilyTables) {
    TempStorageScope temp;
    std::vector<Type> classes = {Type{}, type_of<Empty>(), type_of<Object>()};
    for (ClassFamily family : kFamilies)
        for (int n = 1; n <= family_size(family); ++n) classes.push_back(family_index_to_type(family, u8(n)));

    for (ClassFamily family : kFamilies) {
        for (Type type : classes) {
            SCOPED_TRACE(format("family % class %", int(family), type));
            const u8 expected = table_byte(family, type);
            EXPECT_EQ(family_type_to_index(family, type), expected);

            Packet packet;
            packet_write_class_byte(packet, family, type);
            ASSERT_EQ(packet.count, 1);
            EXPECT_EQ(packet.data[0], expected);
        }
    }

    // The record writer: Block's class members of three families. On the wire the object and block
    // classes come first; the first material's class follows id, owner, tile, health and state.
    for (Type type : classes) {
        SCOPED_TRACE(format("class %", type));
        Block block;
        block.object_type = type;
        block.block_type = type;
        block.needed_materials[0].material = type;
        const Bytes bytes = encode(block);
        ASSERT_EQ(bytes.size(), wire_min_size<Block>());
        EXPECT_EQ(bytes[0], table_byte(ClassFamily::OBJECT, type));
        EXPECT_EQ(bytes[1], table_byte(ClassFamily::BLOCK, type));
        EXPECT_EQ(bytes[39], table_byte(ClassFamily::ITEM, type));
    }
}

}  // namespace
