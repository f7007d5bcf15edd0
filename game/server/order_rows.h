// The rows of the exchange's resting orders (ask_orders, bid_orders) and the per-exchange reads
// that the restore of an exchange's books asks for. Main thread: the exchange's commands, the
// chunk hydration and the frame flush.
//
// A create with id 0 takes the next id from its counter. While the connection is pipelined and
// no frame flush is writing, a create only hands out the id: the exchange marks its order
// `db_dirty` and the flush's create (with that id) queues the insert. Volume updates and deletes
// are never deferred. Every statement that is queued or succeeds is mirrored into the start-up
// cache when it is loaded, so that an exchange hydrated later reads what the tables hold.
#pragma once

#include "game/server/database.h"

DbCreateResult<ask_order_id> db_create_ask_order(DbState& state, player_id owner_id, block_id exchange_id,
                                                 Type item_type, s64 price, s64 volume, ask_order_id id);
DbCreateResult<bid_order_id> db_create_bid_order(DbState& state, player_id owner_id, block_id exchange_id,
                                                 Type item_type, s64 price, s64 volume, bid_order_id id);
DbResult db_update_ask_order_volume(DbState& state, ask_order_id id, s64 volume);
DbResult db_update_bid_order_volume(DbState& state, bid_order_id id, s64 volume);
DbResult db_delete_ask_order(DbState& state, ask_order_id id);
DbResult db_delete_bid_order(DbState& state, bid_order_id id);

// Every stored order (the start-up load's reads); the table's own row order.
DbStoredRows<Cached_Bid_Order> db_read_bid_order_cache(DbState& state);
DbStoredRows<Cached_Ask_Order> db_read_ask_order_cache(DbState& state);
// One exchange's orders, from the cache when it is loaded, else by a query; sorted by id, so
// that orders of one price rest in the order they were placed.
DbStoredRows<BidOrder> db_read_bid_orders(DbState& state, block_id exchange_id);
DbStoredRows<AskOrder> db_read_ask_orders(DbState& state, block_id exchange_id);
