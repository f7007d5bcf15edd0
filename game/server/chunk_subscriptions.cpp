/*
 * Records which player wants which chunk in two containers that must agree: a flat list of pairs
 * and an index from chunk to players. Both are changed together under client_host_mutex, while the
 * lookups take no lock themselves. A subscribe request records the pair and then asks for the
 * chunk's generation.
 */
#include "game/server/chunk_subscriptions.h"

#include <algorithm>

#include "engine/context.h"
#include "game/server/chunk_generation.h"
#include "game/server/connections.h"

std::vector<ChunkSubscription> chunk_subscriptions;

namespace {

// No empty list is kept, so a chunk without subscribers has no entry and chunk_subscribers gives
// null.
std::unordered_map<chunk_key, std::vector<player_id>> subscribers_by_chunk;

void unindex(const ChunkSubscription& entry) {
    auto it = subscribers_by_chunk.find(entry.key);
    if (it == subscribers_by_chunk.end()) return;
    auto& players = it->second;
    // The player is sure to be found while both containers agree; erasing at end() would be
    // undefined behaviour.
    players.erase(std::find(players.begin(), players.end(), entry.player));
    if (players.empty()) subscribers_by_chunk.erase(it);
}

void remove_at(size_t index) {
    // The index is updated first, because the next line overwrites the entry it reads.
    unindex(chunk_subscriptions[index]);
    chunk_subscriptions[index] = chunk_subscriptions.back();
    chunk_subscriptions.pop_back();
}

}  // namespace

bool is_chunk_subscribed(player_id player, chunk_key key) {
    const std::vector<player_id>* players = chunk_subscribers(key);
    return players && std::find(players->begin(), players->end(), player) != players->end();
}

void add_chunk_subscription(player_id player, chunk_key key) {
    std::lock_guard lock(client_host_mutex);
    // Duplicates are refused, so one removal is enough to end a subscription.
    if (is_chunk_subscribed(player, key)) return;
    chunk_subscriptions.push_back({player, key});
    subscribers_by_chunk[key].push_back(player);
}

void remove_chunk_subscription(player_id player, chunk_key key) {
    std::lock_guard lock(client_host_mutex);
    auto it = std::find(chunk_subscriptions.begin(), chunk_subscriptions.end(), ChunkSubscription{player, key});
    if (it != chunk_subscriptions.end()) remove_at(size_t(it - chunk_subscriptions.begin()));
}

void remove_chunk_subscriptions_for_player(player_id player) {
    std::lock_guard lock(client_host_mutex);
    // The entry moved into a freed slot is looked at next, so none is skipped.
    for (size_t i = 0; i < chunk_subscriptions.size();) {
        if (chunk_subscriptions[i].player == player)
            remove_at(i);
        else
            ++i;
    }
}

void clear_chunk_subscriptions() {
    std::lock_guard lock(client_host_mutex);
    chunk_subscriptions.clear();
    subscribers_by_chunk.clear();
}

// The pointer leads into the index and may dangle once a subscription is removed or the index is
// cleared.
const std::vector<player_id>* chunk_subscribers(chunk_key key) {
    auto it = subscribers_by_chunk.find(key);
    return it == subscribers_by_chunk.end() ? nullptr : &it->second;
}

void handle_rpc_subscribe_chunk(chunk_key key) {
    player_id player = context.network_client.id;
    // Recorded before the generation call, so the player already counts as a subscriber there; a
    // repeated request adds no entry but still makes the call.
    add_chunk_subscription(player, key);
    (void)ensure_server_chunk_generation(key, player, true);
}

void handle_rpc_unsubscribe_chunk(chunk_key key) { remove_chunk_subscription(context.network_client.id, key); }
