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

// The operations of the contract commands (main thread). A refusal returns none / false, and
// leaves the table and the rows as they were: a write that fails puts back every status the
// command had changed, and the parties hear of a change only once all its writes succeeded.
//
// A proposal refuses a term whose text (within its clamped length) is not UTF-8 or holds a NUL:
// the row could not store it, and inside a frame batch its failed insert would roll back every
// other player's writes of that frame.
std::optional<PlayerContract> server_propose_player_contract(player_id actor, player_id liege, player_id vassal,
                                                             std::span<const PlayerContractTerm> terms,
                                                             player_contract_id supersedes);
bool server_accept_player_contract(player_id actor, player_contract_id id);
bool server_reject_player_contract(player_id actor, player_contract_id id);
bool server_break_player_contract(player_id actor, player_contract_id id);

// PLAYER_CONTRACT_UPSERT of the whole record to the player when it has a record and a live peer;
// an offline party sees the contract in its next login snapshot.
void send_player_contract_to_party(const PlayerContract& contract, player_id player);
// To the liege, then to the vassal when it differs.
void send_player_contract_to_parties(const PlayerContract& contract);
// The contract's rows, while persistence is enabled and a database is connected (else true
// without writing); a failed write is logged and gives false. False for no contract.
bool player_contract_persist(const PlayerContract* contract);

// The first min(count, 16) terms, each with its text length clamped into 0..256 and the text
// bytes past that length zeroed; every slot from term_count on all zero bytes.
void player_contract_copy_terms(PlayerContract& contract, std::span<const PlayerContractTerm> terms);
// The text cleared, then min(size, 256) bytes of `text` and that length.
void player_contract_set_term_text(PlayerContractTerm& term, std::string_view text);
// The first clamp(text_length, 0, 256) bytes of the text; empty for no term.
std::string_view player_contract_term_text(const PlayerContractTerm* term);
// Whether every kept term's text is UTF-8 without NUL (the text a row can hold).
bool player_contract_terms_storable(const PlayerContract& contract);

// Queries over player_contracts_by_id, in table order.
const PlayerContract* get_player_contract(player_contract_id id);
const PlayerContract* get_active_liege_contract(player_id vassal);
player_id get_active_liege(player_id vassal);
std::vector<player_id> get_active_vassals(player_id liege);
// The first PENDING contract with exactly that liege and vassal; none when either is 0.
const PlayerContract* get_pending_contract_between(player_id liege, player_id vassal);
bool player_contract_pending_duplicate_exists(player_id liege, player_id vassal);
// The contract exists, the player is not 0 and is its liege or its vassal.
bool player_contract_participates(player_id player, const PlayerContract* contract);
bool player_contract_is_active(const PlayerContract* contract);
// Whether binding the vassal under the liege would close a loop of active liege links. A walk
// longer than the players table allows (a loop already stored) counts as a cycle.
bool player_contract_would_cycle(player_id liege, player_id vassal);
