#include "game/outbox.h"

#include "game/chunk.h"
#include "game/entity/entity.h"
#include "game/block/exchange.h"
#include "game/id_counters.h"
#include "game/item/item_pool.h"

// A mark raises the record's flag first and takes this mutex only for the append. The two are not
// one step, so for a moment a record can be flagged while its id is not yet queued.
std::recursive_mutex dirty_queue_mutex;
std::vector<task_id> dirty_task_ids;
std::vector<stockpile_id> dirty_stockpile_ids;
std::vector<entity_id> dirty_entity_ids;
std::vector<block_id> dirty_block_ids;

namespace {

// Fills two slots, `database_connected` and `writes_deferred`. Without a connection no frame flush
// will write later, so the answer to "would this be deferred" has to be false as well.
bool no_database() { return false; }
// The values are ok, deferred and error, in that order. With deferred false too, a caller can tell
// this failure from a write that is merely waiting for the flush.
DbRowWrite upsert_block_without_database(Block&) { return {false, false, "upsert.blocks: no database connection"}; }
// Ignores `force` and leaves the block's flag as it was. False also stands for "nothing to write",
// so a caller cannot read it as an error.
bool persist_block_without_database(Block&, bool) { return false; }
void submit_block_row_removal_without_database(const Block&) {}
DbRowWrite upsert_entity_without_database(Entity&) { return {false, false, "upsert.entities: no database connection"}; }
DbRowWrite delete_entity_without_database(entity_id) { return {false, false, "delete.entities: no database connection"}; }
// Reports success although nothing is stored, unlike the block and entity writes above. A caller
// that checks ok therefore carries on with its stack when there is no database.
DbResult upsert_item_without_database(ItemStack*) { return {true, {}}; }
bool persist_entity_without_database(Entity&, bool) { return false; }
DbResult upsert_task_without_database(Task&) { return {true, {}}; }
// Differs from the task upsert above on purpose of the contract in the header: writing a task
// without a database is ok, deleting its row is a failure.
DbResult delete_task_without_database(task_id) { return {false, "delete.tasks: no database connection"}; }
DbResult upsert_player_contract_without_database(const PlayerContract*) {
    return {false, "upsert.player_contracts: no database connection"};
}
DbStockpileCreate create_stockpile_without_database(Stockpile&) {
    // The middle value is the stockpile id. Id 0 goes with the failure, and the stockpile passed
    // in is not given an id either.
    return {false, 0, "upsert.stockpiles: no database connection"};
}
bool starting_bundle_without_database(player_id, world_tile) { return false; }

// True means that the lookup found the block, not that anybody was sent anything; the peer plays
// no part.
bool init_block_by_id_without_clients(block_id id, _ENetPeer*) { return get_block(id) != nullptr; }
bool init_entity_by_id_without_clients(entity_id id, _ENetPeer*) { return get_entity(id) != nullptr; }
bool init_stockpile_without_clients(const Stockpile&, _ENetPeer*) { return true; }
void init_craftorder_without_clients(block_id, world_tile, const CraftOrder&) {}

// Without a database the ids come from the world's counters, as a database would hand them out.
template <class Id>
DbCreateResult<Id> counter_id(Id id, Id (*allocate)()) {
    // A caller that already has an id keeps it and the counter does not move: id 7 comes back as
    // {true, 7}. Id 0 asks for a new one, so if the counter hands out 12 the result is {true, 12}.
    if (id == 0) id = allocate();
    // Still 0 after the allocation means that the counter had nothing to give. Turning that into a
    // failure keeps the rule that an ok result carries a nonzero id.
    if (id == 0) return {false, 0, "no id available"};
    return {true, id, {}};
}
// Owner, price and volume are dropped: this hands out an id and keeps no row. The order exists
// only in what the caller stores, and `bids_without_database` will not return it later.
DbCreateResult<bid_order_id> bid_without_database(player_id, block_id, Type, s64, s64, bid_order_id id) {
    return counter_id(id, allocate_bid_order_id);
}
DbCreateResult<ask_order_id> ask_without_database(player_id, block_id, Type, s64, s64, ask_order_id id) {
    return counter_id(id, allocate_ask_order_id);
}
// Price and volume come first here, while the two order creates start with owner and exchange. The
// two s64 values and the two player ids are adjacent and alike in type, so the compiler will not
// notice a swap.
DbCreateResult<transaction_id> transaction_without_database(s64, s64, block_id, Type, player_id, player_id,
                                                            transaction_id id) {
    return counter_id(id, allocate_transaction_id);
}
// Creating an order succeeds without a database, but changing or deleting its row fails. A rule
// that should work in both settings has to ask `outbox_database_connected` first or accept the
// failure.
DbResult bid_volume_without_database(bid_order_id, s64) { return {false, "update.bid_orders: no database connection"}; }
DbResult ask_volume_without_database(ask_order_id, s64) { return {false, "update.ask_orders: no database connection"}; }
DbResult bid_delete_without_database(bid_order_id) { return {false, "delete.bid_orders: no database connection"}; }
DbResult ask_delete_without_database(ask_order_id) { return {false, "delete.ask_orders: no database connection"}; }
// Ok with no rows says "nothing stored", which a restore can tell apart from a failed read.
// `null_cell` is empty too, so it stays as long as `rows`.
DbStoredRows<BidOrder> bids_without_database(block_id) { return {true, {}, {}, {}}; }
DbStoredRows<AskOrder> asks_without_database(block_id) { return {true, {}, {}, {}}; }
DbStoredRows<Transaction> transactions_without_database(block_id) { return {true, {}, {}, {}}; }

// Only the pointer is tested and the stack is never read, so no pool lock is needed here, unlike
// in the lookup by id below.
bool init_item_without_clients(const ItemStack* stack, _ENetPeer*) { return stack != nullptr; }
bool init_item_by_id_without_clients(item_id id, _ENetPeer*) {
    // Held across the lookup in the item pools. Only the result of the null test leaves the
    // function, so no pointer to a stack is used after the lock is released.
    std::lock_guard lock(item_pools_mutex);
    return get_item(id) != nullptr;
}
// The empty bodies from here on keep their slots callable. The public functions call through the
// table without testing for null, so "do nothing" has to be a real function.
void destroy_item_without_clients(const ItemStack*) {}
void update_craftorder_without_clients(block_id, world_tile, const CraftOrder&) {}
void destroy_craftorder_without_clients(block_id, world_tile, craftorder_id) {}
void destroy_entity_without_clients(const Entity&) {}
void init_task_without_clients(const Task*) {}
void destroy_task_without_clients(entity_id, Type, task_id) {}
void task_assignment_without_clients(Type, entity_id, task_id) {}
void craft_finish_without_clients(chunk_key, block_id, world_tile) {}
void exchange_action_result_without_clients(const Player*, world_tile, block_id, EXCHANGE_ACTION_RESULT) {}
void player_contract_upsert_without_clients(const Player*, const PlayerContract&) {}
void init_bid_without_clients(world_tile, block_id, const BidOrder&, player_id) {}
void init_ask_without_clients(world_tile, block_id, const AskOrder&, player_id) {}
// One procedure serves both sides of the book: it takes the common `Order` and the id as a plain
// u64 instead of a bid or ask id.
void update_order_without_clients(world_tile, block_id, const Order&, u64, player_id) {}
void init_transaction_without_clients(world_tile, block_id, const Transaction&, player_id) {}
void destroy_bid_without_clients(const BidOrder&, world_tile, block_id) {}
void destroy_ask_without_clients(const AskOrder&, world_tile, block_id) {}
void items_snapshot_without_clients(Exchange&, player_id) {}
void items_without_clients(const Player*, world_tile, block_id, std::span<const ItemStack>, std::span<const ItemSlot>) {}
void asks_without_clients(const Player*, world_tile, block_id, std::span<const AskOrder>) {}
void bids_without_clients(const Player*, world_tile, block_id, std::span<const BidOrder>) {}
void transactions_without_clients(const Player*, world_tile, block_id, std::span<const Transaction>) {}

constexpr WorldOutbox DEFAULT_OUTBOX = {
    .database_connected = no_database,
    .writes_deferred = no_database,
    .upsert_block = upsert_block_without_database,
    .persist_block_if_needed = persist_block_without_database,
    .submit_block_row_removal = submit_block_row_removal_without_database,
    .upsert_entity = upsert_entity_without_database,
    .delete_entity = delete_entity_without_database,
    .upsert_item = upsert_item_without_database,
    .persist_entity_if_needed = persist_entity_without_database,
    .upsert_task = upsert_task_without_database,
    .delete_task = delete_task_without_database,
    .upsert_player_contract = upsert_player_contract_without_database,
    .create_stockpile = create_stockpile_without_database,
    .issue_starting_bundle_if_needed = starting_bundle_without_database,
    .create_bid_order = bid_without_database,
    .create_ask_order = ask_without_database,
    .create_transaction = transaction_without_database,
    .update_bid_order_volume = bid_volume_without_database,
    .update_ask_order_volume = ask_volume_without_database,
    .delete_bid_order = bid_delete_without_database,
    .delete_ask_order = ask_delete_without_database,
    .read_bid_orders = bids_without_database,
    .read_ask_orders = asks_without_database,
    .read_transactions = transactions_without_database,
    .send_init_block_by_id = init_block_by_id_without_clients,
    .send_init_entity_by_id = init_entity_by_id_without_clients,
    .send_init_stockpile = init_stockpile_without_clients,
    .send_init_craftorder = init_craftorder_without_clients,
    .send_init_item = init_item_without_clients,
    .send_init_item_by_id = init_item_by_id_without_clients,
    .send_destroy_item = destroy_item_without_clients,
    .send_update_craftorder = update_craftorder_without_clients,
    .send_destroy_craftorder = destroy_craftorder_without_clients,
    .send_destroy_entity = destroy_entity_without_clients,
    .send_init_task_with_children = init_task_without_clients,
    .send_destroy_task = destroy_task_without_clients,
    .send_init_bid_order = init_bid_without_clients,
    .send_init_ask_order = init_ask_without_clients,
    .send_update_order = update_order_without_clients,
    .send_init_transaction = init_transaction_without_clients,
    .send_destroy_bid_order = destroy_bid_without_clients,
    .send_destroy_ask_order = destroy_ask_without_clients,
    .broadcast_task_assignment = task_assignment_without_clients,
    .send_craft_finish_to_chunk = craft_finish_without_clients,
    .send_exchange_action_result = exchange_action_result_without_clients,
    .send_player_contract_upsert = player_contract_upsert_without_clients,
    .send_exchange_items_snapshot = items_snapshot_without_clients,
    .send_exchange_items = items_without_clients,
    .send_ask_orders_snapshot = asks_without_clients,
    .send_bid_orders_snapshot = bids_without_clients,
    .send_transactions_snapshot = transactions_without_clients,
};

// Constant-initialised, so that it holds the defaults before any other static object runs.
constinit WorldOutbox installed = DEFAULT_OUTBOX;

}  // namespace

