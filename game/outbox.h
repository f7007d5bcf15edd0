// The world's outbox: the one way the world rules (blocks, items, entities, stockpiles, the
// tasks) tell the server layer what happened. The world never reaches the database or the
// clients itself.
//
// Two kinds of message leave through here:
// - Persistence marks: a record's flag and its id in a dirty queue (data). The frame flush of the
//   server layer takes the queues whole and writes the marked objects.
// - Procedures with their documented names: the row writes that a rule asks for (a spawned owned
//   block or entity, an attached stack, a felled block's row, the exchange's order and fill
//   rows and its stored rows at a restore), the replication events (a stack shown or gone, a
//   craft order changed, an entity gone, a task made, an order or fill of an exchange, the
//   exchange's snapshots) and the two questions a rule may ask (is a database connected, would a write now be deferred to the frame flush).
//   Their definitions live in the server layer, which installs them once at start-up
//   (`install_world_outbox`). Only the server decides whether a row is written now or deferred,
//   and which clients a record reaches.
//
// Until a server installs its table the outbox answers as a server without a database and
// without clients: no row is written (writes that need a database fail as they would without a
// connection), nothing is sent, and the item, block and entity senders report only whether the
// object exists.
//
// Threads: marks and queues may be used from any thread (dirty_queue_mutex guards the queues).
// The procedures are called from the main thread and the chunk-group threads; the server's
// definitions take the guards they need. The table is installed on the main thread while no
// chunk-group thread steps.
#pragma once

#include <atomic>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "engine/reflection.h"
#include "engine/types.h"
#include "game/coordinates.h"

struct AskOrder;
struct BidOrder;
struct Block;
struct CraftOrder;
struct Entity;
struct Exchange;
struct ItemSlot;
struct ItemStack;
struct Order;
struct Player;
struct PlayerContract;
struct Stockpile;
struct Task;
struct Transaction;
struct _ENetPeer;
enum class EXCHANGE_ACTION_RESULT : u8;

// ---------------------------------------------------------------------------------------------
// Results of row writes

// Outcome of a write or a read: ok, or the error text (already logged where the database layer
// says so). A write queued into the frame batch reports ok once it is queued.
struct [[nodiscard]] DbResult {
    bool ok = false;
    std::string error;
};

struct [[nodiscard]] DbRowWrite {
    bool ok = false;
    bool deferred = false;  // only flagged; the frame flush writes it
    std::string error;
};

// The creation form of a stockpile's row write: the stockpile's id when ok (0 otherwise).
struct [[nodiscard]] DbStockpileCreate {
    bool ok = false;
    stockpile_id id;
    std::string error;
};

// A row create that hands out its id: ok with the id (also a deferred one), or the error text.
template <class Id>
struct [[nodiscard]] DbCreateResult {
    bool ok = false;
    Id id;
    std::string error;
};

// The stored rows of one exchange, in id order. `null_cell[i]` is set when row i held SQL NULL in
// a column that the record needs (the record then holds 0 there).
template <class Record>
struct [[nodiscard]] DbStoredRows {
    bool ok = false;
    std::vector<Record> rows;
    std::vector<u8> null_cell;
    std::string error;
};

// The counters of one frame flush: rows written from the dirty queues and the item pools
// (stockpiles to blocks), exchange rows written (asks, bids, transactions), row deletes and
// tombstones, and removed objects that never had a row (no statement was sent for them).
struct DbFlushStats {
    s64 stockpiles = 0;
    s64 tasks = 0;
    s64 entities = 0;
    s64 items = 0;
    s64 blocks = 0;
    s64 asks = 0;
    s64 bids = 0;
    s64 transactions = 0;
    s64 deletes = 0;
    s64 never_submitted_deletes = 0;

    s64 sum() const {
        return stockpiles + tasks + entities + items + blocks + asks + bids + transactions + deletes +
               never_submitted_deletes;
    }
};

// ---------------------------------------------------------------------------------------------
// Persistence marks and the dirty id queues

// Guards the four queues (and nothing else); marks take it from any thread.
extern std::recursive_mutex dirty_queue_mutex;
extern std::vector<task_id> dirty_task_ids;
extern std::vector<stockpile_id> dirty_stockpile_ids;
extern std::vector<entity_id> dirty_entity_ids;
extern std::vector<block_id> dirty_block_ids;

