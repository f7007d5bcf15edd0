/*
 * Sends objects the server already holds to clients as UPSERT records, so that a client joining
 * late can build the same state. Blocks share packets: send_init_blocks walks one chunk,
 * append_init_block_to_batch hands a full batch to send_init_block_batch, and the walk sends the
 * remainder itself. Players get a packet each, stockpiles, tasks, entities and items go through
 * the replication senders, and one player's contracts travel as a single snapshot cut to a fixed
 * limit. A batch and its count belong to the caller and must be passed on together from call to
 * call.
 */
#include "game/server/init_streams.h"

#include <enet/enet.h>

#include <algorithm>
#include <span>
#include <vector>

#include "definitions.h"
#include "game/chunk.h"
#include "game/contracts.h"
#include "game/item/item_pool.h"
#include "game/object_kinds.h"
#include "game/outbox.h"
#include "game/player.h"
#include "game/record_codecs.h"
#include "game/stockpile.h"
#include "game/server/connections.h"
#include "game/server/replication.h"
#include "game/replication_packets.h"
#include "game/server/rpc_events.h"
#include "game/task/task.h"

// A batch without a buffer sends nothing, so the closing call after a chunk with no live blocks
// produces no packet. The reset leaves a packet without data, which is the next append's cue to
// write a new header.
void send_init_block_batch(Packet& batch, ENetPeer* peer, s64& count) {
    if (batch.data) (void)server_send_packet(peer, batch, 0);
    batch = Packet{};
    count = 0;
}

template <class K>
void append_init_block_to_batch(Packet& batch, ENetPeer* peer, s64& count, const K& block) {
    // The test runs before the append: the 65th block sends the 64 waiting ones and becomes entry
    // 1 of a new packet. 130 blocks go out as 64, 64 and 2, the last two by the caller's closing
    // call.
    if (count >= INIT_BLOCK_BATCH_LIMIT) send_init_block_batch(batch, peer, count);
    if (!batch.data) packet_begin_replication(batch, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::BLOCK);
    // One packet mixes block kinds, so the reader needs this byte to know which record follows.
    packet_write(batch, u8(ClassKind<K>::kind));
    packet_write(batch, block);
    ++count;
    log_block_tile_problems(block, "append_init_block");
}

// The template's body is in this file alone, so other files can link only to the instances made
// here. A kind added to BLOCK_KINDS gets its instance through the macro.
#define BRIM_APPEND_INIT_BLOCK_INSTANCE_(C, E, l) \
    template void append_init_block_to_batch<C>(Packet&, ENetPeer*, s64&, const C&);
BLOCK_KINDS(BRIM_APPEND_INIT_BLOCK_INSTANCE_)
#undef BRIM_APPEND_INIT_BLOCK_INSTANCE_

void send_init_blocks(chunk_key key, ENetPeer* peer) {
    Chunk* chunk = get_chunk(key);
    if (!chunk) return;
    Packet batch;
    s64 count = 0;
    BlockKinds::for_each([&]<class K>(std::type_identity<K>) {
        storage_array<K>(chunk->blocks).for_each([&](const K& block) {
            // A destroyed block can still sit in storage until the frame flush removes it; a new
            // client must not be given it.
            if (!has_flag(block.state, BLOCK_STATE::DESTROYED)) append_init_block_to_batch(batch, peer, count, block);
        });
    });
    // Appending sends only full batches, so without this call the last 1 to 64 blocks would stay
    // behind.
    send_init_block_batch(batch, peer, count);
}

// ---------------------------------------------------------------------------------------------
// The login's streams

void send_init_players(ENetPeer* peer) {
    log_info(TOPIC_NETWORK, "Sending init players: count=%", player_count());
    for (const Player& player : players.records) {
        log_info(TOPIC_NETWORK, "Sending init player id=% username='%' colour=% logged_in=%", player.id,
                 player.username, player.colour, player.logged_in);
        Packet packet;
        packet_begin_replication(packet, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::PLAYER);
        packet_write(packet, player);
        (void)server_send_packet(peer, packet, 0);
    }
}

// The table's own walk order depends on its hashing; by id the client sees the same order on
// every login.
void send_init_stockpiles(ENetPeer* peer) {
    // These point at the table's own entries, so no stockpile may be removed until the last one is
    // sent.
    std::vector<const Stockpile*> ordered;
    ordered.reserve(stockpiles_by_id.size());
    for (const auto& entry : stockpiles_by_id) ordered.push_back(&entry.second);
    std::sort(ordered.begin(), ordered.end(),
              [](const Stockpile* a, const Stockpile* b) { return u64(a->id) < u64(b->id); });
    for (const Stockpile* stockpile : ordered) (void)send_replication_init_stockpile(*stockpile, peer);
}