// Returns a copy, so a caller can change a few members and install the result without touching the
// defaults.
WorldOutbox world_outbox_defaults() { return DEFAULT_OUTBOX; }

// Copies the whole table, so the argument need not outlive the call. Nothing is merged: a member
// left null replaces a working one. The assignment takes no lock, and a thread calling through the
// table meanwhile could meet a half-replaced one.
void install_world_outbox(const WorldOutbox& outbox) { installed = outbox; }
// A reference to the live table, not a snapshot. To put the old table back later, copy it by value
// before installing another; a kept reference would by then show the new table.
const WorldOutbox& installed_world_outbox() { return installed; }

// Asked afresh at each call, so an answer kept by a caller can be out of date after an install.
bool outbox_database_connected() { return installed.database_connected(); }
bool outbox_writes_deferred() { return installed.writes_deferred(); }

// The block is passed by mutable reference because the installed procedure may change it, for
// instance its dirty flag.
DbRowWrite db_upsert_block(Block& block) { return installed.upsert_block(block); }
bool persist_block_if_needed(Block& block, bool force) { return installed.persist_block_if_needed(block, force); }
void submit_block_row_removal(const Block& block) { installed.submit_block_row_removal(block); }
DbRowWrite db_upsert_entity(Entity& entity) { return installed.upsert_entity(entity); }
DbRowWrite db_delete_entity(entity_id id) { return installed.delete_entity(id); }
// The pointer is passed on untested, null included; what happens then is up to the installed
// procedure.
DbResult db_upsert_item(ItemStack* stack) { return installed.upsert_item(stack); }
bool persist_entity_if_needed(Entity& entity, bool force) { return installed.persist_entity_if_needed(entity, force); }
DbResult db_upsert_task(Task& task) { return installed.upsert_task(task); }
DbResult db_delete_task(task_id id) { return installed.delete_task(id); }
DbResult db_upsert_player_contract(const PlayerContract* contract) { return installed.upsert_player_contract(contract); }
DbStockpileCreate db_create_stockpile(Stockpile& stockpile) { return installed.create_stockpile(stockpile); }
bool issue_starting_bundle_if_needed(player_id player, world_tile tile) {
    return installed.issue_starting_bundle_if_needed(player, tile);
}

