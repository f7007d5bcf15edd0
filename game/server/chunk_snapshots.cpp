/*
 * Sends chunks to clients in two stages, each with its own queue. queue_chunk_snapshot stores a
 * request; flush_pending_chunk_snapshots serves a few per pass and queues an acknowledgement after
 * each; flush_pending_init_acks then sends CHUNK_READY. The entries hold keys and ids, not
 * pointers, and chunk and peer are looked up again when needed, because either may have gone
 * meanwhile. The call id travels with the entry and is put back into the context for the work done
 * in its name.
 */
#include "game/server/chunk_snapshots.h"

#include <enet/enet.h>

#include <algorithm>

#include "definitions.h"
#include "engine/context.h"
#include "engine/frame_clock.h"
#include "engine/packet_codec.h"
#include "game/chunk.h"
#include "game/item/item_pool.h"
#include "game/object_kinds.h"
#include "game/outbox.h"
#include "game/player.h"
#include "game/server/connections.h"
#include "game/server/init_streams.h"
#include "game/server/replication.h"
#include "game/server/rpc_events.h"
#include "game/server/server.h"

std::vector<PendingChunkSnapshot> pending_chunk_snapshots;
std::vector<PendingChunkReadyAck> pending_chunk_ready_acks;

namespace {

// A CHUNK_READY may be held back this long after its snapshot; nothing holds it back today.
constexpr f64 CHUNK_READY_DELAY_SECONDS = 0;

ENetPeer* player_peer(player_id id) {
    Player* player = get_player(id);
    return player ? static_cast<ENetPeer*>(player->peer) : nullptr;
}

}  // namespace

void queue_chunk_snapshot(Chunk& chunk, player_id player) {
    pending_chunk_snapshots.push_back({chunk.key, player, context.network_rpc_call_id, perf_now()});
    log_verbose(TOPIC_PERF, "chunk.timeline server_snapshot_queued key=% player=% frame=% queue_depth=%", chunk.key,
                player, frame_counter.load(), pending_chunk_snapshots.size());
}

void flush_pending_chunk_snapshots() {
    // With five requests queued, the two oldest are served and three wait for the next pass.
    size_t n = std::min(CHUNK_SNAPSHOTS_PER_PASS, pending_chunk_snapshots.size());
    // Copies: a send must not read a request through a reference the queue may move.
    std::vector<PendingChunkSnapshot> served(pending_chunk_snapshots.begin(), pending_chunk_snapshots.begin() + n);
    size_t queued = pending_chunk_snapshots.size();
    for (size_t i = 0; i < n; ++i) {
        const PendingChunkSnapshot& request = served[i];
        ENetPeer* peer = player_peer(request.player);
        Chunk* chunk = get_chunk(request.key);
        if (peer && chunk) {
            f64 start = perf_now();
            ChunkSnapshotSize size = send_chunk_snapshot(chunk, peer);
            f64 end = perf_now();
            log_verbose(TOPIC_PERF,
                        "chunk.timeline server_snapshot_sent key=% player=% frame=% queue_ms=% send_ms=% packets=% "
                        "bytes=% remaining=%",
                        request.key, request.player, frame_counter.load(), (start - request.queued_at) * 1000,
                        (end - start) * 1000, size.packets, size.bytes, s64(queued - (i + 1)));
        }
        // queue_rpc_init_chunk_ack takes the call id from the context, so the request's own id has
        // to be in place before that call.
        Context with_call = context;
        with_call.network_rpc_call_id = request.call_id;
        ContextScope scope(with_call);
        queue_rpc_init_chunk_ack(request.key, request.player, request.queued_at);
    }
    // Just the first n are dropped; a request appended during the sends lies behind them and stays
    // queued.
    pending_chunk_snapshots.erase(pending_chunk_snapshots.begin(), pending_chunk_snapshots.begin() + n);
}

template <class K>
void send_entity_snapshot(const K& entity, ENetPeer* peer) {
    (void)send_replication_init_entity(entity, peer);
    // Held from the slot lookup to the send, because the stack pointer leads into the shared item
    // pools.
    std::lock_guard lock(item_pools_mutex);
    for (const ItemSlot& slot : entity.item_slots.slots) {
        const ItemStack* stack = slot_get_stack(&slot);
        if (stack && !has_flag(stack->state, ITEM_STATE::DESTROYED)) (void)send_replication_init_item(stack, peer);
    }
}

#define BRIM_ENTITY_SNAPSHOT_INSTANCE_(C, E, l) template void send_entity_snapshot<C>(const C&, ENetPeer*);
// The template's body is not in the header, so other files can link only against the instances
// made here; a kind added to ENTITY_KINDS gets its own.
ENTITY_KINDS(BRIM_ENTITY_SNAPSHOT_INSTANCE_)
#undef BRIM_ENTITY_SNAPSHOT_INSTANCE_

