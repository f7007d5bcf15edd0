// The frame flush's walks and the checkpoint pass skip the chunks, groups and pools in which
// nothing can have changed for them. Here they run on seeded random worlds beside plain walks
// over every record (the forms they replaced), round after round of changes made the way the
// world makes them: they must find the same destroyed objects and exchanges in the same order,
// write the same dirty stacks, and stamp and mark the same blocks with the same cursor and total.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "engine/format.h"
#include "engine/frame_clock.h"
#include "game/chunk.h"
#include "game/entity/entity.h"
#include "game/generated_ids.h"
#include "game/item/item_owner.h"
#include "game/item/item_pool.h"
#include "game/item/item_spawn.h"
#include "game/item/log.h"
#include "game/object_kinds.h"
#include "game/object_storage.h"
#include "game/outbox.h"
#include "game/server/database.h"
#include "game/server/frame_flush.h"
#include "game/server/persistence_passes.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_database.h"
#include "tests/support/test_world.h"

namespace {

// ---------------------------------------------------------------------------------------------
// The plain walks

struct PlainFlushWalk {
    std::vector<item_id> stacks;
    std::vector<std::pair<block_id, world_tile>> blocks;
    // Raw addresses into the groups' storage, compared before the round's removals and not used
    // after them.
    std::vector<Entity*> entities;
    std::vector<Exchange*> exchanges;
    std::vector<item_id> dirty_stacks;  // the stacks the flush writes
};

// The order of each list is part of the result, since the test compares whole vectors: groups as
// they stand in active_groups, entities kind by kind within a group, blocks kind by kind within a
// chunk, each in storage order.
PlainFlushWalk plain_flush_walk() {
    PlainFlushWalk walk;
    for (ChunkGroup* group : tilemap.active_groups) {
        EntityKinds::for_each([&]<class K>(std::type_identity<K>) {
            storage_array<K>(group->entities).for_each([&](K& entity) {
                if (has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED)) walk.entities.push_back(&entity);
            });
        });
        for (ItemStack& stack : group->item_pool.stacks) {
            // The destroyed state wins over the dirty flag: a stack with both goes on the
            // destroyed list alone, so dirty_stacks holds just the ones whose row is to be
            // written.
            if (has_flag(stack.state, ITEM_STATE::DESTROYED))
                walk.stacks.push_back(stack.id);
            else if (stack.db_dirty)
                walk.dirty_stacks.push_back(stack.id);
        }
    }
    tilemap.chunk_storage.for_each([&](Chunk& chunk) {
        BlockKinds::for_each([&]<class K>(std::type_identity<K>) {
            storage_array<K>(chunk.blocks).for_each([&](K& block) {
                if (has_flag(block.state, BLOCK_STATE::DESTROYED)) walk.blocks.push_back({block.id, block.pos});
                // Exchanges are taken whatever their state, so a destroyed one stands in both
                // blocks and exchanges.
                if constexpr (std::is_same_v<K, Exchange>) walk.exchanges.push_back(&block);
            });
        });
    });
    return walk;
}

// Calls f with each block as its concrete kind, so a generic lambda can branch on the type while
// one taking Block& sees the base. The order, by chunk, then kind, then storage, is what gives the
// checkpoint cursor its meaning. The same f object serves all kinds, so counters it captures run
// on from one to the next.
template <class F>
void for_each_stored_block(F&& f) {
    tilemap.chunk_storage.for_each([&](Chunk& chunk) {
        BlockKinds::for_each([&]<class K>(std::type_identity<K>) { storage_array<K>(chunk.blocks).for_each(f); });
    });
}

// Returns true only when the block was marked, which is what uses up the pass's budget. A block
// without a stamp just receives one: at uptime 50 a stamp of 0 becomes 50, and a growing bush is
// then due from 55 on.
template <class K>
bool plain_mark(K& block, f64 now) {
    // These blocks leave with their stamp untouched. One whose dirty flag is cleared later still
    // has its old stamp and can be due at the very next visit.
    if (!is_generated_block_id(block.id) || has_flag(block.state, BLOCK_STATE::DESTROYED) || block.persist_dirty)
        return false;
    if (block.last_generated_checkpoint_time == 0) {
        block.last_generated_checkpoint_time = now;
        return false;
    }
    if constexpr (std::is_same_v<K, Bush>) {
        // A bush in another state keeps its old stamp as well, so the time spent idle or grown
        // counts towards the 5 seconds once it is growing.
        if (now - block.last_generated_checkpoint_time >= 5.0 && block.bushstate == BUSH_STATE::GROWING) {
            block_mark_persist_dirty(&block);
            block.last_generated_checkpoint_time = now;
            return true;
        }
    }
    return false;
}

