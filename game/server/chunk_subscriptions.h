// Chunk subscriptions: which players look at which chunks. Every packet sent to a chunk's
// subscribers reaches these players; a subscription also asks for the chunk's snapshot. Held in
// memory only: a player's subscriptions end with the player's disconnect.
//
// The array has no order (a removal moves the last entry into the freed slot); the index by
// chunk key lists each chunk's players in the order they subscribed, and the sends walk it.
// Main thread, and the chunk-group threads' sends under `client_host_mutex`.
#pragma once

#include <unordered_map>
#include <vector>

#include "engine/types.h"
#include "game/coordinates.h"

struct ChunkSubscription {
    player_id player;
    chunk_key key;
    bool operator==(const ChunkSubscription&) const = default;
};

extern std::vector<ChunkSubscription> chunk_subscriptions;

bool is_chunk_subscribed(player_id player, chunk_key key);
// Appends the pair unless it is there.
void add_chunk_subscription(player_id player, chunk_key key);
void remove_chunk_subscription(player_id player, chunk_key key);
void remove_chunk_subscriptions_for_player(player_id player);
// Empties the array and the index (the debug world reset).
void clear_chunk_subscriptions();
// The players subscribed to the chunk, in subscription order; null when none.
const std::vector<player_id>* chunk_subscribers(chunk_key key);

// SUBSCRIBE_CHUNK: the subscription, then the chunk (generated when needed) with a snapshot for
// the caller. UNSUBSCRIBE_CHUNK: the subscription goes; nothing else changes.
void handle_rpc_subscribe_chunk(chunk_key key);
void handle_rpc_unsubscribe_chunk(chunk_key key);
