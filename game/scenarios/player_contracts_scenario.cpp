// "player_contracts": a whole contract life on the live server through the contract operations,
// between three test players added for the run and removed again with every contract that names
// them. Contract persistence is off while it runs; the test players have no connection, so
// nothing is written or sent.
#include <algorithm>
#include <cstring>

#include "game/contracts.h"
#include "game/player.h"
#include "game/scenarios/scenarios.h"

namespace {

// The names give the usual role only: further down RIVAL is invited as a vassal and VASSAL offers
// itself as a liege.
const player_id LIEGE(CONTRACT_SCENARIO_PLAYER_IDS[0]);
const player_id VASSAL(CONTRACT_SCENARIO_PLAYER_IDS[1]);
const player_id RIVAL(CONTRACT_SCENARIO_PLAYER_IDS[2]);

// An id of 0 matches nothing, so a contract with an unset side is not taken for one of the test
// players' contracts.
bool names_any(const PlayerContract& contract, player_id a, player_id b, player_id c) {
    auto named = [&](player_id id) { return id != 0 && (contract.liege_id == id || contract.vassal_id == id); };
    return named(a) || named(b) || named(c);
}

// The contract table is searched as well because a contract can name an id that has no player
// record.
bool contract_ids_taken() {
    for (player_id id : {LIEGE, VASSAL, RIVAL})
        if (get_player(id)) return true;
    return count_contract_test_contracts(LIEGE, VASSAL, RIVAL) > 0;
}

void make_contract_test_player(player_id id, std::string_view username) {
    Player player;
    player.id = id;
    player.username = std::string(username);
    player.colour = vec3{1.0f, 1.0f, 1.0f};
    (void)put_player(player);
}

// Text beyond PLAYER_CONTRACT_TERM_TEXT_BYTES is cut at that many bytes. No terminator is written,
// so readers have to go by text_length, which is the number of bytes copied.
void add_contract_test_term(std::vector<PlayerContractTerm>& terms, CONTRACT_TERM_KIND kind, s64 value_a, s64 value_b,
                            std::string_view text) {
    PlayerContractTerm term{};
    term.kind = kind;
    term.value_a = value_a;
    term.value_b = value_b;
    size_t length = std::min(text.size(), size_t(PLAYER_CONTRACT_TERM_TEXT_BYTES));
    std::memcpy(term.text, text.data(), length);
    term.text_length = s64(length);
    terms.push_back(term);
}

// Seven terms, each of a different kind. The first proposal must report a term_count equal to the
// size of this list.
void make_contract_test_terms(std::vector<PlayerContractTerm>& terms) {
    add_contract_test_term(terms, CONTRACT_TERM_KIND::TRIBUTE, 10, 100, "ten percent tribute");
    add_contract_test_term(terms, CONTRACT_TERM_KIND::DURATION, 30, 0, "thirty days");
    add_contract_test_term(terms, CONTRACT_TERM_KIND::BREAK_PENALTY, 50, 0, "fifty gold penalty");
    add_contract_test_term(terms, CONTRACT_TERM_KIND::OBLIGATION, 1, 0, "defense");
    add_contract_test_term(terms, CONTRACT_TERM_KIND::RIGHT, 1, 0, "market access");
    add_contract_test_term(terms, CONTRACT_TERM_KIND::NOTE, 0, 0, "sealed before witnesses");
    add_contract_test_term(terms, CONTRACT_TERM_KIND::RENEWAL, 7, 0, "renewal notice window");
}

// Gathers the ids in one pass and removes them in a second, so the table does not change while
// all() is being walked.
void remove_contract_test_contracts(player_id a, player_id b, player_id c) {
    std::vector<player_contract_id> ids;
    for (const PlayerContract& contract : player_contracts_by_id.all())
        if (names_any(contract, a, b, c)) ids.push_back(contract.id);
    for (player_contract_id id : ids) (void)player_contracts_by_id.remove(id);
}

bool is_party(const PlayerContract* contract, player_id id) {
    return contract && (contract->liege_id == id || contract->vassal_id == id);
}

// Looks the contract up afresh on each call, so it shows the state after the latest operation. An
// id without a contract gives NONE, which makes a status check fail instead of reading through
// null.
CONTRACT_STATUS status_of(player_contract_id id) {
    const PlayerContract* contract = get_player_contract(id);
    return contract ? contract->status : CONTRACT_STATUS::NONE;
}

// Turns a refused proposal into id 0, the value that the later steps test before they use the id.
player_contract_id id_of(const std::optional<PlayerContract>& made) { return made ? made->id : player_contract_id(0); }

}  // namespace

// Has no filter on status, so rejected, broken and superseded contracts count too. Both the guard
// and the final history check rely on that.
s64 count_contract_test_contracts(player_id a, player_id b, player_id c) {
    s64 count = 0;
    for (const PlayerContract& contract : player_contracts_by_id.all())
        if (names_any(contract, a, b, c)) ++count;
    return count;
}

