/*
 * Copies records between memory and packet bytes, mostly as one block for the whole struct, and
 * for an ItemSlot as a kind byte plus a hand-packed run. The compile-time checks come first
 * because the copies rely on exact sizes and offsets. A read returns false as soon as the packet
 * cannot supply the bytes, and contract text lengths are forced into range only after a full read.
 */
#include "game/record_codecs.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

namespace {

// Key 8 + pos 16 + index 8 + stack_id 8 + state 1 = 41. The kind byte travels ahead of the run and
// is not counted.
constexpr size_t slot_run = 41;
// If a member changes size the build stops here, instead of the offsets 8, 24, 32 and 40 used
// below silently overlapping.
static_assert(sizeof(ItemOwner::key) == 8 && sizeof(ItemSlot::pos) == 16 && sizeof(ItemSlot::index) == 8 &&
              sizeof(ItemSlot::stack_id) == 8 && sizeof(ItemSlot::state) == 1 && sizeof(ItemOwner::kind) == 1);
// The same elements as the member table gives: the hand-written form is the generated one.
static_assert(wire_min_size<ItemSlot>() == 1 + slot_run && has_fixed_wire_size<ItemSlot>());

// The raw records are their wire form: no gaps, copyable as bytes, on a little-endian machine.
template <class R, size_t Size>
constexpr bool raw_record() {
    return sizeof(R) == Size && std::is_trivially_copyable_v<R> && std::is_standard_layout_v<R> &&
           std::endian::native == std::endian::little && wire_shape_of<R>().size == Size;
}
static_assert(raw_record<PlayerContractTerm, 288>());
static_assert(raw_record<PlayerContract, 4664>());
static_assert(raw_record<DebugGameStateSnapshot, 4992>());
// The size checks would not notice members trading places, so the offsets are pinned too. From 56
// to 4664 there are 4608 bytes, room for 16 terms of 288.
static_assert(offsetof(PlayerContract, terms) == 56 && offsetof(DebugGameStateSnapshot, exchanges) == 4896);

// A length of -1 becomes 0 and 300 becomes 256; values within the range stay as they are.
void clamp_term(PlayerContractTerm& term) {
    term.text_length = std::clamp<s64>(term.text_length, 0, PLAYER_CONTRACT_TERM_TEXT_BYTES);
}

}  // namespace

void packet_write(Packet& packet, const PlayerContractTerm& term) { pw_bytes(packet, &term, s64(sizeof term)); }

bool packet_read(Packet& packet, PlayerContractTerm* term) {
    if (!pr_bytes(packet, term, s64(sizeof *term))) return false;
    clamp_term(*term);
    return true;
}

void packet_write(Packet& packet, const PlayerContract& contract) {
    pw_bytes(packet, &contract, s64(sizeof contract));
}

bool packet_read(Packet& packet, PlayerContract* contract) {
    if (!pr_bytes(packet, contract, s64(sizeof *contract))) return false;
    // Runs over the whole array, so entries the contract does not use get a valid length too.
    for (PlayerContractTerm& term : contract->terms) clamp_term(term);
    return true;
}

void packet_write(Packet& packet, const DebugGameStateSnapshot& snapshot) {
    pw_bytes(packet, &snapshot, s64(sizeof snapshot));
}

bool packet_read(Packet& packet, DebugGameStateSnapshot* snapshot) {
    return pr_bytes(packet, snapshot, s64(sizeof *snapshot));
}

void packet_write(Packet& packet, const ItemSlot& slot) {
    const u8 kind = u8(slot.owner.kind);
    pw_bytes(packet, &kind, 1);
    // Offsets in the run are key 0, pos 8, index 24, stack_id 32 and state 40. packet_read unpacks
    // with the same numbers, so change both together.
    u8 run[slot_run];
    std::memcpy(run, &slot.owner.key, 8);
    std::memcpy(run + 8, &slot.pos, 16);
    std::memcpy(run + 24, &slot.index, 8);
    std::memcpy(run + 32, &slot.stack_id, 8);
    run[40] = u8(slot.state);
    pw_bytes(packet, run, s64(slot_run));
}

bool packet_read(Packet& packet, ItemSlot* slot) {
    if (!pr_bytes(packet, &slot->owner.kind, 1)) return false;
    u8 run[slot_run];
    if (!pr_bytes(packet, run, s64(slot_run))) return false;
    std::memcpy(&slot->owner.key, run, 8);
    std::memcpy(&slot->pos, run + 8, 16);
    std::memcpy(&slot->index, run + 24, 8);
    std::memcpy(&slot->stack_id, run + 32, 8);
    slot->state = ITEM_SLOT_STATE(run[40]);
    return true;
}
