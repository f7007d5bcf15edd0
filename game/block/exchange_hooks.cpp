/*
 * Maps the exchange's table onto the world's outbox by copying function pointers member by member,
 * out of the defaults in one direction and over the installed outbox in the other.
 */
#include "game/block/exchange_hooks.h"

// Reads the defaults, not what is installed, so installing this result drops earlier replacements
// of these members.
ExchangeHooks exchange_hooks_defaults() {
    WorldOutbox outbox = world_outbox_defaults();
    return ExchangeHooks{
        .create_bid_order = outbox.create_bid_order,
        .create_ask_order = outbox.create_ask_order,
        .create_transaction = outbox.create_transaction,
        .init_bid_order = outbox.send_init_bid_order,
        .init_ask_order = outbox.send_init_ask_order,
        .update_order = outbox.send_update_order,
        .init_transaction = outbox.send_init_transaction,
        .items_snapshot = outbox.send_exchange_items_snapshot,
    };
}

void install_exchange_hooks(const ExchangeHooks& hooks) {
    // Starting from the installed outbox keeps its other procedures; a fresh default one would
    // reset them.
    WorldOutbox outbox = installed_world_outbox();
    // Members are copied unchecked, null included, so fill the whole table even to replace one.
    outbox.create_bid_order = hooks.create_bid_order;
    outbox.create_ask_order = hooks.create_ask_order;
    outbox.create_transaction = hooks.create_transaction;
    outbox.send_init_bid_order = hooks.init_bid_order;
    outbox.send_init_ask_order = hooks.init_ask_order;
    outbox.send_update_order = hooks.update_order;
    outbox.send_init_transaction = hooks.init_transaction;
    outbox.send_exchange_items_snapshot = hooks.items_snapshot;
    install_world_outbox(outbox);
}