bool run_player_contract_test() {
    // A real account under a test id would be overwritten in memory and locked out, and its
    // contracts removed: refuse instead.
    if (contract_ids_taken()) {
        test_expect(false, CONTRACT_IDS_TAKEN_CHECK);
        return false;
    }
    make_contract_test_player(LIEGE, "contract_liege");
    make_contract_test_player(VASSAL, "contract_vassal");
    make_contract_test_player(RIVAL, "contract_rival");
    // The previous value is kept, not assumed to be true, so a server that already had persistence
    // off stays that way. No return lies between here and the restore at the end.
    const bool persistence = player_contract_persistence_enabled;
    player_contract_persistence_enabled = false;
    std::vector<PlayerContractTerm> terms;
    make_contract_test_terms(terms);

    bool all = true;
    // The arguments are the proposer, the liege, the vassal, the terms and the contract to be
    // replaced, with 0 for none.
    const player_contract_id a = id_of(server_propose_player_contract(LIEGE, LIEGE, VASSAL, terms, player_contract_id(0)));
    all &= test_expect(a != 0 && status_of(a) == CONTRACT_STATUS::PENDING, "liege can propose a pending contract to a vassal");
    if (const PlayerContract* contract = get_player_contract(a)) {
        all &= test_expect(contract->term_count == s64(terms.size()), "proposal stores all common structured terms");
        all &= test_expect(is_party(contract, LIEGE) && is_party(contract, VASSAL) && !is_party(contract, RIVAL),
                           "contract participation is limited to liege and vassal");
        all &= test_expect(server_accept_player_contract(VASSAL, a), "vassal can accept a liege proposal");
        // Asks the table again through status_of; the pointer above was taken before the contract
        // was accepted.
        all &= test_expect(status_of(a) == CONTRACT_STATUS::ACTIVE && get_active_liege(VASSAL) == LIEGE,
                           "accepted contract becomes the vassal's active liege link");
    }

    // VASSAL is bound to LIEGE through contract a at this point, and the refusal is expected at
    // the proposal itself, not only when it is accepted.
    bool second_liege = server_propose_player_contract(RIVAL, RIVAL, VASSAL, terms, player_contract_id(0)).has_value();
    all &= test_expect(!second_liege, "a vassal cannot receive a second active liege");

    // RIVAL has no liege yet, so LIEGE may invite it while VASSAL is already bound. The record
    // must still be found as REJECTED afterwards, which shows that rejecting does not delete it.
    const player_contract_id b = id_of(server_propose_player_contract(LIEGE, LIEGE, RIVAL, terms, player_contract_id(0)));
    bool rejected = b != 0 && server_reject_player_contract(RIVAL, b);
    all &= test_expect(b != 0 && rejected && status_of(b) == CONTRACT_STATUS::REJECTED,
                       "the invited party can reject a pending contract and keep it as history");

    // The roles are reversed here: VASSAL offers to be the liege of its own liege. The proposal
    // may be made, but accepting it while contract a is active would close the loop LIEGE, VASSAL,
    // LIEGE. Contract c is then left alone until the clean-up.
    const player_contract_id c = id_of(server_propose_player_contract(VASSAL, VASSAL, LIEGE, terms, player_contract_id(0)));
    bool cycle_accepted = c != 0 && server_accept_player_contract(LIEGE, c);
    all &= test_expect(c != 0 && !cycle_accepted, "accepting a contract that would create a liege cycle is rejected");

    if (get_player_contract(a)) {
        all &= test_expect(server_break_player_contract(VASSAL, a), "either party can break an active contract");
        // A liege of 0 means that VASSAL has none, which is what lets the next proposal to it
        // succeed.
        all &= test_expect(status_of(a) == CONTRACT_STATUS::BROKEN && get_active_liege(VASSAL) == 0,
                           "broken contracts remain historical and stop affecting hierarchy");
    }

    const player_contract_id d = id_of(server_propose_player_contract(LIEGE, LIEGE, VASSAL, terms, player_contract_id(0)));
    bool d_accepted = d != 0 && server_accept_player_contract(VASSAL, d);
    all &= test_expect(d != 0 && d_accepted, "a new contract can become active after the old contract is broken");

    // Stays 0 when contract d was not made, and the acceptance below is then skipped.
    player_contract_id e(0);
    if (d != 0) {
        // VASSAL already has an active liege, yet this proposal is expected to pass because it
        // names d as the contract it replaces. VASSAL is the proposer this time, so LIEGE has to
        // accept.
        e = id_of(server_propose_player_contract(VASSAL, LIEGE, VASSAL, terms, d));
        const PlayerContract* renegotiation = get_player_contract(e);
        all &= test_expect(e != 0 && renegotiation && renegotiation->supersedes_contract_id == d,
                           "renegotiation creates a pending replacement linked to the active contract");
    }
    if (e != 0) {
        all &= test_expect(server_accept_player_contract(LIEGE, e), "the other party can accept a renegotiation");
        // One acceptance has to change both records, while VASSAL's liege is the same before and
        // after.
        all &= test_expect(status_of(d) == CONTRACT_STATUS::SUPERSEDED && status_of(e) == CONTRACT_STATUS::ACTIVE &&
                               get_active_liege(VASSAL) == LIEGE,
                           "accepted renegotiation supersedes old history and becomes active");
    }
    // A full run leaves five records: a broken, b rejected, c refused at acceptance, d superseded
    // and e active. Five is more than 3, so the check holds.
    all &= test_expect(count_contract_test_contracts(LIEGE, VASSAL, RIVAL) > 3,
                       "broken, pending, superseded, and active records remain in memory as history");

    // The test players were added last, so popping them in reverse moves no other record.
    remove_contract_test_contracts(LIEGE, VASSAL, RIVAL);
    (void)remove_last_player(RIVAL);
    (void)remove_last_player(VASSAL);
    (void)remove_last_player(LIEGE);
    // Restored only after the contracts and players are gone, so their removal also runs with
    // persistence off.
    player_contract_persistence_enabled = persistence;
    return all;
}

void register_player_contract_test() {
    // Being EXTERNAL, the case is not run by test_start_case, which logs a skip line and returns
    // false without calling run.
    test_register(TestCase{.name = "player_contracts",
                           .category = "Unit",
                           .description = "Feudal player contract lifecycle, hierarchy constraints, and visibility helpers.",
                           .kind = TEST_KIND::EXTERNAL,
                           .flags = 1,
                           .run = run_player_contract_test});
}
