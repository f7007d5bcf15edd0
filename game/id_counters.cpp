/*
 * Defines the counters and wraps them in typed functions for the rest of the program. One list
 * expands into both the definitions and the reset, so a counter added there is covered by both.
 * Allocation hands out the present value, while the remember functions push a counter past ids
 * that already exist.
 */
#include "game/id_counters.h"

#include "game/object.h"

#define ID_COUNTER_DEFINE_(counter, integer, world) IdCounter<integer> counter{#counter};
ID_COUNTER_LIST(ID_COUNTER_DEFINE_)
#undef ID_COUNTER_DEFINE_

void reset_id_counters() {
// The list passes a literal true or false as world, so account and exchange counters keep their
// values here.
#define ID_COUNTER_RESET_(counter, integer, world) \
    if (world) counter.store(1);
    ID_COUNTER_LIST(ID_COUNTER_RESET_)
#undef ID_COUNTER_RESET_
}

entity_id allocate_entity_id() { return next_entity_id.allocate(); }
block_id allocate_block_id() { return next_block_id.allocate(); }
item_id allocate_item_id() { return next_item_id.allocate(); }
stockpile_id allocate_stockpile_id() { return next_stockpile_id.allocate(); }
task_id allocate_task_id() { return next_task_id.allocate(); }
craftorder_id allocate_craftorder_id() { return next_craftorder_id.allocate(); }
player_id allocate_player_id() { return player_id(u64(next_player_id.allocate())); }
s64 allocate_subscription_id() { return next_subscription_id.allocate(); }
ask_order_id allocate_ask_order_id() { return ask_order_id(u64(next_ask_order_id.allocate())); }
bid_order_id allocate_bid_order_id() { return bid_order_id(u64(next_bid_order_id.allocate())); }
transaction_id allocate_transaction_id() { return transaction_id(u64(next_transaction_id.allocate())); }
player_contract_id allocate_player_contract_id() {
    return player_contract_id(u64(next_player_contract_id.allocate()));
}

void remember_entity_id(entity_id id) {
    // Without this test a generated id would lift the counter to id + 1, and new ids would follow
    // on from there.
    if ((u64(id) & GENERATED_ID_BIT) == 0) next_entity_id.remember(id);
}
void remember_block_id(block_id id) {
    if ((u64(id) & GENERATED_ID_BIT) == 0) next_block_id.remember(id);
}
void remember_item_id(item_id id) { next_item_id.remember(id); }
void remember_stockpile_id(stockpile_id id) { next_stockpile_id.remember(id); }
void remember_task_id(task_id id) { next_task_id.remember(id); }
void remember_craftorder_id(craftorder_id id) { next_craftorder_id.remember(id); }
