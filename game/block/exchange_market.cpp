#include "game/block/exchange.h"

// The order books come with the exchange; until then an exchange has no stored orders to read.
void restore_exchange_market(Exchange& exchange) { (void)exchange; }