// Sets the flag and reports whether it was clear: one indivisible test-and-set, so that marks
// from several chunk-group threads append an id once.
inline bool dirty_flag_test_and_set(bool& flag) {
    std::atomic_ref<bool> ref(flag);
    if (ref.load(std::memory_order_relaxed)) return false;
    return !ref.exchange(true, std::memory_order_acq_rel);
}
// The write paths clear the flag once the write is queued or done.
inline void dirty_flag_clear(bool& flag) { std::atomic_ref<bool>(flag).store(false, std::memory_order_release); }

template <class Id>
void dirty_queue_append(std::vector<Id>& queue, Id id) {
    std::lock_guard lock(dirty_queue_mutex);
    queue.push_back(id);
}

// The marks need only the two members they touch, so they take any record that has them.
template <class BlockRecord>
void block_mark_persist_dirty(BlockRecord* block) {
    if (block && dirty_flag_test_and_set(block->persist_dirty)) dirty_queue_append(dirty_block_ids, block_id(block->id));
}
template <class EntityRecord>
void entity_mark_persist_dirty(EntityRecord* entity) {
    if (entity && dirty_flag_test_and_set(entity->persist_dirty))
        dirty_queue_append(dirty_entity_ids, entity_id(entity->id));
}
template <class TaskRecord>
void task_mark_db_dirty(TaskRecord* task) {
    if (task && dirty_flag_test_and_set(task->db_dirty)) dirty_queue_append(dirty_task_ids, task_id(task->id));
}
template <class StockpileRecord>
void stockpile_mark_db_dirty(StockpileRecord* stockpile) {
    if (stockpile && dirty_flag_test_and_set(stockpile->db_dirty))
        dirty_queue_append(dirty_stockpile_ids, stockpile_id(stockpile->id));
}

// ---------------------------------------------------------------------------------------------
// The server's procedures