// Visits the live blocks with index in [start, end), a negative end meaning no upper limit, and
// returns the count of all live blocks, not just those in the range. marked is added to, not
// reset, so two calls can share the one budget of 8.
s64 plain_range(s64 start, s64 end, s64& marked, s64& next_index, f64 now) {
    s64 index = 0;
    for_each_stored_block([&](auto& block) {
        // Destroyed blocks use up no index, so the cursor counts live blocks only and shifts in
        // meaning when blocks before it are destroyed or revived.
        if (has_flag(block.state, BLOCK_STATE::DESTROYED)) return;
        bool in_range = index >= start && (end < 0 || index < end);
        // plain_mark has to come last, because it stamps as a side effect. Blocks outside the
        // range, or met after the eighth mark, must not get even a first stamp.
        if (in_range && marked < 8 && plain_mark(block, now)) {
            ++marked;
            // One past the last block marked. When nothing is marked it keeps the value the caller
            // put in.
            next_index = index + 1;
        }
        // Counted outside the range and after the budget is spent too, or the returned total would
        // be short.
        ++index;
    });
    return index;
}

struct PassResult {
    s64 marked = 0;
    s64 cursor = 0;
    s64 total = 0;
};

// Goes from the cursor to the end, then wraps to the blocks before it while budget is left. With
// 100 live blocks and cursor 90, three marks in 90 to 99 leave five for 0 to 89; if the last of
// those is at 41, the next pass starts at 42.
PassResult plain_pass(s64 cursor, f64 now) {
    PassResult result;
    s64 next_index = cursor;
    result.total = plain_range(cursor, -1, result.marked, next_index, now);
    // With cursor 0 the first call has already covered everything. The min matters when blocks
    // have gone since the last pass: with cursor 120 and 100 live blocks the first call visits
    // none, and this one covers 0 to 99.
    if (result.total > 0 && result.marked < 8 && cursor > 0)
        (void)plain_range(0, std::min(cursor, result.total), result.marked, next_index, now);
    // Starts over at 0 when the last mark fell on the last live block or the old cursor lies past
    // the end. A pass without marks otherwise leaves the cursor where it was.
    result.cursor = next_index < result.total ? next_index : 0;
    return result;
}

// What a pass may change of a block, for every stored block in walk order.
struct BlockMarks {
    // Addresses, so equality also demands the same blocks in the same order. No block may be added
    // or removed between taking the marks and restoring them.
    std::vector<Block*> blocks;
    std::vector<f64> stamps;
    std::vector<bool> flagged;
    bool operator==(const BlockMarks&) const = default;
};

BlockMarks block_marks() {
    BlockMarks marks;
    for_each_stored_block([&](Block& block) {
        marks.blocks.push_back(&block);
        marks.stamps.push_back(block.last_generated_checkpoint_time);
        marks.flagged.push_back(block.persist_dirty);
    });
    return marks;
}

void restore(const BlockMarks& marks) {
    for (size_t i = 0; i < marks.blocks.size(); ++i) {
        marks.blocks[i]->last_generated_checkpoint_time = marks.stamps[i];
        // Written straight to the field, which leaves the dirty queue as it is; the caller puts
        // the queue back separately.
        marks.blocks[i]->persist_dirty = marks.flagged[i];
    }
}

std::vector<block_id> queued_blocks() {
    std::lock_guard lock(dirty_queue_mutex);
    return dirty_block_ids;
}
void set_queued_blocks(std::vector<block_id> ids) {
    std::lock_guard lock(dirty_queue_mutex);
    dirty_block_ids = std::move(ids);
}

// ---------------------------------------------------------------------------------------------
// A random world and its changes

class RandomWorld {
public:
    explicit RandomWorld(u64 seed) : random_(seed) {
        for (u64 id = 1; id <= 3; ++id) groups_.push_back(&test_support::activate_group(id));
        // A grid 6 wide and 4 high: n = 23 gives chunk (5, 3).
        for (s32 n = 0; n < 24; ++n) keys_.push_back(chunk_key(n % 6, n / 6));
        for (chunk_key key : keys_) add_chunk(key);
    }