// Each tree goes to everybody, so a client that is already in receives every task again, a task
// with a parent once per ancestor and once on its own.
void send_init_tasks(Player& player) {
    TaskStorage* tasks = task_manager_storage(player.task_manager);
    if (!tasks || tasks->count == 0) return;
    TaskKinds::for_each([&]<class K>(std::type_identity<K>) {
        storage_array<K>(*tasks).for_each([](const K& task) { send_replication_init_task_with_children(task); });
    });
}

void send_init_entities(ChunkGroup& group, ENetPeer* peer) {
    EntityKinds::for_each([&]<class K>(std::type_identity<K>) {
        storage_array<K>(group.entities).for_each([&](const K& entity) {
            if (!has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED)) (void)send_replication_init_entity(entity, peer);
        });
    });
}

void send_init_items(ChunkGroup& group, ENetPeer* peer) {
    // Held for the whole walk, because a stack added or removed meanwhile could move the vector
    // under the loop.
    std::lock_guard lock(item_pools_mutex);
    for (const ItemStack& stack : group.item_pool.stacks)
        if (!has_flag(stack.state, ITEM_STATE::DESTROYED)) (void)send_replication_init_item(&stack, peer);
}

// The limit must be exactly the largest count that fits. At 4664 bytes per contract, 449 need 19 +
// 2094136 = 2094155 bytes and 450 need 2098819, so the host's maximum has to lie between. A change
// of record size or packet limit stops the build until the constant is worked out again.
static_assert(PLAYER_CONTRACT_SNAPSHOT_LIMIT <= 4096 &&
              19 + PLAYER_CONTRACT_SNAPSHOT_LIMIT * s64(sizeof(PlayerContract)) <= s64(CLIENT_HOST_MAXIMUM_PACKET_SIZE) &&
              19 + (PLAYER_CONTRACT_SNAPSHOT_LIMIT + 1) * s64(sizeof(PlayerContract)) > s64(CLIENT_HOST_MAXIMUM_PACKET_SIZE));

void send_init_player_contracts(ENetPeer* peer, player_id player) {
    if (!peer || player == 0) return;
    std::span<const PlayerContract> table = player_contracts_by_id.all();
    // Positions in the table, not copies: the cut below can then look up each status without
    // moving large records about.
    std::vector<size_t> theirs;
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i].liege_id == player || table[i].vassal_id == player) theirs.push_back(i);

    if (s64(theirs.size()) > PLAYER_CONTRACT_SNAPSHOT_LIMIT) {
        auto live = [&](size_t i) {
            return table[i].status == CONTRACT_STATUS::PENDING || table[i].status == CONTRACT_STATUS::ACTIVE;
        };
        // Runs parallel to `theirs`. Marking instead of collecting lets two passes choose in
        // different orders while the result still goes out in table order.
        std::vector<bool> keep(theirs.size(), false);
        s64 kept = 0;
        // The live ones first, then the finished ones from the newest back.
        for (size_t k = 0; k < theirs.size() && kept < PLAYER_CONTRACT_SNAPSHOT_LIMIT; ++k) {
            if (!live(theirs[k])) continue;
            keep[k] = true;
            ++kept;
        }
        // Fills what the first pass left: with 400 live and 100 finished contracts it keeps the
        // last 49 finished ones. The test comes before the decrement, so the unsigned index still
        // visits 0 and then stops.
        for (size_t k = theirs.size(); k-- > 0 && kept < PLAYER_CONTRACT_SNAPSHOT_LIMIT;) {
            if (live(theirs[k])) continue;
            keep[k] = true;
            ++kept;
        }
        log_warning(TOPIC_NETWORK, "Player contract snapshot cut player=% contracts=% sent=%", player,
                    s64(theirs.size()), kept);
        std::vector<size_t> chosen;
        for (size_t k = 0; k < theirs.size(); ++k)
            if (keep[k]) chosen.push_back(theirs[k]);
        theirs = std::move(chosen);
    }

    std::vector<PlayerContract> contracts;
    contracts.reserve(theirs.size());
    for (size_t i : theirs) contracts.push_back(table[i]);
    send_rpc_player_contract_snapshot(peer, std::span<const PlayerContract>(contracts));
}
