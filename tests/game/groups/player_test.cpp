// Player records: the table with stable addresses, the lookups by id and by exact name, the
// packed colour and the spawn spiral.
#include <gtest/gtest.h>

#include "game/player.h"

namespace {

// Runs the player table and two value functions through their edge cases. The table outlives a
// single test, so the fixture empties it before and after each one. The add helper fills in only
// an id and a name and hands back the pointer from put_player, which the tests compare with what
// get_player finds. The colour and spawn tests touch no table and so do without the fixture.
class Players : public ::testing::Test {
protected:
    void SetUp() override { clear_players(); }
    void TearDown() override { clear_players(); }

    static Player* add(u64 id, const char* name) {
        Player player;
        player.id = id;
        player.username = name;
        return put_player(player);
    }
};

TEST_F(Players, RecordsKeepTheirAddressesAsTheTableGrowsAndAreOverwrittenInPlace) {
    Player* first = add(1, "alice");
    Player* second = add(2, "bob");
    // Ids 3 to 2999 add 2997 records to the first two, hence the count of 2999. Both pointers were
    // taken before this growth and must still hold after it.
    for (u64 id = 3; id < 3000; ++id) add(id, "filler");
    EXPECT_EQ(get_player(player_id(1)), first);
    EXPECT_EQ(get_player(player_id(2)), second);
    EXPECT_EQ(first->username, "alice");
    EXPECT_EQ(player_count(), 2999);

    // The same id again replaces the record where it stands.
    Player* replaced = add(1, "alice2");
    EXPECT_EQ(replaced, first);
    EXPECT_EQ(first->username, "alice2");
    EXPECT_EQ(player_count(), 2999);
    EXPECT_EQ(get_player(player_id(4000)), nullptr);
    EXPECT_EQ(first->object_type, type_of<Player>());
}

TEST_F(Players, NamesMatchExactlyAndTheFirstAddedWins) {
    Player* alice = add(1, "Alice");
    add(2, "Bob");
    Player* other_alice = add(3, "Alice");
    std::string with_nul("Al\0ce", 5);
    Player* odd = add(4, "");
    // Written straight into the stored record, because add takes a C string and would end the name
    // at its NUL. The lookup below must therefore see the record's current name.
    odd->username = with_nul;

    EXPECT_EQ(get_player(std::string_view("Alice")), alice);
    EXPECT_NE(get_player(std::string_view("Alice")), other_alice);
    EXPECT_EQ(get_player(std::string_view("alice")), nullptr);
    EXPECT_EQ(get_player(std::string_view("Alice ")), nullptr);
    EXPECT_EQ(get_player(std::string_view("Alic")), nullptr);
    EXPECT_EQ(get_player(std::string_view("")), nullptr);
    EXPECT_EQ(get_player(std::string_view(with_nul)), odd);
    EXPECT_EQ(get_player(std::string_view("Al")), nullptr);
}

TEST(PlayerColour, TheThreeHighBytesAreRedGreenBlue) {
    vec3 colour = player_colour_from_u32(0xFF8000AB);
    EXPECT_EQ(colour.x, 1.0f);
    // The second byte is 0x80 = 128. The quotient is formed in double and then narrowed, and the
    // comparison is exact.
    EXPECT_EQ(colour.y, f32(128.0 / 255.0));
    EXPECT_EQ(colour.z, 0.0f);
    vec3 low_only = player_colour_from_u32(0x000000FF);
    EXPECT_EQ(low_only.x, 0.0f);
    EXPECT_EQ(low_only.y, 0.0f);
    EXPECT_EQ(low_only.z, 0.0f);
}

TEST(PlayerSpawnTile, TheSpiralFromTheCentreRepeatsEvery64Ids) {
    const world_tile first_twelve[12] = {{0, 0}, {1, 0},   {1, 1},   {0, 1},  {-1, 1}, {-1, 0},
                                         {-1, -1}, {0, -1}, {1, -1}, {2, -1}, {2, 0},  {2, 1}};
    for (u64 id = 0; id < 12; ++id) EXPECT_EQ(player_spawn_tile(id), first_twelve[id]) << id;
    EXPECT_EQ(player_spawn_tile(11), world_tile(2, 1));
    // Legs of 1, 1, 2, 2 and so on up to 7, 7 steps reach (4, 4) at id 56; seven more steps to the
    // left give (-3, 4) at id 63.
    EXPECT_EQ(player_spawn_tile(63), world_tile(-3, 4));
    EXPECT_EQ(player_spawn_tile(64), world_tile(0, 0));
    EXPECT_EQ(player_spawn_tile(65), world_tile(1, 0));
    EXPECT_EQ(player_spawn_tile(64 * 1000 + 63), world_tile(-3, 4));
    EXPECT_EQ(player_spawn_tile(UINT64_MAX), world_tile(-3, 4));  // 2^64 - 1 = 63 mod 64
}

}  // namespace
