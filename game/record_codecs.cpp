#include "game/record_codecs.h"

#include <cstring>

namespace {

constexpr size_t slot_run = 41;
static_assert(sizeof(ItemOwner::key) == 8 && sizeof(ItemSlot::pos) == 16 && sizeof(ItemSlot::index) == 8 &&
              sizeof(ItemSlot::stack_id) == 8 && sizeof(ItemSlot::state) == 1 && sizeof(ItemOwner::kind) == 1);
// The same elements as the member table gives: the hand-written form is the generated one.
static_assert(wire_min_size<ItemSlot>() == 1 + slot_run && has_fixed_wire_size<ItemSlot>());

}  // namespace

void packet_write(Packet& packet, const ItemSlot& slot) {
    const u8 kind = u8(slot.owner.kind);
    pw_bytes(packet, &kind, 1);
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
