#include "game/server/init_streams.h"

#include <enet/enet.h>

#include "definitions.h"
#include "game/chunk.h"
#include "game/object_kinds.h"
#include "game/record_codecs.h"
#include "game/server/connections.h"
#include "game/server/replication.h"
#include "game/server/replication_header.h"

void send_init_block_batch(Packet& batch, ENetPeer* peer, s64& count) {
    if (batch.data) (void)server_send_packet(peer, batch, 0);
    batch = Packet{};
    count = 0;
}

template <class K>
void append_init_block_to_batch(Packet& batch, ENetPeer* peer, s64& count, const K& block) {
    if (count >= INIT_BLOCK_BATCH_LIMIT) send_init_block_batch(batch, peer, count);
    if (!batch.data) packet_begin_replication(batch, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::BLOCK);
    packet_write(batch, u8(ClassKind<K>::kind));
    packet_write(batch, block);
    ++count;
    log_block_tile_problems(block, "append_init_block");
}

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
            if (!has_flag(block.state, BLOCK_STATE::DESTROYED)) append_init_block_to_batch(batch, peer, count, block);
        });
    });
    send_init_block_batch(batch, peer, count);
}

// ---------------------------------------------------------------------------------------------
// The login's streams come with the logins.

void send_init_players(_ENetPeer*) {}
void send_init_stockpiles(_ENetPeer*) {}
void send_init_tasks(Player&) {}
void send_init_entities(ChunkGroup&, _ENetPeer*) {}
void send_init_items(ChunkGroup&, _ENetPeer*) {}
void send_init_player_contracts(_ENetPeer*, player_id) {}