// A null peer is passed on as it is, since it has a meaning of its own: it selects the wider
// audience.
bool send_replication_init_block_by_id(block_id id, _ENetPeer* peer) { return installed.send_init_block_by_id(id, peer); }
bool send_replication_init_entity_by_id(entity_id id, _ENetPeer* peer) {
    return installed.send_init_entity_by_id(id, peer);
}
bool send_replication_init_stockpile(const Stockpile& stockpile, _ENetPeer* peer) {
    return installed.send_init_stockpile(stockpile, peer);
}
// Returns nothing, so the caller cannot learn whether a client was reached.
void send_replication_init_craftorder(block_id workshop_id, world_tile workshop_tile, const CraftOrder& order) {
    installed.send_init_craftorder(workshop_id, workshop_tile, order);
}

bool send_replication_init_item(const ItemStack* stack, _ENetPeer* peer) { return installed.send_init_item(stack, peer); }
// With the default table this takes `item_pools_mutex`, so a caller that holds other locks has to
// fit that one into its lock order.
bool send_replication_init_item_by_id(item_id id, _ENetPeer* peer) { return installed.send_init_item_by_id(id, peer); }
void send_replication_destroy_item(const ItemStack* stack) { installed.send_destroy_item(stack); }
void send_replication_update_craftorder(block_id workshop_id, world_tile workshop_tile, const CraftOrder& order) {
    installed.send_update_craftorder(workshop_id, workshop_tile, order);
}
void send_replication_destroy_craftorder(block_id workshop_id, world_tile workshop_tile, craftorder_id order_id) {
    installed.send_destroy_craftorder(workshop_id, workshop_tile, order_id);
}
// Takes the entity itself, not its id, so call it while the entity still exists.
void send_replication_destroy_entity(const Entity& entity) { installed.send_destroy_entity(entity); }
void send_replication_init_task_with_children(const Task* task) { installed.send_init_task_with_children(task); }
// Needs only ids and the type, all passed by value, so it also works once the task object is gone.
void send_replication_destroy_task(entity_id assigned_brimlet, Type task_type, task_id id) {
    installed.send_destroy_task(assigned_brimlet, task_type, id);
}
void broadcast_task_assignment(Type task_type, entity_id brimlet, task_id task) {
    installed.broadcast_task_assignment(task_type, brimlet, task);
}
void send_craft_finish_to_chunk(chunk_key key, block_id workshop_id, world_tile workshop_tile) {
    installed.send_craft_finish_to_chunk(key, workshop_id, workshop_tile);
}
void send_exchange_action_result(const Player* player, world_tile tile, block_id exchange,
                                 EXCHANGE_ACTION_RESULT result) {
    installed.send_exchange_action_result(player, tile, exchange, result);
}
void send_player_contract_upsert(const Player* player, const PlayerContract& contract) {
    installed.send_player_contract_upsert(player, contract);
}

