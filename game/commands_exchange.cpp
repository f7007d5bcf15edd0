// The exchange's commands: limit orders, cancels, deposits, withdrawals, subscriptions and the
// snapshots. Until the exchange's books and assets exist no exchange has anything to trade, so
// every command that answers is an invalid request.
#include "definitions.h"
#include "engine/context.h"
#include "game/block/exchange.h"
#include "game/commands.h"

namespace {

// The checks that come before the exchange is looked up; false when the order is refused here.
bool limit_order_is_sane(s64 price, s64 volume) {
    if (volume <= 0) {
        log_warning(TOPIC_NETWORK, "Some asshole tried to make a limit order with 0 volume.");
        return false;
    }
    if (price <= 0) {
        log_warning(TOPIC_NETWORK, "Some asshole tried to make a limit order with 0 price.");
        return false;
    }
    return true;
}

}  // namespace

// The exchange commands fill this: the exchange, the escrow, the book and the match.
void handle_rpc_ask_order(player_id, world_tile tile, block_id exchange, u8, s64 price, s64 volume) {
    if (!limit_order_is_sane(price, volume)) return;
    send_exchange_action_result(context.network_client.player, tile, exchange, EXCHANGE_ACTION_RESULT::INVALID_REQUEST);
}
// The exchange commands fill this: the exchange, the escrow, the book and the match.
void handle_rpc_bid_order(player_id, world_tile tile, block_id exchange, u8, s64 price, s64 volume) {
    if (!limit_order_is_sane(price, volume)) return;
    send_exchange_action_result(context.network_client.player, tile, exchange, EXCHANGE_ACTION_RESULT::INVALID_REQUEST);
}
// The exchange commands fill this: the deposit tasks.
void handle_rpc_exchange_deposit(world_tile tile, block_id exchange, u8, s64) {
    send_exchange_action_result(context.network_client.player, tile, exchange, EXCHANGE_ACTION_RESULT::INVALID_REQUEST);
}
// The exchange commands fill this: the withdrawal task.
void handle_rpc_exchange_withdraw(world_tile tile, block_id exchange, u8, s64) {
    send_exchange_action_result(context.network_client.player, tile, exchange, EXCHANGE_ACTION_RESULT::INVALID_REQUEST);
}
// The exchange commands fill this.
void handle_rpc_cancel_order(player_id, world_tile, block_id, u8, u64) {}
// The exchange commands fill this.
void handle_rpc_subscribe_to_exchange(player_id, world_tile, block_id) {}
// The exchange commands fill this.
void handle_rpc_desubscribe_from_exchange(player_id, world_tile, block_id) {}
// The exchange commands fill this.
void handle_rpc_get_ask_orders(player_id, world_tile, block_id) {}
// The exchange commands fill this.
void handle_rpc_get_bid_orders(player_id, world_tile, block_id) {}
// The exchange commands fill this.
void handle_rpc_get_exchange_items(player_id, world_tile, block_id) {}
// The exchange commands fill this.
void handle_rpc_get_transactions(player_id, world_tile, block_id) {}