struct WorldOutbox {
    // Persistence
    bool (*database_connected)();
    bool (*writes_deferred)();
    DbRowWrite (*upsert_block)(Block& block);
    bool (*persist_block_if_needed)(Block& block, bool force);
    void (*submit_block_row_removal)(const Block& block);
    DbRowWrite (*upsert_entity)(Entity& entity);
    DbRowWrite (*delete_entity)(entity_id id);
    DbResult (*upsert_item)(ItemStack* stack);
    bool (*persist_entity_if_needed)(Entity& entity, bool force);
    DbResult (*upsert_task)(Task& task);
    DbResult (*delete_task)(task_id id);
    DbResult (*upsert_player_contract)(const PlayerContract* contract);
    DbStockpileCreate (*create_stockpile)(Stockpile& stockpile);
    bool (*issue_starting_bundle_if_needed)(player_id player, world_tile tile);
    // The exchange's rows
    DbCreateResult<bid_order_id> (*create_bid_order)(player_id owner, block_id exchange, Type item_type, s64 price,
                                                     s64 volume, bid_order_id id);
    DbCreateResult<ask_order_id> (*create_ask_order)(player_id owner, block_id exchange, Type item_type, s64 price,
                                                     s64 volume, ask_order_id id);
    DbCreateResult<transaction_id> (*create_transaction)(s64 price, s64 volume, block_id exchange, Type item_type,
                                                         player_id buyer, player_id seller, transaction_id id);
    DbResult (*update_bid_order_volume)(bid_order_id id, s64 volume);
    DbResult (*update_ask_order_volume)(ask_order_id id, s64 volume);
    DbResult (*delete_bid_order)(bid_order_id id);
    DbResult (*delete_ask_order)(ask_order_id id);
    DbStoredRows<BidOrder> (*read_bid_orders)(block_id exchange);
    DbStoredRows<AskOrder> (*read_ask_orders)(block_id exchange);
    DbStoredRows<Transaction> (*read_transactions)(block_id exchange);
    // Replication
    bool (*send_init_block_by_id)(block_id id, _ENetPeer* peer);
    bool (*send_init_entity_by_id)(entity_id id, _ENetPeer* peer);
    bool (*send_init_stockpile)(const Stockpile& stockpile, _ENetPeer* peer);
    void (*send_init_craftorder)(block_id workshop_id, world_tile workshop_tile, const CraftOrder& order);
    bool (*send_init_item)(const ItemStack* stack, _ENetPeer* peer);
    bool (*send_init_item_by_id)(item_id id, _ENetPeer* peer);
    void (*send_destroy_item)(const ItemStack* stack);
    void (*send_update_craftorder)(block_id workshop_id, world_tile workshop_tile, const CraftOrder& order);
    void (*send_destroy_craftorder)(block_id workshop_id, world_tile workshop_tile, craftorder_id order_id);
    void (*send_destroy_entity)(const Entity& entity);
    void (*send_init_task_with_children)(const Task* task);
    void (*send_destroy_task)(entity_id assigned_brimlet, Type task_type, task_id id);
    void (*send_init_bid_order)(world_tile tile, block_id exchange, const BidOrder& order, player_id subscriber);
    void (*send_init_ask_order)(world_tile tile, block_id exchange, const AskOrder& order, player_id subscriber);
    void (*send_update_order)(world_tile tile, block_id exchange, const Order& order, u64 order_id,
                              player_id subscriber);
    void (*send_init_transaction)(world_tile tile, block_id exchange, const Transaction& transaction,
                                  player_id subscriber);
    void (*send_destroy_bid_order)(const BidOrder& order, world_tile tile, block_id exchange);
    void (*send_destroy_ask_order)(const AskOrder& order, world_tile tile, block_id exchange);
    // Events
    void (*broadcast_task_assignment)(Type task_type, entity_id brimlet, task_id task);
    void (*send_craft_finish_to_chunk)(chunk_key key, block_id workshop_id, world_tile workshop_tile);
    void (*send_exchange_action_result)(const Player* player, world_tile tile, block_id exchange,
                                        EXCHANGE_ACTION_RESULT result);
    void (*send_player_contract_upsert)(const Player* player, const PlayerContract& contract);
    void (*send_exchange_items_snapshot)(Exchange& exchange, player_id player);
    void (*send_exchange_items)(const Player* player, world_tile tile, block_id exchange,
                                std::span<const ItemStack> stacks, std::span<const ItemSlot> slots);
    void (*send_ask_orders_snapshot)(const Player* player, world_tile tile, block_id exchange,
                                     std::span<const AskOrder> orders);
    void (*send_bid_orders_snapshot)(const Player* player, world_tile tile, block_id exchange,
                                     std::span<const BidOrder> orders);
    void (*send_transactions_snapshot)(const Player* player, world_tile tile, block_id exchange,
                                       std::span<const Transaction> transactions);
};

// The table of a server without a database and without clients.
WorldOutbox world_outbox_defaults();
// The table in use (a test that replaces a few members starts from it).
const WorldOutbox& installed_world_outbox();
// Main thread, while no chunk-group thread steps. Every member must be set.
void install_world_outbox(const WorldOutbox& outbox);

// Whether a database connection exists: the rules that write "when a connection exists" ask it.
bool outbox_database_connected();
// Whether a write asked for now would only be flagged for the frame flush (the connection is
// pipelined and no frame flush is writing).
bool outbox_writes_deferred();