// Store the id from the result, not the argument: after a call with id 0 only the result holds the
// id that was given out.
DbCreateResult<bid_order_id> db_create_bid_order(player_id owner, block_id exchange, Type item_type, s64 price,
                                                 s64 volume, bid_order_id id) {
    return installed.create_bid_order(owner, exchange, item_type, price, volume, id);
}
DbCreateResult<ask_order_id> db_create_ask_order(player_id owner, block_id exchange, Type item_type, s64 price,
                                                 s64 volume, ask_order_id id) {
    return installed.create_ask_order(owner, exchange, item_type, price, volume, id);
}
DbCreateResult<transaction_id> db_create_transaction(s64 price, s64 volume, block_id exchange, Type item_type,
                                                     player_id buyer, player_id seller, transaction_id id) {
    return installed.create_transaction(price, volume, exchange, item_type, buyer, seller, id);
}
// `volume` is the new amount, not the change: an order that goes from 10 to 6 passes 6, not -4.
DbResult db_update_bid_order_volume(bid_order_id id, s64 volume) { return installed.update_bid_order_volume(id, volume); }
DbResult db_update_ask_order_volume(ask_order_id id, s64 volume) { return installed.update_ask_order_volume(id, volume); }
DbResult db_delete_bid_order(bid_order_id id) { return installed.delete_bid_order(id); }
DbResult db_delete_ask_order(ask_order_id id) { return installed.delete_ask_order(id); }
DbStoredRows<BidOrder> db_read_bid_orders(block_id exchange) { return installed.read_bid_orders(exchange); }
DbStoredRows<AskOrder> db_read_ask_orders(block_id exchange) { return installed.read_ask_orders(exchange); }
DbStoredRows<Transaction> db_read_transactions(block_id exchange) { return installed.read_transactions(exchange); }

