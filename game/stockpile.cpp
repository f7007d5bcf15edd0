#include "game/stockpile.h"

#include "game/outbox.h"

std::unordered_map<stockpile_id, Stockpile> stockpiles_by_id;

namespace {

s64 clamped_extent(s64 from, s64 to) { return to > from ? to - from : 0; }

void make_slots(Stockpile& stockpile) {
    s64 width = clamped_extent(stockpile.start.x, stockpile.end.x);
    s64 height = clamped_extent(stockpile.start.y, stockpile.end.y);
    stockpile.item_slots.slots.assign(size_t(width * height), ItemSlot{});
    for (s64 i = 0; i < width * height; ++i) {
        ItemSlot& slot = stockpile.item_slots.slots[size_t(i)];
        slot.owner = make_stockpile_owner(stockpile.id);
        slot.pos = world_tile{stockpile.start.x + i % width, stockpile.start.y + i / width};
        slot.index = i;
        slot.state = ITEM_SLOT_STATE::NONE;
    }
}

}  // namespace

Stockpile* get_stockpile(stockpile_id id) {
    for (auto& [key, stockpile] : stockpiles_by_id)
        if (stockpile.id == id) return &stockpile;
    return nullptr;
}

bool stockpile_set_slot(Stockpile* stockpile, const ItemSlot& slot) {
    if (!stockpile) return false;
    if (stockpile->item_slots.slots.empty()) make_slots(*stockpile);
    s64 width = clamped_extent(stockpile->start.x, stockpile->end.x);
    s64 height = clamped_extent(stockpile->start.y, stockpile->end.y);
    if (slot.pos.x < stockpile->start.x || slot.pos.x >= stockpile->start.x + width) return false;
    if (slot.pos.y < stockpile->start.y || slot.pos.y >= stockpile->start.y + height) return false;
    s64 index = (slot.pos.x - stockpile->start.x) + (slot.pos.y - stockpile->start.y) * width;
    if (index >= s64(stockpile->item_slots.slots.size())) return false;

    ItemSlot& target = stockpile->item_slots.slots[size_t(index)];
    target = slot;
    target.owner = make_stockpile_owner(stockpile->id);
    target.index = index;

    s64 current = 0;
    for (const ItemSlot& s : stockpile->item_slots.slots)
        if (s.state != ITEM_SLOT_STATE::NONE) ++current;
    stockpile->current = current;

    if (outbox_database_connected()) stockpile_mark_db_dirty(stockpile);
    return true;
}
