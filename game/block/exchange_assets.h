// The index of an exchange's asset slots, and the checks of it.
//
// Every asset operation looks its stacks up by (player, class) in slot order: one list of the
// free stacks and one of the reserved ones, each holding slot positions in ascending order, so
// that "the first matching stack" is the first entry instead of a walk over every slot (consumed
// stacks stay in the slots until the frame flush). The index follows the operations' own
// changes; any other add or removal of a slot raises the storage's generation, and the next
// operation rebuilds the index from the slots. Held under the exchange's guard.
#pragma once

#include "game/block/exchange.h"

ExchangeAssetIndex* new_exchange_asset_index();
void delete_exchange_asset_index(ExchangeAssetIndex* index);

// A stack whose attach reported failure may still lie where it was attached (its write was
// refused): it is marked consumed, so that it counts nowhere and leaves at the next flush.
void discard_failed_attach(item_id id);

// Whether the index answers what a walk over the slots answers (tests): the same stacks in the
// same order for every (player, class). Takes the guards.
bool exchange_asset_index_matches_slots(Exchange& exchange);