    // One frame's worth of changes, through the procedures the world uses.
    void change() {
        // Collected first, because the loop below takes blocks out of the storage that this walk
        // goes through.
        std::vector<Block*> blocks;
        for_each_stored_block([&](Block& block) { blocks.push_back(&block); });
        for (Block* block : blocks) {
            // One roll decides for the block, and the branches fall through: 4 or 5 revives a
            // destroyed block, but on a live one it goes on to the third branch and clears the
            // dirty flag, as 6 to 11 do for both. From 14 up nothing happens.
            u32 roll = below(100);
            if (roll < 4) {
                (void)set_block_destroyed(*block);
            } else if (roll < 6 && has_flag(block->state, BLOCK_STATE::DESTROYED)) {
                (void)clear_block_destroyed(*block);
            } else if (roll < 12) {
                dirty_flag_clear(block->persist_dirty);  // as the flush does once the row is written
            } else if (roll < 14) {
                // Taken away at once, live or not.
                ASSERT_TRUE(destroy_block_from_chunk(block->pos, block->id, BlockRowChange::LEAVE));
            }
        }
        tilemap.chunk_storage.for_each([&](Chunk& chunk) {
            storage_array<Bush>(chunk.blocks).for_each([&](Bush& bush) {
                u32 roll = below(100);
                if (roll < 15)
                    update_block(bush, 4.0f);  // IDLE starts growing, GROWING may ripen
                else if (roll < 20 && bush.bushstate == BUSH_STATE::GROWN)
                    bush.bushstate = BUSH_STATE::IDLE;  // picked
            });
        });
        // n is drawn once, in the initializer; a draw in the condition would change the limit at
        // every turn. The same chunk may be picked more than once.
        for (s32 i = 0, n = s32(below(4)); i < n; ++i) add_blocks(*chunk_at(below(u32(keys_.size()))), 3);
        if (below(6) == 0) {
            chunk_key key = keys_[below(u32(keys_.size()))];
            // The key is filled again at once, since later picks draw from all 24 keys and use the
            // chunk they get without a check.
            ASSERT_TRUE(remove_chunk(key));
            add_chunk(key);
        }
        for (ChunkGroup* group : groups_) {
            EntityKinds::for_each([&]<class K>(std::type_identity<K>) {
                storage_array<K>(group->entities).for_each([&](K& entity) {
                    if (below(100) < 5) (void)set_entity_destroyed(entity, below(2) ? group : nullptr);
                });
            });
            add_entities(*group, s32(below(3)));
            // Held to the end of this group's turn, so it is released again before add_stacks
            // runs.
            std::lock_guard lock(item_pools_mutex);
            for (ItemStack& stack : group->item_pool.stacks) {
                u32 roll = below(100);
                if (roll < 4)
                    set_item_stack_destroyed(stack);
                else if (roll < 10)
                    (void)mark_item_stack_db_dirty(stack);
            }
        }
        add_stacks(s32(below(4)));
        // Moves on by 0 to 3.99 seconds, so a block stamped by one pass needs at least two more
        // rounds to reach the 5 second interval.
        server_uptime += f64(below(400)) / 100.0;
    }

    // What the flush's removals do without a database: every destroyed block goes; an entity or
    // stack goes or stays, as when its delete is or is not taken.
    void remove(const FlushWalk& walk) {
        // About a third stay behind destroyed, and both walks must find them again next round. A
        // walk that skipped a pool after one visit would be caught here.
        for (item_id id : walk.stacks)
            if (below(3) != 0) {
                ASSERT_TRUE(remove_item_from_owner(id));
            }
        for (const DestroyedBlock& block : walk.blocks)
            ASSERT_TRUE(destroy_block_from_chunk(block.pos, block.id, BlockRowChange::LEAVE));
        for (const DestroyedEntity& entity : walk.entities)
            if (below(3) != 0) {
                ASSERT_TRUE(finalize_entity_removal(entity.group, entity.entity));
            }
    }

private:
    // Gives 0 to n - 1; n must not be 0. Every choice draws from the one generator, so adding or
    // reordering calls changes the world a seed produces.
    u32 below(u32 n) { return u32(random_() % n); }

    Chunk* chunk_at(u32 i) { return get_chunk(keys_[i]); }

    void add_chunk(chunk_key key) {
        // The group follows from the key alone, so a chunk removed and added again returns to the
        // same group: (5, 3) gives 8 % 3 = 2, the third one.
        Chunk* chunk = test_support::add_test_chunk(key, groups_[size_t((key.x + key.y) % 3)]);
        add_blocks(*chunk, s32(below(30)));
        if (below(4) == 0) add_block<Exchange>(*chunk, free_tile(*chunk));
    }

