// Streams of existing objects to one client as UPSERT records: the players, stockpiles and task
// trees a login sends, and the blocks of one chunk, packed up to 64 entries into one
// UPSERT/BLOCK packet (a chunk snapshot's blocks). Main thread.
#pragma once

#include "engine/protocol.h"
#include "engine/types.h"
#include "game/coordinates.h"

struct _ENetPeer;
struct ChunkGroup;
struct Player;

// One UPSERT/PLAYER per players entry, in table order, to the peer.
void send_init_players(_ENetPeer* peer);
// Every stockpile to the peer.
void send_init_stockpiles(_ENetPeer* peer);
// Every task tree of the player's task storage to everybody.
void send_init_tasks(Player& player);
// Every live entity of the group, and every live stack of its pool, to the peer (no login or
// snapshot sends them).
void send_init_entities(ChunkGroup& group, _ENetPeer* peer);
void send_init_items(ChunkGroup& group, _ENetPeer* peer);
// The most contracts one PLAYER_CONTRACT_SNAPSHOT carries: what fits into the largest packet the
// client host sends (19 bytes of header and count, 4664 per contract), and never more than an
// array a client reads.
inline constexpr s64 PLAYER_CONTRACT_SNAPSHOT_LIMIT = 449;
// Every contract of which the player is liege or vassal, whatever its status, in table order, as
// one PLAYER_CONTRACT_SNAPSHOT to the peer, also when there is none; nothing without a peer or a
// player id. More than the limit: every PENDING and ACTIVE contract, then the newest finished
// ones that fit (with one warning), so that a long history never makes the snapshot unsendable.
void send_init_player_contracts(_ENetPeer* peer, player_id player);

// The most block entries in one packet of a batch.
inline constexpr s64 INIT_BLOCK_BATCH_LIMIT = 64;

// Every live block of the resident chunk to the peer, kinds in BLOCK_TYPE order (IronOre last),
// each kind's blocks in bucket and slot order, in batches of at most 64.
void send_init_blocks(chunk_key key, _ENetPeer* peer);
// One entry (kind byte, record) into the batch, which is sent first and started anew when it
// holds 64 already; `count` is the batch's entry count. A block on water or off the resident
// tiles stays in the batch after its error line. One instance per block kind.
template <class K>
void append_init_block_to_batch(Packet& batch, _ENetPeer* peer, s64& count, const K& block);
// Sends the batch when it holds a buffer and clears it (no buffer, count 0).
void send_init_block_batch(Packet& batch, _ENetPeer* peer, s64& count);
