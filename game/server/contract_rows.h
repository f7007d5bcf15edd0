// The rows of the player contracts: one player_contracts row per contract and one
// player_contract_terms row per term, and their read at start-up. The upsert is never deferred:
// while pipelined its statements join the current frame batch at once (and commit or roll back
// with it); on a synchronous connection they run as one transaction, so that a failure never
// leaves a contract row without its terms. Main thread, main connection.
#pragma once

#include <string>
#include <vector>

#include "game/contracts.h"
#include "game/outbox.h"

struct DbState;

struct [[nodiscard]] DbPlayerContracts {
    bool ok = false;
    std::vector<PlayerContract> contracts;  // ascending id
    std::string error;
};

// Upserts the contract row, deletes its term rows and inserts its first term_count terms (taken
// as 0..16) with their texts cut to their lengths. Not ok for a null contract.
DbResult db_upsert_player_contract(DbState& state, const PlayerContract* contract);
// Every contract with its terms. Term rows naming a missing contract or an index outside 0..15
// are skipped; a stored status or kind is kept as it is, in range or not.
DbPlayerContracts db_read_player_contracts(DbState& state);