    // Draws until a tile is free, so it would never end on a full chunk. The 1024 tiles are ample:
    // this class puts at most 30 blocks into a new chunk and 9 more in each of 39 changes, 381
    // together.
    world_tile free_tile(Chunk& chunk) {
        for (;;) {
            // Chunk (2, 1) covers x from 64 to 95 and y from 32 to 63.
            world_tile tile(s64(chunk.key.x) * 32 + below(32), s64(chunk.key.y) * 32 + below(32));
            if (!find_block_in_storage_by_pos(chunk.blocks, tile)) return tile;
        }
    }

    // Random kinds on free tiles: generated world blocks or counter ids, owned or not, stored
    // DESTROYED, flagged, stamped or not, bushes in every state.
    void add_blocks(Chunk& chunk, s32 count) {
        for (s32 i = 0; i < count; ++i) {
            world_tile tile = free_tile(chunk);
            // A type cannot be picked by a runtime number, so the walk over the kinds counts up to
            // the drawn one. A number beyond the last kind would place nothing.
            u32 kind = below(9);
            u32 n = 0;
            BlockKinds::for_each([&]<class K>(std::type_identity<K>) {
                if (n++ == kind) add_block<K>(chunk, tile);
            });
        }
    }

    template <class K>
    void add_block(Chunk& chunk, world_tile tile) {
        K record;
        record.pos = tile;
        if (below(2)) {
            record.id = make_generated_block_id(type_of<K>(), tile);
        } else {
            record.id = next_block_id_++;
            record.owner_id = below(2);
        }
        if (below(8) == 0) record.state = BLOCK_STATE::DESTROYED;
        // Set on the record without queueing anything here, so flagged blocks also occur that the
        // passes must step over until change() clears the flag.
        record.persist_dirty = below(6) == 0;
        // A third have no stamp yet; the others are 0 to 7.99 seconds old, so 300 of the 800
        // possible ages are already due.
        record.last_generated_checkpoint_time = below(3) == 0 ? 0 : server_uptime - f64(below(800)) / 100.0;
        if constexpr (std::is_same_v<K, Bush>)
            record.bushstate = std::array{BUSH_STATE::IDLE, BUSH_STATE::GROWING, BUSH_STATE::GROWN}[below(3)];
        (void)block_storage_add(chunk.blocks, record);
        register_block_in_chunk(record.id, &chunk);
    }

    void add_entities(ChunkGroup& group, s32 count) {
        for (s32 i = 0; i < count; ++i) {
            u32 kind = below(3);
            u32 n = 0;
            EntityKinds::for_each([&]<class K>(std::type_identity<K>) {
                if (n++ != kind) return;
                K record;
                // Both forms draw on the one counter, so a generated entity and a plain one never
                // share the number below the bit.
                record.id = below(2) ? entity_id(GENERATED_ID_BIT | next_entity_id_) : entity_id(next_entity_id_);
                ++next_entity_id_;
                record.db_saved = below(2);
                // Stored destroyed, as a row read back with its tombstone.
                if (below(8) == 0) record.lifecycle_state = ENTITY_STATE::DESTROYED;
                K* stored = entity_storage_add(group.entities, record);
                register_entity_in_group(stored->id, &group);
            });
        }
    }

    void add_stacks(s32 count) {
        for (s32 i = 0; i < count; ++i) {
            Chunk* chunk = chunk_at(below(u32(keys_.size())));
            world_tile tile(s64(chunk->key.x) * 32 + below(32), s64(chunk->key.y) * 32 + below(32));
            ItemSpawnResult made =
                attach_item_to_group(chunk->group, create_item_stack(type_of<Log>(), 1 + below(9), 0, 1), tile, false);
            ASSERT_TRUE(made.ok);
            ItemStack* stack = get_item_raw(made.id);
            stack->db_saved = below(2);
            // Read back destroyed or dirty: its pool has just been told of a new stack.
            if (below(8) == 0) stack->state = ITEM_STATE::DESTROYED;
            // Drawn apart from the state, so a stack can be destroyed and dirty at once, the case
            // in which the walks must list it as destroyed only.
            stack->db_dirty = below(4) == 0;
        }
    }

    std::mt19937_64 random_;
    std::vector<ChunkGroup*> groups_;
    std::vector<chunk_key> keys_;
    u64 next_block_id_ = 1;
    u64 next_entity_id_ = 1;
};

// ---------------------------------------------------------------------------------------------

