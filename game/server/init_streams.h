// Streams of existing objects to one client as UPSERT records: here the blocks of one chunk,
// packed up to 64 entries into one UPSERT/BLOCK packet (a chunk snapshot's blocks). Main thread.
#pragma once

#include "engine/protocol.h"
#include "engine/types.h"
#include "game/coordinates.h"

struct _ENetPeer;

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