void send_replication_init_bid_order(world_tile tile, block_id exchange, const BidOrder& order, player_id subscriber) {
    installed.send_init_bid_order(tile, exchange, order, subscriber);
}
void send_replication_init_ask_order(world_tile tile, block_id exchange, const AskOrder& order, player_id subscriber) {
    installed.send_init_ask_order(tile, exchange, order, subscriber);
}
void send_replication_update_order(world_tile tile, block_id exchange, const Order& order, u64 order_id,
                                   player_id subscriber) {
    installed.send_update_order(tile, exchange, order, order_id, subscriber);
}
void send_replication_init_transaction(world_tile tile, block_id exchange, const Transaction& transaction,
                                       player_id subscriber) {
    installed.send_init_transaction(tile, exchange, transaction, subscriber);
}
// The overload is chosen by the order's declared type and leads to a separate member for bids and
// for asks. The order comes first here, while the init and update calls start with the tile.
void send_replication_destroy_order(const BidOrder& order, world_tile tile, block_id exchange) {
    installed.send_destroy_bid_order(order, tile, exchange);
}
void send_replication_destroy_order(const AskOrder& order, world_tile tile, block_id exchange) {
    installed.send_destroy_ask_order(order, tile, exchange);
}
// Takes the exchange itself and only the player's id; the snapshots below are handed a player
// pointer and the data to send.
void send_exchange_items_snapshot(Exchange& exchange, player_id player) {
    installed.send_exchange_items_snapshot(exchange, player);
}
// The spans are views of the caller's storage, not copies, so the stacks and slots must stay in
// place and unchanged until the call returns.
void send_exchange_items(const Player* player, world_tile tile, block_id exchange, std::span<const ItemStack> stacks,
                         std::span<const ItemSlot> slots) {
    installed.send_exchange_items(player, tile, exchange, stacks, slots);
}
void send_ask_orders_snapshot(const Player* player, world_tile tile, block_id exchange,
                              std::span<const AskOrder> orders) {
    installed.send_ask_orders_snapshot(player, tile, exchange, orders);
}
void send_bid_orders_snapshot(const Player* player, world_tile tile, block_id exchange,
                              std::span<const BidOrder> orders) {
    installed.send_bid_orders_snapshot(player, tile, exchange, orders);
}
void send_transactions_snapshot(const Player* player, world_tile tile, block_id exchange,
                                std::span<const Transaction> transactions) {
    installed.send_transactions_snapshot(player, tile, exchange, transactions);
}
