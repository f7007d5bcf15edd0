// The player contracts' commands: proposals, acceptance, rejection and breaking, the queries over
// the contract table, and the handlers of their four commands. The rows and the events leave
// through the outbox.
#include "game/contracts.h"

#include <algorithm>
#include <cstring>

#include "definitions.h"
#include "engine/utf8.h"
#include "game/commands.h"
#include "game/id_counters.h"
#include "game/outbox.h"
#include "game/player.h"

// The single table that the commands below change and the queries below read, so a status set here
// is visible to the next query at once, before the clients hear of it.
PlayerContractTable player_contracts_by_id;
// While this is false, player_contract_persist reports success without writing, so commands run on
// the table in memory alone.
bool player_contract_persistence_enabled = true;

PlayerContract* PlayerContractTable::find(player_contract_id id) {
    auto found = index_.find(u64(id));
    return found == index_.end() ? nullptr : &contracts_[found->second];
}
const PlayerContract* PlayerContractTable::find(player_contract_id id) const {
    auto found = index_.find(u64(id));
    return found == index_.end() ? nullptr : &contracts_[found->second];
}
// A held id keeps its position, so replacing a contract changes neither the table order nor the
// index.
PlayerContract& PlayerContractTable::insert(const PlayerContract& contract) {
    if (PlayerContract* held = find(contract.id)) return *held = contract;
    // The size before the append is the position the new contract is about to take, so the index
    // entry must be made first.
    index_.emplace(u64(contract.id), contracts_.size());
    return contracts_.emplace_back(contract);
}
bool PlayerContractTable::remove(player_contract_id id) {
    auto found = index_.find(u64(id));
    if (found == index_.end()) return false;
    // The position is copied out because erasing the entry invalidates the iterator it is read
    // from.
    size_t position = found->second;
    index_.erase(found);
    contracts_.erase(contracts_.begin() + std::ptrdiff_t(position));
    // Erasing from the vector moves each later contract down by one, and the index must follow.
    // With positions A 0, B 1, C 2, removing B leaves A at 0 and turns C's 2 into 1.
    for (auto& [key, at] : index_)
        if (at > position) --at;
    return true;
}
void PlayerContractTable::clear() {
    contracts_.clear();
    index_.clear();
}

// ---------------------------------------------------------------------------------------------
// Handlers

void handle_rpc_propose_player_contract(player_id caller, player_id liege, player_id vassal,
                                        std::vector<PlayerContractTerm> terms, player_contract_id supersedes) {
    if (!server_propose_player_contract(caller, liege, vassal, terms, supersedes))
        log_warning(TOPIC_NETWORK, "Rejected player contract proposal actor=% liege=% vassal=% supersedes=%", caller,
                    liege, vassal, supersedes);
}
void handle_rpc_accept_player_contract(player_id caller, player_contract_id contract) {
    if (!server_accept_player_contract(caller, contract))
        log_warning(TOPIC_NETWORK, "Rejected player contract accept actor=% contract=%", caller, contract);
}
void handle_rpc_reject_player_contract(player_id caller, player_contract_id contract) {
    if (!server_reject_player_contract(caller, contract))
        log_warning(TOPIC_NETWORK, "Rejected player contract rejection actor=% contract=%", caller, contract);
}
void handle_rpc_break_player_contract(player_id caller, player_contract_id contract) {
    if (!server_break_player_contract(caller, contract))
        log_warning(TOPIC_NETWORK, "Rejected player contract break actor=% contract=%", caller, contract);
}

// ---------------------------------------------------------------------------------------------
// Terms

void player_contract_copy_terms(PlayerContract& contract, std::span<const PlayerContractTerm> terms) {
    // Surplus terms are dropped, not refused: 20 given terms leave a count of 16.
    contract.term_count = std::min<s64>(s64(terms.size()), PLAYER_CONTRACT_MAX_TERMS);
    // The loop runs over all slots, not just the used ones, so a record that held more terms
    // before keeps nothing of them.
    for (s64 i = 0; i < PLAYER_CONTRACT_MAX_TERMS; ++i) {
        PlayerContractTerm& term = contract.terms[i];
        term = PlayerContractTerm{};
        if (i >= contract.term_count) continue;
        const PlayerContractTerm& given = terms[size_t(i)];
        term.kind = given.kind;
        term.value_a = given.value_a;
        term.value_b = given.value_b;
        // Only the bytes in use are kept, so that the record sent, stored and read back agree.
        player_contract_set_term_text(term, player_contract_term_text(&given));
    }
}

