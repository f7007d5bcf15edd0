// The command handlers whose subsystems are still to come. Each answers as it must while nothing
// the command names can exist yet: no contract, no exchange, no order, no workshop, no task.
// The chunk subscriptions, the camera and the server tests have their handlers in their own
// modules.
#include "game/server/rpc_handlers.h"

#include "definitions.h"
#include "engine/context.h"
#include "game/player.h"
#include "game/server/rpc_events.h"

void send_exchange_action_result(const Player* player, world_tile tile, block_id exchange,
                                 EXCHANGE_ACTION_RESULT result) {
    if (!player || !player->peer) return;
    send_rpc_exchange_action_result(player->peer, tile, exchange, result);
}

// ---------------------------------------------------------------------------------------------
// Player contracts

// The player contracts fill this.
void handle_rpc_accept_player_contract(player_id, player_contract_id) {}
// The player contracts fill this.
void handle_rpc_break_player_contract(player_id, player_contract_id) {}
// The player contracts fill this.
void handle_rpc_propose_player_contract(player_id, player_id, player_id, std::vector<PlayerContractTerm>,
                                        player_contract_id) {}
// The player contracts fill this.
void handle_rpc_reject_player_contract(player_id, player_contract_id) {}

// ---------------------------------------------------------------------------------------------
// Exchange commands: no exchange exists, so every command that answers is an invalid request.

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

// ---------------------------------------------------------------------------------------------
// Debug commands

// The debug commands fill this: the world and schema reset.
void handle_rpc_debug_clear_world() {}
// The debug commands fill this: the clock's checks, its write and its broadcast.
void handle_rpc_debug_set_world_clock(f64, f64) {}

// ---------------------------------------------------------------------------------------------
// Building and area commands

// The building commands fill this.
void handle_rpc_gather(player_id, world_tile, world_tile) {}
// The building commands fill this.
void handle_rpc_reap_wheats(player_id, world_tile, world_tile) {}
// The building commands fill this.
void handle_rpc_spawn_bed(world_tile) {}
// The building commands fill this.
void handle_rpc_spawn_exchange(world_tile) {}
// The building commands fill this.
void handle_rpc_spawn_stockpile(world_tile, world_tile) {}
// The building commands fill this.
void handle_rpc_spawn_wall(world_tile) {}
// The building commands fill this.
void handle_rpc_spawn_wheats(player_id, world_tile, world_tile) {}
// The building commands fill this.
void handle_rpc_spawn_workshop(world_tile, u8) {}

// ---------------------------------------------------------------------------------------------
// Work selection, unit and craft-order commands

// The work-selection commands fill this.
void handle_rpc_craft_order(player_id, block_id, world_tile, u8, Type, s32) {}
// The work-selection commands fill this.
void handle_rpc_remove_craft_order(player_id, block_id, world_tile, craftorder_id) {}
// The work-selection commands fill this.
void handle_rpc_select_hunt_target(entity_id) {}
// The work-selection commands fill this.
void handle_rpc_select_ore(world_tile, block_id) {}
// The work-selection commands fill this.
void handle_rpc_select_tree(world_tile, block_id) {}
// The work-selection commands fill this.
void handle_rpc_spawn_brimlet(world_tile) {}
// The work-selection commands fill this.
void handle_rpc_spawn_entity(u8, world_tile) {}
