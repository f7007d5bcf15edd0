// The records whose codecs are written by hand; every other networked record is encoded by the
// templates of engine/packet_codec.h from its member table. Include this header (it brings those
// templates) wherever these records are written or read, so that these overloads are the ones
// chosen.
#pragma once

#include "engine/packet_codec.h"
#include "game/contracts.h"
#include "game/item/item_slot.h"
#include "game/debug_records.h"

// ItemSlot: the owner's kind byte, then owner key, `pos`, `index`, `stack_id` and `state` as one
// 41-byte run (42 bytes). `pool_id` and `pool_index` are not on the wire. Reading stores the kind
// as soon as its byte is there and the rest only when all 41 bytes are.
void packet_write(Packet& packet, const ItemSlot& slot);
[[nodiscard]] bool packet_read(Packet& packet, ItemSlot* slot);

// The plain records that travel as one copy of their memory image: a contract (4664 bytes), a
// contract term (288) and the debug game-state snapshot (4992). Reading a term clamps its text
// length to 0..256, so that no later use can read past the text.
template <>
struct has_own_codec<PlayerContractTerm> : std::true_type {};

void packet_write(Packet& packet, const PlayerContractTerm& term);
[[nodiscard]] bool packet_read(Packet& packet, PlayerContractTerm* term);
void packet_write(Packet& packet, const PlayerContract& contract);
[[nodiscard]] bool packet_read(Packet& packet, PlayerContract* contract);
void packet_write(Packet& packet, const DebugGameStateSnapshot& snapshot);
[[nodiscard]] bool packet_read(Packet& packet, DebugGameStateSnapshot* snapshot);
