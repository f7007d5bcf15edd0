/*
 * Checks the temporary storage: allocation and resizing inside its arena, the move to the heap
 * when the arena is full, and the reset that starts the next frame. Each test initialises the
 * fixture's storage with a size of its own, and the fixture frees it at the end. The tests judge
 * placement by comparing returned pointers with the arena's bounds.
 */
#include "engine/temp_storage.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

class TempStorage : public ::testing::Test {
protected:
    void TearDown() override { temporary_storage_free(storage_); }

    bool in_arena(const void* p) const {
        auto* b = static_cast<const u8*>(p);
        return b >= storage_.data && b < storage_.data + storage_.size;
    }

    TemporaryStorage storage_;
};

TEST_F(TempStorage, ResizeKeepsTheBlockWhileItsRoundedSizeCoversTheNewSize) {
    temporary_storage_init(storage_, 1024);
    char* p = static_cast<char*>(temporary_storage_alloc(storage_, 5));
    std::memcpy(p, "abcde", 5);
    // The 5 bytes occupy a block rounded up to 8, so sizes 8 and 2 stay in place while 9 needs a
    // new block.
    EXPECT_EQ(temporary_storage_resize(storage_, p, 5, 8), p);
    EXPECT_EQ(temporary_storage_resize(storage_, p, 5, 2), p);

    char* q = static_cast<char*>(temporary_storage_resize(storage_, p, 5, 9));
    EXPECT_NE(q, p);
    EXPECT_EQ(std::memcmp(q, "abcde", 5), 0);
    EXPECT_EQ(std::memcmp(p, "abcde", 5), 0);  // the old block stays until the reset
    // A null pointer with an old size of 0 makes the resize a plain allocation.
    EXPECT_NE(temporary_storage_resize(storage_, nullptr, 0, 16), nullptr);

    // Blocks are 8-byte aligned and do not overlap.
    auto* a = static_cast<u8*>(temporary_storage_alloc(storage_, 3));
    auto* b = static_cast<u8*>(temporary_storage_alloc(storage_, 1));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
    EXPECT_EQ(b - a, 8);
}

TEST_F(TempStorage, OverflowGoesToTheHeapAndTheResetGrowsTheArena) {
    temporary_storage_init(storage_, 64);
    ASSERT_EQ(storage_.size, 64);
    auto* a = static_cast<u8*>(temporary_storage_alloc(storage_, 40));
    std::memset(a, 0xA1, 40);
    // The first 40 bytes leave 24 of the 64, so this block cannot fit in the arena.
    auto* b = static_cast<u8*>(temporary_storage_alloc(storage_, 40));
    std::memset(b, 0xB2, 40);
    auto* big = static_cast<u8*>(temporary_storage_alloc(storage_, 100000));
    std::memset(big, 0xC3, 100000);
    EXPECT_TRUE(in_arena(a));
    EXPECT_FALSE(in_arena(b));
    EXPECT_FALSE(in_arena(big));
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(a[i], 0xA1);
        ASSERT_EQ(b[i], 0xB2);
    }
    char* grown = static_cast<char*>(temporary_storage_resize(storage_, a, 40, 200));
    // Byte 39 is the last of the old block, so it shows that the copy covered all 40 bytes.
    EXPECT_EQ(static_cast<u8>(grown[39]), 0xA1);

    s64 peak = storage_.high_water_mark;
    // The mark counts the heap blocks too, which lets the reset size the arena for the whole
    // frame.
    EXPECT_GE(peak, 40 + 40 + 100000 + 200);
    temporary_storage_reset(storage_);
    EXPECT_EQ(storage_.overflow, nullptr);
    EXPECT_EQ(storage_.occupied, 0);
    EXPECT_GE(storage_.size, peak);
    // The next frame of the same shape fits in the arena.
    void* again = temporary_storage_alloc(storage_, peak);
    EXPECT_EQ(again, storage_.data);
    EXPECT_EQ(storage_.overflow, nullptr);

    // A reset without overflow keeps the arena as it is.
    u8* data = storage_.data;
    temporary_storage_reset(storage_);
    EXPECT_EQ(storage_.data, data);
    EXPECT_EQ(temporary_storage_alloc(storage_, 8), data);
}

}  // namespace