class FastWalks : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(database.ok()) << database.error();
        test_support::reset_test_world();
        // Well above 0, which stands for a missing stamp: the oldest stamp add_block can give here
        // is 42.01.
        server_uptime = 50;
        set_generated_block_checkpoint_cursor(0);
    }
    void TearDown() override {
        db_disconnect(main_db);
        test_support::reset_test_world();
    }

    // The checkpoint pass runs only with a connection; the flush's walks run without one, so
    // that the dirty stacks are refused before any statement and their flags cleared.
    PassResult fast_pass() {
        EXPECT_TRUE(db_connect(main_db, database.url().c_str()).ok) << log.dump();
        PassResult result;
        result.marked = checkpoint_generated_blocks();
        db_disconnect(main_db);
        result.cursor = generated_block_checkpoint_cursor();
        s64 marked = 0;
        s64 next_index = 0;
        // The empty range from 0 to 0 asks for the count of live blocks alone; marked and
        // next_index are only there to fill the parameters.
        result.total = checkpoint_generated_blocks_range(0, 0, marked, next_index, server_uptime);
        return result;
    }

    // Members are built in this order and destroyed in reverse, so the log capture is in place
    // before the database and outlives it.
    test_support::LogCapture log;
    test_support::TestDatabase database;
};

TEST_F(FastWalks, FindTheSameObjectsAndMarksAsPlainWalksOverEveryRecord) {
    for (u64 seed : {1u, 7u, 1234u, 99991u}) {
        SCOPED_TRACE(format("seed %", seed));
        test_support::reset_test_world();
        // The cursor is kept outside RandomWorld; left over from the previous seed, it would point
        // into a different world.
        set_generated_block_checkpoint_cursor(0);
        RandomWorld world(seed);
        s64 marked_in_all = 0;
        s64 wraps = 0;
        for (s32 round = 0; round < 40; ++round) {
            SCOPED_TRACE(format("round %", round));
            // Round 0 checks the world just as it was built.
            if (round > 0) world.change();
            // An ASSERT inside a helper leaves only that helper or its lambda, so the test has to
            // look for the failure itself.
            if (HasFatalFailure()) return;

            // Must run before the walk under test, which clears the flags of the dirty stacks that
            // this one collects.
            PlainFlushWalk plain = plain_flush_walk();
            FlushWalk walk;
            DbFlushStats stats;
            db_walk_flush_objects(walk, stats);
            EXPECT_EQ(walk.stacks, plain.stacks);
            std::vector<std::pair<block_id, world_tile>> blocks;
            for (const DestroyedBlock& block : walk.blocks) blocks.push_back({block.id, block.pos});
            EXPECT_EQ(blocks, plain.blocks);
            std::vector<Entity*> entities;
            for (const DestroyedEntity& entity : walk.entities) entities.push_back(entity.entity);
            EXPECT_EQ(entities, plain.entities);
            EXPECT_EQ(walk.exchanges, plain.exchanges);
            // The cleared flag is the evidence that the flush reached this stack, as nothing can
            // be written without a connection.
            for (item_id id : plain.dirty_stacks) EXPECT_FALSE(get_item_raw(id)->db_dirty) << id;
            world.remove(walk);
            if (HasFatalFailure()) return;

            // The plain pass first, then the same state again for the pass under test.
            const s64 cursor = generated_block_checkpoint_cursor();
            const BlockMarks before = block_marks();
            const std::vector<block_id> queued = queued_blocks();
            // Works on the real blocks and queue, hence the copies before and after it. The game's
            // cursor is passed by value and so needs no restoring.
            PassResult expected = plain_pass(cursor, server_uptime);
            const BlockMarks after = block_marks();
            const std::vector<block_id> queued_after = queued_blocks();
            // Flags, stamps and queue all go back, so that the second pass starts from exactly
            // what the first one saw.
            restore(before);
            set_queued_blocks(queued);

            PassResult got = fast_pass();
            EXPECT_EQ(got.marked, expected.marked);
            EXPECT_EQ(got.cursor, expected.cursor);
            EXPECT_EQ(got.total, expected.total);
            EXPECT_TRUE(block_marks() == after);
            EXPECT_EQ(queued_blocks(), queued_after);
            marked_in_all += got.marked;
            // A cursor that falls, say from 40 to 12 or to 0, shows that the pass ran past the
            // last live block.
            if (cursor > 0 && got.cursor < cursor) ++wraps;
            if (round % 5 == 4) set_queued_blocks({});  // the flush takes the queue now and then
        }
        // The rounds reached what they are for: marks, and passes that wrapped.
        EXPECT_GT(marked_in_all, 20);
        EXPECT_GT(wraps, 0);
    }
}

}  // namespace
