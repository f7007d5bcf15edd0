// Player contracts: a liege and a vassal bound by up to sixteen free-form terms. A contract is a
// plain record that travels on the wire as its 4664 raw little-endian bytes.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/reflection.h"
#include "engine/types.h"

#define CONTRACT_STATUS_LIST(X) \
    X(NONE, 0) X(PENDING, 1) X(ACTIVE, 2) X(REJECTED, 3) X(BROKEN, 4) X(EXPIRED, 5) X(SUPERSEDED, 6)
BRIM_ENUM(CONTRACT_STATUS, s64, false, CONTRACT_STATUS_LIST)

#define CONTRACT_TERM_KIND_LIST(X)                                                                   \
    X(NONE, 0) X(TRIBUTE, 1) X(DURATION, 2) X(BREAK_PENALTY, 3) X(OBLIGATION, 4) X(RIGHT, 5) X(NOTE, 6) \
    X(RENEWAL, 7)
BRIM_ENUM(CONTRACT_TERM_KIND, s64, false, CONTRACT_TERM_KIND_LIST)

inline constexpr s64 PLAYER_CONTRACT_MAX_TERMS = 16;
inline constexpr s64 PLAYER_CONTRACT_TERM_TEXT_BYTES = 256;

struct PlayerContractTerm {
    CONTRACT_TERM_KIND kind = CONTRACT_TERM_KIND::NONE;  // stored unchanged
    s64 value_a = 0;
    s64 value_b = 0;
    s64 text_length = 0;  // bytes of `text` in use, 0..256
    u8 text[PLAYER_CONTRACT_TERM_TEXT_BYTES] = {};  // not NUL-terminated
};
BRIM_REFLECT(PlayerContractTerm, field("kind", &PlayerContractTerm::kind),
             field("value_a", &PlayerContractTerm::value_a), field("value_b", &PlayerContractTerm::value_b),
             field("text_length", &PlayerContractTerm::text_length), field("text", &PlayerContractTerm::text))

struct PlayerContract {
    player_contract_id id;  // never 0 once made
    player_id liege_id;
    player_id vassal_id;  // never the liege
    player_id proposed_by;  // the party that proposed; it cannot accept
    CONTRACT_STATUS status = CONTRACT_STATUS::NONE;
    player_contract_id supersedes_contract_id;  // the active contract replaced on acceptance, or 0
    s64 term_count = 0;                         // 0..16; slots from term_count on are all zero
    PlayerContractTerm terms[PLAYER_CONTRACT_MAX_TERMS] = {};
};
BRIM_REFLECT(PlayerContract, field("id", &PlayerContract::id), field("liege_id", &PlayerContract::liege_id),
             field("vassal_id", &PlayerContract::vassal_id), field("proposed_by", &PlayerContract::proposed_by),
             field("status", &PlayerContract::status),
             field("supersedes_contract_id", &PlayerContract::supersedes_contract_id),
             field("term_count", &PlayerContract::term_count), field("terms", &PlayerContract::terms))

// Every contract by id, in the order they were made or loaded: each query walks that order and
// takes the first match. Contracts are held by value; a pointer from `find` lasts until the next
// insert or remove. Main thread.
class PlayerContractTable {
public:
    PlayerContract* find(player_contract_id id);
    const PlayerContract* find(player_contract_id id) const;
    // Appends a contract whose id is not held yet (a held id is replaced in place).
    PlayerContract& insert(const PlayerContract& contract);
    // Removes the contract, keeping the order of the others; false when the id is not held.
    bool remove(player_contract_id id);
    void clear();
    std::span<PlayerContract> all() { return contracts_; }
    std::span<const PlayerContract> all() const { return contracts_; }
    size_t size() const { return contracts_.size(); }

private:
    std::vector<PlayerContract> contracts_;
    std::unordered_map<u64, size_t> index_;  // id -> position in contracts_
};

extern PlayerContractTable player_contracts_by_id;
// True from start; the built-in contract scenario turns it off while it runs.
extern bool player_contract_persistence_enabled;

// The operations of the contract commands (main thread). A refusal returns none / false.
std::optional<PlayerContract> server_propose_player_contract(player_id actor, player_id liege, player_id vassal,
                                                             std::span<const PlayerContractTerm> terms,
                                                             player_contract_id supersedes);
bool server_accept_player_contract(player_id actor, player_contract_id id);
bool server_reject_player_contract(player_id actor, player_contract_id id);
bool server_break_player_contract(player_id actor, player_contract_id id);

// Queries over player_contracts_by_id, in table order.
const PlayerContract* get_player_contract(player_contract_id id);
const PlayerContract* get_active_liege_contract(player_id vassal);
player_id get_active_liege(player_id vassal);
std::vector<player_id> get_active_vassals(player_id liege);