// The block's row (generated false, deleted false): deferred to the frame flush while the
// connection is pipelined; fails without a connection. Pass the block as stored in its chunk,
// so that the flag reaches the frame flush.
DbRowWrite db_upsert_block(Block& block);
// Writes an owned block's row when `force` is set or it is flagged, a generated world block's
// override row when it is flagged; true after a successful or deferred write, false when there
// was nothing to write, no database or the write failed.
bool persist_block_if_needed(Block& block, bool force);
// The database side of a block leaving its chunk: an owned block's row is deleted, a
// world-owned block with a generated id is tombstoned. Call it while the block is still stored.
void submit_block_row_removal(const Block& block);
// The entity's row; deferred to the frame flush while pipelined; fails without a connection.
DbRowWrite db_upsert_entity(Entity& entity);
// The entity's row delete (a soft delete for a generated id); deferred while pipelined (the
// live entity then gets its DESTROYED bit); fails without a connection.
DbRowWrite db_delete_entity(entity_id id);
// The stack's rows; ok without doing anything when no database is connected.
DbResult db_upsert_item(ItemStack* stack);
// For an entity with a row, when `force` is set or it is flagged: its row write. True after a
// successful or deferred write, false when there is nothing to write or no database. Any thread.
bool persist_entity_if_needed(Entity& entity, bool force);
// The task's row (its order column from its place among its siblings): only marked for the frame
// flush while pipelined outside it (ok then); ok without doing anything when no database is
// connected. Any thread.
DbResult db_upsert_task(Task& task);
// The row of the task id is deleted; while the frame flush runs the statement joins its batch.
// Fails without a connection. Called with the frame flush's flag raised.
DbResult db_delete_task(task_id id);
// The contract's row and its term rows (the old ones replaced), never deferred: while pipelined
// the statements join the current frame batch at once, else they run now as one transaction.
// Fails without a connection and for no contract.
DbResult db_upsert_player_contract(const PlayerContract* contract);

// The new stockpile's row (its slots go with it at the frame flush): while pipelined outside the
// frame flush only marked (ok); fails without a connection.
DbStockpileCreate db_create_stockpile(Stockpile& stockpile);
// 1000 Gold and one Axe at the tile unless the account had them before (the users row says so);
// false when they could not be given now (no database, a failed read or spawn).
bool issue_starting_bundle_if_needed(player_id player, world_tile tile);

// UPSERT/BLOCK of the live block with the id to the peer, else to the subscribers of its chunk;
// false for id 0, an unknown id or a DESTROYED block.
bool send_replication_init_block_by_id(block_id id, _ENetPeer* peer);
// UPSERT/ENTITY of the live entity with the id: with a peer whether that send succeeded, else
// whether a subscriber of the chunk under it was sent to; false when there is none.
bool send_replication_init_entity_by_id(entity_id id, _ENetPeer* peer);
// UPSERT/STOCKPILE (id, owner, corners, counts) to the peer, else to every logged-in client.
bool send_replication_init_stockpile(const Stockpile& stockpile, _ENetPeer* peer);
// An UPSERT record of a new craft order (the workshop's id and tile, the order) to the
// subscribers of the workshop's chunk.
void send_replication_init_craftorder(block_id workshop_id, world_tile workshop_tile, const CraftOrder& order);
// An UPSERT record of the stack and its slot to the peer, else to every logged-in client when an
// entity carries the stack, else to the subscribers of the slot's chunk; false for no stack.
bool send_replication_init_item(const ItemStack* stack, _ENetPeer* peer);
// send_replication_init_item of the live stack with the id; false when it is missing or
// DESTROYED.
bool send_replication_init_item_by_id(item_id id, _ENetPeer* peer);
// A DESTROY record with the stack's id, to whoever sees the stack's place; nothing for none.
void send_replication_destroy_item(const ItemStack* stack);
// An UPDATE record of the craft order to the subscribers of the workshop's chunk.
void send_replication_update_craftorder(block_id workshop_id, world_tile workshop_tile, const CraftOrder& order);
// A DESTROY record of the craft order to the subscribers of the workshop's chunk.
void send_replication_destroy_craftorder(block_id workshop_id, world_tile workshop_tile, craftorder_id order_id);
// The entity's destruction (its kind byte and id) to every client subscribed to the chunk under
// its position.
void send_replication_destroy_entity(const Entity& entity);
// The task's children first (recursively), then the task, to every logged-in client. Called
// from chunk-group threads too: sends must not overlap there.
void send_replication_init_task_with_children(const Task* task);
// DESTROY/TASK (kind byte of the class, the worker, 0 when unassigned, and the task id) to every
// logged-in client.
void send_replication_destroy_task(entity_id assigned_brimlet, Type task_type, task_id id);

