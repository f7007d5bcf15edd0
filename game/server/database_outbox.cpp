/*
 * Connects the world's persistence callbacks to the main database connection. A single function
 * fills a WorldOutbox with small lambdas that forward to the row functions of the individual
 * tables, passing main_db along. World code can then request writes and reads through the outbox
 * without naming the connection. The callbacks differ in what they answer while there is no
 * connection: item and task upserts report success, a player contract upsert reports failure, and
 * the others leave that case to the function they call.
 */
#include "game/server/database_outbox.h"

#include "game/server/block_rows.h"
#include "game/server/contract_rows.h"
#include "game/server/database.h"
#include "game/server/entity_rows.h"
#include "game/server/item_rows.h"
#include "game/server/stockpile_rows.h"
#include "game/server/order_rows.h"
#include "game/server/task_rows.h"
#include "game/server/transaction_rows.h"

void fill_database_outbox(WorldOutbox& outbox) {
    // The lambdas capture nothing and read main_db when called, so the outbox may be filled before
    // the connection is opened and follows later changes to it.
    outbox.database_connected = [] { return main_db.connection != nullptr; };
    outbox.writes_deferred = [] {
        // The connection is tested first, so without one the answer is false and
        // db_writes_deferred is not called.
        return main_db.connection && db_writes_deferred(main_db);
    };
    outbox.upsert_block = [](Block& block) { return db_upsert_block(main_db, block); };
    outbox.upsert_entity = [](Entity& entity) { return db_upsert_entity(main_db, entity); };
    outbox.delete_entity = [](entity_id id) { return db_delete_entity(main_db, id); };
    // The stacks of a world without a database need no row.
    outbox.upsert_item = [](ItemStack* stack) {
        if (!main_db.connection) return DbResult{true, {}};
        return db_upsert_item(main_db, stack);
    };
    // Nor do its tasks.
    outbox.upsert_task = [](Task& task) {
        if (!main_db.connection) return DbResult{true, {}};
        return db_upsert_task(main_db, &task);
    };
    outbox.delete_task = [](task_id id) { return db_delete_task(main_db, id); };
    outbox.upsert_player_contract = [](const PlayerContract* contract) {
        // Unlike items and tasks, a contract that cannot be stored is an error here, so the caller
        // learns that no row was written.
        if (!main_db.connection) return DbResult{false, "upsert.player_contracts: no database connection"};
        return db_upsert_player_contract(main_db, contract);
    };
    outbox.create_stockpile = [](Stockpile& stockpile) { return db_create_stockpile(main_db, stockpile); };
    // Price and volume are both s64 and stand side by side, so swapping them would still compile;
    // keep the order the same in the lambda and the call.
    outbox.create_bid_order = [](player_id owner, block_id exchange, Type item_type, s64 price, s64 volume,
                                 bid_order_id id) {
        return db_create_bid_order(main_db, owner, exchange, item_type, price, volume, id);
    };
    outbox.create_ask_order = [](player_id owner, block_id exchange, Type item_type, s64 price, s64 volume,
                                 ask_order_id id) {
        return db_create_ask_order(main_db, owner, exchange, item_type, price, volume, id);
    };
    // Buyer and seller share one type as well, so their order needs the same care.
    outbox.create_transaction = [](s64 price, s64 volume, block_id exchange, Type item_type, player_id buyer,
                                   player_id seller, transaction_id id) {
        return db_create_transaction(main_db, price, volume, exchange, item_type, buyer, seller, id);
    };
    outbox.update_bid_order_volume = [](bid_order_id id, s64 volume) {
        return db_update_bid_order_volume(main_db, id, volume);
    };
    outbox.update_ask_order_volume = [](ask_order_id id, s64 volume) {
        return db_update_ask_order_volume(main_db, id, volume);
    };
    outbox.delete_bid_order = [](bid_order_id id) { return db_delete_bid_order(main_db, id); };
    outbox.delete_ask_order = [](ask_order_id id) { return db_delete_ask_order(main_db, id); };
    // The three reads take an exchange's block id and hand back whatever the row function returns,
    // unchanged.
    outbox.read_bid_orders = [](block_id exchange) { return db_read_bid_orders(main_db, exchange); };
    outbox.read_ask_orders = [](block_id exchange) { return db_read_ask_orders(main_db, exchange); };
    outbox.read_transactions = [](block_id exchange) { return db_read_transactions(main_db, exchange); };
}