void player_contract_set_term_text(PlayerContractTerm& term, std::string_view text) {
    // Clearing first leaves zeros behind a shorter text; otherwise the tail of an earlier, longer
    // one would stay in the raw bytes of the record.
    std::memset(term.text, 0, sizeof term.text);
    size_t count = std::min<size_t>(text.size(), sizeof term.text);
    // An empty view may carry a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (count > 0) std::memcpy(term.text, text.data(), count);
    term.text_length = s64(count);
}

std::string_view player_contract_term_text(const PlayerContractTerm* term) {
    if (!term) return {};
    // The length may come from a client, so it is bounded before use: -5 reads as 0 and 300 as
    // 256, and the view never runs past the array. The view points into the term and lasts only as
    // long as it does.
    s64 length = std::clamp<s64>(term->text_length, 0, PLAYER_CONTRACT_TERM_TEXT_BYTES);
    return {reinterpret_cast<const char*>(term->text), size_t(length)};
}

bool player_contract_terms_storable(const PlayerContract& contract) {
    s64 count = std::clamp<s64>(contract.term_count, 0, PLAYER_CONTRACT_MAX_TERMS);
    for (s64 i = 0; i < count; ++i) {
        std::string_view text = player_contract_term_text(&contract.terms[i]);
        // NUL needs its own test because it is well-formed UTF-8.
        if (text.find('\0') != std::string_view::npos || !utf8_well_formed(text)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Rows and events

bool player_contract_persist(const PlayerContract* contract) {
    if (!contract) return false;
    // Having nowhere to write counts as success; a false here would make the callers undo their
    // change.
    if (!player_contract_persistence_enabled || !outbox_database_connected()) return true;
    DbResult written = db_upsert_player_contract(contract);
    if (written.ok) return true;
    log_error(TOPIC_DATABASE, "Player contract persistence failed id=%: %", contract->id, written.error);
    return false;
}

void send_player_contract_to_party(const PlayerContract& contract, player_id player) {
    const Player* party = get_player(player);
    if (!party || !party->peer) return;
    send_player_contract_upsert(party, contract);
}

void send_player_contract_to_parties(const PlayerContract& contract) {
    send_player_contract_to_party(contract, contract.liege_id);
    if (contract.vassal_id != contract.liege_id) send_player_contract_to_party(contract, contract.vassal_id);
}

// ---------------------------------------------------------------------------------------------
// Operations

std::optional<PlayerContract> server_propose_player_contract(player_id actor, player_id liege, player_id vassal,
                                                             std::span<const PlayerContractTerm> terms,
                                                             player_contract_id supersedes) {
    // Id 0 stands for no player, and nobody can be their own liege.
    if (actor == 0 || liege == 0 || vassal == 0 || liege == vassal) return std::nullopt;
    if (!get_player(actor) || !get_player(liege) || !get_player(vassal)) return std::nullopt;
    // Only the two parties may propose, and either of them may do so.
    if (actor != liege && actor != vassal) return std::nullopt;
    // The pair is matched by role: a pending contract with 3 as liege and 7 as vassal blocks
    // another such one, but not one with 7 as liege and 3 as vassal.
    if (player_contract_pending_duplicate_exists(liege, vassal)) return std::nullopt;
    // A replacement must name an active contract between the same two players in the same roles,
    // so it can change the terms but not the liege.
    if (supersedes != 0) {
        const PlayerContract* replaced = get_player_contract(supersedes);
        if (!replaced || replaced->status != CONTRACT_STATUS::ACTIVE || replaced->liege_id != liege ||
            replaced->vassal_id != vassal)
            return std::nullopt;
    } else if (get_active_liege_contract(vassal)) {
        // A vassal has one active liege at a time. If 7 already serves 3, a proposal binding 7 to
        // 5 with no superseded contract is refused here.
        return std::nullopt;
    }

    PlayerContract contract;
    contract.liege_id = liege;
    contract.vassal_id = vassal;
    contract.proposed_by = actor;
    contract.status = CONTRACT_STATUS::PENDING;
    contract.supersedes_contract_id = supersedes;
    player_contract_copy_terms(contract, terms);
    // The check runs on the copied record, so terms that the copy dropped cannot cause a refusal.
    if (!player_contract_terms_storable(contract)) return std::nullopt;
    // The id is taken after the last check, so a refused proposal uses none up.
    contract.id = allocate_player_contract_id();

    // The contract enters the table before its write, and a failed write takes it out again.
    player_contracts_by_id.insert(contract);
    if (!player_contract_persist(&contract)) {
        // The id is spent: a later proposal never reuses it.
        (void)player_contracts_by_id.remove(contract.id);
        return std::nullopt;
    }
    send_player_contract_to_parties(contract);
    return contract;
}

namespace {

// Sets the status and writes the row; a failed write puts the status back (the row still
// holds it, the write having run as one unit or not at all).
bool set_status_and_persist(player_contract_id id, CONTRACT_STATUS status) {
    // The pointer stays good through the write and the restore, since neither step here inserts
    // into the table or removes from it.
    PlayerContract* contract = player_contracts_by_id.find(id);
    if (!contract) return false;
    CONTRACT_STATUS before = contract->status;
    contract->status = status;
    if (player_contract_persist(contract)) return true;
    contract->status = before;
    return false;
}

// Reject and break: one status step by either party.
bool end_contract(player_id actor, player_contract_id id, CONTRACT_STATUS from, CONTRACT_STATUS to) {
    const PlayerContract* contract = get_player_contract(id);
    if (!contract || contract->status != from) return false;
    if (!player_contract_participates(actor, contract)) return false;
    if (!set_status_and_persist(id, to)) return false;
    send_player_contract_to_parties(*get_player_contract(id));
    return true;
}

}  // namespace

// All conditions are tested before the first status changes, apart from the superseded contract's,
// which is tested just before its own step. The proposal's checks are made again because other
// contracts may have been accepted or broken since.
bool server_accept_player_contract(player_id actor, player_contract_id id) {
    const PlayerContract* contract = get_player_contract(id);
    if (!contract || contract->status != CONTRACT_STATUS::PENDING) return false;
    // The proposer has already agreed, so acceptance has to come from the other party.
    if (!player_contract_participates(actor, contract) || actor == contract->proposed_by) return false;
    const player_id liege = contract->liege_id;
    const player_id vassal = contract->vassal_id;
    const player_contract_id superseded_id = contract->supersedes_contract_id;
    const PlayerContract* active = get_active_liege_contract(vassal);
    // The one active contract allowed here is the one being replaced. Without a replacement
    // superseded_id is 0, which no made contract has, so an active contract of the vassal always
    // refuses.
    if (active && active->id != superseded_id) return false;
    // The contract being replaced is still active here but does not disturb the test: the walk
    // starts at the liege and stops on reaching the vassal, before following the vassal's own
    // link.
    if (player_contract_would_cycle(liege, vassal)) return false;

    if (superseded_id != 0) {
        const PlayerContract* superseded = get_player_contract(superseded_id);
        if (!superseded || superseded->status != CONTRACT_STATUS::ACTIVE || superseded->liege_id != liege ||
            superseded->vassal_id != vassal)
            return false;
        // The old contract steps down first, so the vassal never has two active ones in the table.
        // If this write fails, nothing has changed yet and the command can simply refuse.
        if (!set_status_and_persist(superseded_id, CONTRACT_STATUS::SUPERSEDED)) return false;
    }
    if (!set_status_and_persist(id, CONTRACT_STATUS::ACTIVE)) {
        // The superseded contract's row says SUPERSEDED by now: it is active again, and written
        // so.
        if (superseded_id != 0) (void)set_status_and_persist(superseded_id, CONTRACT_STATUS::ACTIVE);
        return false;
    }
    // Messages wait until both writes have succeeded, and the old contract's end is sent before
    // the new one's start.
    if (superseded_id != 0) send_player_contract_to_parties(*get_player_contract(superseded_id));
    send_player_contract_to_parties(*get_player_contract(id));
    return true;
}

// Either party may reject, so a proposer can also withdraw their own proposal this way.
bool server_reject_player_contract(player_id actor, player_contract_id id) {
    return end_contract(actor, id, CONTRACT_STATUS::PENDING, CONTRACT_STATUS::REJECTED);
}

// Breaking needs an active contract; one still pending is ended by rejection instead.
bool server_break_player_contract(player_id actor, player_contract_id id) {
    return end_contract(actor, id, CONTRACT_STATUS::ACTIVE, CONTRACT_STATUS::BROKEN);
}

// ---------------------------------------------------------------------------------------------
// Queries

const PlayerContract* get_player_contract(player_contract_id id) { return player_contracts_by_id.find(id); }

// The first match is the only one as long as the proposal and acceptance checks hold. The pointer
// aims into the table, so it must not be kept across an insert or a remove.
const PlayerContract* get_active_liege_contract(player_id vassal) {
    if (vassal == 0) return nullptr;
    for (const PlayerContract& contract : player_contracts_by_id.all())
        if (contract.status == CONTRACT_STATUS::ACTIVE && contract.vassal_id == vassal) return &contract;
    return nullptr;
}

player_id get_active_liege(player_id vassal) {
    const PlayerContract* contract = get_active_liege_contract(vassal);
    // The 0 for a player without a liege is what ends the walk in player_contract_would_cycle.
    return contract ? contract->liege_id : player_id(0);
}

std::vector<player_id> get_active_vassals(player_id liege) {
    std::vector<player_id> vassals;
    if (liege == 0) return vassals;
    for (const PlayerContract& contract : player_contracts_by_id.all())
        if (contract.status == CONTRACT_STATUS::ACTIVE && contract.liege_id == liege) vassals.push_back(contract.vassal_id);
    return vassals;
}

const PlayerContract* get_pending_contract_between(player_id liege, player_id vassal) {
    if (liege == 0 || vassal == 0) return nullptr;
    for (const PlayerContract& contract : player_contracts_by_id.all())
        if (contract.status == CONTRACT_STATUS::PENDING && contract.liege_id == liege && contract.vassal_id == vassal)
            return &contract;
    return nullptr;
}

bool player_contract_pending_duplicate_exists(player_id liege, player_id vassal) {
    return get_pending_contract_between(liege, vassal) != nullptr;
}

bool player_contract_participates(player_id player, const PlayerContract* contract) {
    // Testing for 0 keeps a missing player from matching an unset party id.
    return contract && player != 0 && (contract->liege_id == player || contract->vassal_id == player);
}

bool player_contract_is_active(const PlayerContract* contract) {
    return contract && contract->status == CONTRACT_STATUS::ACTIVE;
}

bool player_contract_would_cycle(player_id liege, player_id vassal) {
    if (liege == 0 || vassal == 0) return false;
    if (liege == vassal) return true;
    // Each player has at most one active liege, so a walk without a loop ends within the
    // players table; a longer one can only be going round a loop.
    const s64 lookup_limit = player_count() + 2;
    s64 lookups = 0;
    // The walk climbs from the proposed liege to that player's liege and onward. If 1 serves 2 and
    // 2 serves 3, binding 3 under 1 visits 1, 2, 3 and meets the vassal, so it is a cycle; binding
    // 4 under 1 runs on to 0 and is not.
    for (player_id current = liege; current != 0;) {
        if (current == vassal) return true;
        // This stops a loop that does not contain the vassal, which the test above would never
        // meet. With three players the limit is five lookups.
        if (lookups == lookup_limit) return true;
        current = get_active_liege(current);
        ++lookups;
    }
    return false;
}
