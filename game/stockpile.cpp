/*
 * Keeps the table of stockpiles and maps each one's rectangle onto a flat array of item slots. A
 * tile's position decides its slot, and the fill count is derived from the slots after each write.
 * Slot access in the functions that write a slot or search for room happens under
 * `item_pools_mutex`.
 */
#include "game/stockpile.h"

#include <mutex>

#include "game/id_counters.h"
#include "game/item/item_pool.h"
#include "game/outbox.h"

std::unordered_map<stockpile_id, Stockpile> stockpiles_by_id;

namespace {

// A reversed range counts as 0, so two reversed sides cannot multiply into a positive slot count.
s64 clamped_extent(s64 from, s64 to) { return to > from ? to - from : 0; }

// Slots are made on first use: a record built without them (a load that failed half-way, a
// test) gets them before a slot is read or written.
void ensure_slots(Stockpile& stockpile) {
    if (stockpile.item_slots.slots.empty()) init_stockpile_slots(stockpile);
}

}  // namespace

s64 stockpile_width(const Stockpile* stockpile) {
    return stockpile ? clamped_extent(stockpile->start.x, stockpile->end.x) : 0;
}

s64 stockpile_height(const Stockpile* stockpile) {
    return stockpile ? clamped_extent(stockpile->start.y, stockpile->end.y) : 0;
}

s64 stockpile_slot_count(const Stockpile* stockpile) { return stockpile_width(stockpile) * stockpile_height(stockpile); }

// The id must be set before the slots are made, because each slot's owner is built from it.
Stockpile init_stockpile(player_id owner, world_tile start, world_tile end) {
    Stockpile stockpile;
    stockpile.id = allocate_stockpile_id();
    stockpile.owner_id = owner;
    stockpile.start = start;
    stockpile.end = end;
    stockpile.current = 0;
    stockpile.capacity = stockpile_slot_count(&stockpile);
    init_stockpile_slots(stockpile);
    return stockpile;
}

void init_stockpile_slots(Stockpile& stockpile) {
    s64 width = stockpile_width(&stockpile);
    s64 count = stockpile_slot_count(&stockpile);
    stockpile.item_slots.slots.assign(size_t(count), ItemSlot{});
    for (s64 i = 0; i < count; ++i) {
        ItemSlot& slot = stockpile.item_slots.slots[size_t(i)];
        slot.owner = make_stockpile_owner(stockpile.id);
        // The inverse of `stockpile_slot_index`: with width 3, slot 4 lies at start + (1, 1). A
        // width of 0 gives a count of 0, so the loop never divides by it.
        slot.pos = world_tile{stockpile.start.x + i % width, stockpile.start.y + i / width};
        slot.index = i;
        slot.state = ITEM_SLOT_STATE::NONE;
    }
}

s64 stockpile_slot_index(const Stockpile* stockpile, world_tile tile) {
    if (!stockpile) return -1;
    s64 dx = tile.x - stockpile->start.x;
    s64 dy = tile.y - stockpile->start.y;
    s64 width = stockpile_width(stockpile);
    // The end is excluded: for start (10, 20) and end (13, 22), tile (11, 21) gives 1 + 1 * 3 = 4,
    // while x = 13 gives -1.
    if (dx < 0 || dx >= width || dy < 0 || dy >= stockpile_height(stockpile)) return -1;
    return dx + dy * width;
}

// Takes no lock itself; `stockpile_set_slot` calls it with the mutex held.
void stockpile_recount_slots(Stockpile* stockpile) {
    if (!stockpile) return;
    s64 current = 0;
    for (const ItemSlot& slot : stockpile->item_slots.slots)
        if (slot.state != ITEM_SLOT_STATE::NONE) ++current;
    stockpile->current = current;
}

Stockpile* get_stockpile(stockpile_id id) {
    // Compares the id inside each record rather than the map key, so the cost grows with the
    // number of stockpiles.
    for (auto& [key, stockpile] : stockpiles_by_id)
        if (stockpile.id == id) return &stockpile;
    return nullptr;
}

bool stockpile_set_slot(Stockpile* stockpile, const ItemSlot& slot) {
    if (!stockpile) return false;
    {
        std::lock_guard lock(item_pools_mutex);
        ensure_slots(*stockpile);
        s64 index = stockpile_slot_index(stockpile, slot.pos);
        // The size is checked as well, since the slot array may not match the rectangle.
        if (index < 0 || index >= s64(stockpile->item_slots.slots.size())) return false;

        ItemSlot& target = stockpile->item_slots.slots[size_t(index)];
        target = slot;
        // The copied slot brings its own owner and index, so both are set again to fit this
        // stockpile.
        target.owner = make_stockpile_owner(stockpile->id);
        target.index = index;
        // A full recount stays right whether the write filled, freed or merely replaced a slot.
        stockpile_recount_slots(stockpile);
    }
    if (outbox_database_connected()) stockpile_mark_db_dirty(stockpile);
    return true;
}

// Reserves nothing: until a slot is written, a second call returns the same tile.
StockpileTile get_next_stockpile_tile(stockpile_id id) {
    Stockpile* stockpile = get_stockpile(id);
    if (!stockpile) return {};
    std::lock_guard lock(item_pools_mutex);
    ensure_slots(*stockpile);
    for (const ItemSlot& slot : stockpile->item_slots.slots)
        if (slot.state == ITEM_SLOT_STATE::NONE) return {true, slot.pos};
    return {};
}

// Relies on the stored `current` and `capacity` without looking at the slots, so `current` must be
// kept up to date by recounts.
BestStockpile find_best_stockpile() {
    std::lock_guard lock(item_pools_mutex);
    for (const auto& [key, stockpile] : stockpiles_by_id)
        if (stockpile.current < stockpile.capacity) return {true, stockpile.id};
    return {};
}