// The two events the world sends, by the server's `broadcast_rpc_task_assignment` and
// `send_rpc_craft_finish_to_chunk` (game/server/rpc_events.h, whose function objects hold those
// names): TASK_ASSIGNMENT (the task's class byte, the unit, the task) to every logged-in client,
// and CRAFT_FINISH (the workshop and its tile) to the subscribers of the chunk. Any thread.
void broadcast_task_assignment(Type task_type, entity_id brimlet, task_id task);
void send_craft_finish_to_chunk(chunk_key key, block_id workshop_id, world_tile workshop_tile);
// EXCHANGE_ACTION_RESULT to the player's peer under the context's call id; nothing without a
// player or a peer. Main thread.
void send_exchange_action_result(const Player* player, world_tile tile, block_id exchange,
                                 EXCHANGE_ACTION_RESULT result);
// PLAYER_CONTRACT_UPSERT (the whole record) to the player's peer under the context's call id;
// nothing without a player or a peer. Main thread.
void send_player_contract_upsert(const Player* player, const PlayerContract& contract);

// ---------------------------------------------------------------------------------------------
// The exchange's rows, records and snapshots. Main thread, except the items snapshot (below).

// The row of a new order or fill; id 0 takes the next id. While the connection is pipelined
// outside the frame flush only the id is taken: the caller marks its record `db_dirty` and the
// flush writes the row with that id. Without a server the id comes from the world's counters.
DbCreateResult<bid_order_id> db_create_bid_order(player_id owner, block_id exchange, Type item_type, s64 price,
                                                 s64 volume, bid_order_id id);
DbCreateResult<ask_order_id> db_create_ask_order(player_id owner, block_id exchange, Type item_type, s64 price,
                                                 s64 volume, ask_order_id id);
DbCreateResult<transaction_id> db_create_transaction(s64 price, s64 volume, block_id exchange, Type item_type,
                                                     player_id buyer, player_id seller, transaction_id id);
// A resting order's new volume, and the delete of an order that left its book: never deferred
// (queued into the frame batch at once while pipelined). Fail without a connection.
DbResult db_update_bid_order_volume(bid_order_id id, s64 volume);
DbResult db_update_ask_order_volume(ask_order_id id, s64 volume);
DbResult db_delete_bid_order(bid_order_id id);
DbResult db_delete_ask_order(ask_order_id id);
// The stored orders and fills of one exchange, in id order (from the start-up caches when they
// are loaded); ok and empty without a server.
DbStoredRows<BidOrder> db_read_bid_orders(block_id exchange);
DbStoredRows<AskOrder> db_read_ask_orders(block_id exchange);
DbStoredRows<Transaction> db_read_transactions(block_id exchange);

// The order and fill records to one subscriber of the exchange (0: every logged-in player).
void send_replication_init_bid_order(world_tile tile, block_id exchange, const BidOrder& order, player_id subscriber);
void send_replication_init_ask_order(world_tile tile, block_id exchange, const AskOrder& order, player_id subscriber);
void send_replication_update_order(world_tile tile, block_id exchange, const Order& order, u64 order_id,
                                   player_id subscriber);
void send_replication_init_transaction(world_tile tile, block_id exchange, const Transaction& transaction,
                                       player_id subscriber);
// DESTROY/ORDER to every logged-in player.
void send_replication_destroy_order(const BidOrder& order, world_tile tile, block_id exchange);
void send_replication_destroy_order(const AskOrder& order, world_tile tile, block_id exchange);

// EXCHANGE_ITEMS_SNAPSHOT of the player's stacks in the exchange's slots, under call id 0 with
// the exchange's own tile, to the player's peer. Any thread; called under the exchange's guard.
void send_exchange_items_snapshot(Exchange& exchange, player_id player);
// The four answers to the exchange's queries, under the request's call id, to the player's
// peer; nothing without a player or a peer.
void send_exchange_items(const Player* player, world_tile tile, block_id exchange, std::span<const ItemStack> stacks,
                         std::span<const ItemSlot> slots);
void send_ask_orders_snapshot(const Player* player, world_tile tile, block_id exchange,
                              std::span<const AskOrder> orders);
void send_bid_orders_snapshot(const Player* player, world_tile tile, block_id exchange,
                              std::span<const BidOrder> orders);
void send_transactions_snapshot(const Player* player, world_tile tile, block_id exchange,
                                std::span<const Transaction> transactions);