ChunkSnapshotSize send_chunk_snapshot(Chunk* chunk, ENetPeer* peer) {
    ChunkSnapshotSize size;
    if (!chunk || !peer) return size;
    // Sends made under this context count into size through the two pointers; size is declared
    // before the scope and so outlives it.
    Context counting = context;
    counting.chunk_snapshot_packet_count = &size.packets;
    counting.chunk_snapshot_byte_count = &size.bytes;
    ContextScope scope(counting);

    if (ChunkGroup* group = chunk->group) {
        EntityKinds::for_each([&]<class K>(std::type_identity<K>) {
            storage_array<K>(group->entities).for_each([&](const K& entity) {
                if (has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED)) return;
                // A group's storage can hold entities from several chunks, so each is matched by
                // position; the others belong to their own chunk's snapshot.
                if (world_to_chunk(entity.p) != chunk->key) return;
                send_entity_snapshot(entity, peer);
            });
        });
        // Locked only after the entity pass, since send_entity_snapshot takes the same mutex and
        // holding it there would lock it twice on one thread.
        std::lock_guard lock(item_pools_mutex);
        for (const ItemSlot& slot : group->world_item_slots.slots) {
            if (tile_to_chunk(slot.pos, 0) != chunk->key) continue;
            if (const ItemStack* stack = slot_get_stack(&slot)) (void)send_replication_init_item(stack, peer);
        }
    }
    if (chunk->blocks.count > 0) send_init_blocks(chunk->key, peer);
    // The snapshot leaves now rather than with the flush at the end of the pass.
    if (client_host) enet_host_flush(client_host);
    return size;
}

void queue_rpc_init_chunk_ack(chunk_key key, player_id player, f64 snapshot_requested_at) {
    f64 now = perf_now();
    // With the delay at 0, due_at equals now, and the flush lets equal times through, so the entry
    // can go out in the same pass.
    pending_chunk_ready_acks.push_back(
        {key, player, now + CHUNK_READY_DELAY_SECONDS, context.network_rpc_call_id, snapshot_requested_at, now});
}

void flush_pending_init_acks() {
    f64 now = perf_now();
    for (size_t i = 0; i < pending_chunk_ready_acks.size();) {
        PendingChunkReadyAck ack = pending_chunk_ready_acks[i];
        if (ack.due_at > now) {
            ++i;
            continue;
        }
        if (ENetPeer* peer = player_peer(ack.player)) {
            send_server_event_chunk_ready(ack.key, peer, ack.call_id);
            log_verbose(TOPIC_PERF,
                        "chunk.timeline server_ready_sent key=% player=% frame=% ack_queue_ms=% snapshot_to_ack_ms=%",
                        ack.key, ack.player, frame_counter.load(), (now - ack.queued_at) * 1000,
                        (now - ack.snapshot_requested_at) * 1000);
        }
        // The order of the queue is not kept: the last entry fills the slot, which is looked at again.
        pending_chunk_ready_acks[i] = pending_chunk_ready_acks.back();
        // When the entry is itself the last one, the line above copies it onto itself and this pop
        // ends the loop.
        pending_chunk_ready_acks.pop_back();
    }
}

void send_server_event_chunk_ready(chunk_key key, ENetPeer* peer, u64 call_id) {
    chunk_group_id group_id = 0;
    player_id owner_id = 0;
    if (Chunk* chunk = get_chunk(key)) {
        group_id = chunk->chunk_group;
        owner_id = chunk->owner_id;
        if (owner_id != 0) {
            // The lookup may find nobody for the stored owner id; the log then shows a default
            // colour, and the id is still sent unchanged.
            Player* owner = get_player(owner_id);
            log_info(TOPIC_NETWORK, "Sending chunk ready owner key=% owner_id=% owner_colour=% group_id=%", key, owner_id,
                     owner ? owner->colour : vec3{}, group_id);
        }
    }
    Context with_call = context;
    with_call.network_rpc_call_id = call_id;
    ContextScope scope(with_call);
    (void)server_send_packet(peer, pack_rpc_chunk_ready(key, group_id, owner_id), 0);
}

// Requests dropped here get no CHUNK_READY from the flushes, so a client still waiting has to
// subscribe again.
void clear_pending_chunk_snapshots() {
    pending_chunk_snapshots.clear();
    pending_chunk_ready_acks.clear();
}

// A packet too short for its type byte ends here, and a type other than UPDATE is ignored without
// reading further.
void handle_replication(Packet& reader) {
    u8 replication = 0;
    if (!packet_read(reader, &replication)) return;
    if (REPLICATION_TYPE(replication) == REPLICATION_TYPE::UPDATE) handle_replication_update(reader);
}

void handle_replication_update(Packet& reader) {
    u8 object = 0;
    (void)packet_read(reader, &object);
}
