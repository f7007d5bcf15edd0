// The player contracts' rules without a database: the refusals and status steps of the four
// commands, the terms a proposal keeps, the texts it refuses, the cycle walk, and what the
// parties receive, over a real client host in process (its peers bound to players as a login
// binds them).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/format.h"
#include "game/contracts.h"
#include "game/player.h"
#include "game/rpc_table.h"
#include "game/server/init_streams.h"
#include "tests/support/in_process_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_world.h"

namespace {

using namespace std::chrono_literals;
using test_support::ClientPacket;
using test_support::InProcessServer;
using test_support::ProtocolClient;

// The ids are cast to u16 once here because rpc packets are matched by that width in is_event.
constexpr u16 UPSERT = u16(RPC_SERVER_ID::PLAYER_CONTRACT_UPSERT);
constexpr u16 SNAPSHOT = u16(RPC_SERVER_ID::PLAYER_CONTRACT_SNAPSHOT);

// The text is stored even when it is malformed UTF-8, so a test can hand a bad term to the propose
// command and watch that command refuse it.
PlayerContractTerm term(CONTRACT_TERM_KIND kind, std::string_view text, s64 value_a = 0) {
    PlayerContractTerm t;
    t.kind = kind;
    t.value_a = value_a;
    player_contract_set_term_text(t, text);
    return t;
}

// Only the player record is stored and no client is bound to it, so the commands find the player
// but there is no connection to send anything to.
void add_offline_player(u64 id) {
    Player record;
    record.id = id;
    record.username = "player" + std::to_string(id);
    (void)put_player(record);
}

// "id:STATUS" of every contract, in table order.
std::string statuses() {
    // Ids the server gave out and their statuses are compared as one string, so a contract that
    // should not be there fails a test just as a wrong status does. Two contracts read "1:ACTIVE
    // 2:PENDING".
    std::string out;
    for (const PlayerContract& contract : player_contracts_by_id.all())
        out += format("%%:%", out.empty() ? "" : " ", contract.id, enum_member_name(contract.status));
    return out;
}

// Reads the contract that starts at byte offset `at` of the body. An upsert holds its contract at
// 0, a snapshot holds its contracts after an 8-byte count.
PlayerContract contract_of(const ClientPacket& packet, size_t at = 0) {
    PlayerContract contract;
    // EXPECT and not ASSERT, because an ASSERT cannot return from a function that has a result.
    // The size is therefore tested again before the copy: a short body fails the test and yields a
    // default contract, and nothing is read past its end.
    EXPECT_GE(packet.body.size(), at + sizeof contract);
    if (packet.body.size() >= at + sizeof contract) std::memcpy(&contract, packet.body.data() + at, sizeof contract);
    return contract;
}

// "id:STATUS" of every PLAYER_CONTRACT_UPSERT among the packets, in arrival order.
std::string upserts(const std::vector<ClientPacket>& packets) {
    std::string out;
    for (const ClientPacket& packet : packets) {
        // Other events are passed over without a failure, so a test that must rule them out has to
        // check the number of packets itself.
        if (!packet.is_event(UPSERT)) continue;
        PlayerContract contract = contract_of(packet);
        out += format("%%:%", out.empty() ? "" : " ", contract.id, enum_member_name(contract.status));
    }
    return out;
}

// Runs the commands as direct calls, with players 1, 2 and 3 known and none of them connected. The
// world is global state, so it is reset on both sides of each test.
class Contracts : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::reset_test_world();
        for (u64 id : {1, 2, 3}) add_offline_player(id);
    }
    void TearDown() override { test_support::reset_test_world(); }
};

// One command of a case: P propose (actor, liege, vassal, supersedes), A accept, R reject,
// B break (actor, contract id).
struct Step {
    // The meaning of `a` follows the op: the liege for P, the contract id for A, R and B. `b` and
    // `supersedes` are read for P alone. Steps are written by position, so a refused acceptance
    // has to spell out both unused zeros to reach `ok`: {'A', 2, 1, 0, 0, false}.
    char op;
    u64 actor;
    u64 a;
    u64 b = 0;
    u64 supersedes = 0;
    bool ok = true;
};

// Reduces each command to whether it was carried out. A proposal gives back the contract it made,
// and here only its presence counts; the id shows up later in the statuses.
bool run(const Step& step) {
    switch (step.op) {
        case 'P': {
            std::vector<PlayerContractTerm> terms = {term(CONTRACT_TERM_KIND::TRIBUTE, "ten logs", 10)};
            return server_propose_player_contract(step.actor, step.a, step.b, terms, step.supersedes).has_value();
        }
        case 'A': return server_accept_player_contract(step.actor, step.a);
        case 'R': return server_reject_player_contract(step.actor, step.a);
        case 'B': return server_break_player_contract(step.actor, step.a);
    }
    // The failure is recorded explicitly, since the false returned below would otherwise satisfy a
    // step that expects a refusal.
    ADD_FAILURE() << "unknown step " << step.op;
    return false;
}

// Each case plays its steps in order on a fresh world, checks the result of each step, then
// compares the whole contract table. A refused step must therefore leave no trace in the ids or
// statuses either.
TEST_F(Contracts, EachCommandRefusesOrStepsAsTheRulesSay) {
    // Ids are given out from 1 to the proposals that are stored, in order.
    struct Case {
        const char* what;
        std::vector<Step> steps;
        const char* statuses;
    };
    // Take the vassal who already has a liege. Contract 1 binds 2 to 1. Player 3's offer to 2 is
    // refused, and so are a plain second offer from 2 and one that names the missing contract 7.
    // Naming contract 1 works and gets id 2, as the three refusals used up no id. Player 2
    // proposed it and cannot accept it; when 1 does, contract 1 becomes SUPERSEDED and 2 ACTIVE.
    const std::vector<Case> cases = {
        {"liege and vassal the same, a missing player, player 0, a third party",
         {{'P', 1, 1, 1, 0, false}, {'P', 1, 1, 9, 0, false}, {'P', 0, 1, 2, 0, false}, {'P', 1, 0, 2, 0, false},
          {'P', 3, 1, 2, 0, false}},
         ""},
        {"a second proposal of a pending pair is refused; the reversed pair is another pair",
         {{'P', 1, 1, 2}, {'P', 2, 1, 2, 0, false}, {'P', 1, 2, 1}},
         "1:PENDING 2:PENDING"},
        {"the reversed pair is refused at acceptance once it would close a loop",
         {{'P', 1, 1, 2}, {'A', 2, 1}, {'P', 2, 2, 1}, {'A', 1, 2, 0, 0, false}},
         "1:ACTIVE 2:PENDING"},
        {"the proposer cannot accept, a third party cannot either, the proposer may withdraw",
         {{'P', 1, 1, 2}, {'A', 1, 1, 0, 0, false}, {'A', 3, 1, 0, 0, false}, {'A', 0, 1, 0, 0, false},
          {'R', 3, 1, 0, 0, false}, {'R', 1, 1}, {'R', 2, 1, 0, 0, false}, {'A', 2, 1, 0, 0, false}},
         "1:REJECTED"},
        {"A over B and B over C: C over A is a loop",
         {{'P', 1, 1, 2}, {'A', 2, 1}, {'P', 2, 2, 3}, {'A', 3, 2}, {'P', 1, 3, 1}, {'A', 3, 3, 0, 0, false}},
         "1:ACTIVE 2:ACTIVE 3:PENDING"},
        {"a vassal with a liege: another liege is refused, a renegotiation supersedes on acceptance",
         {{'P', 1, 1, 2},
          {'A', 2, 1},
          {'P', 3, 3, 2, 0, false},
          {'P', 2, 1, 2, 0, false},
          {'P', 2, 1, 2, 7, false},
          {'P', 2, 1, 2, 1},
          {'A', 2, 2, 0, 0, false},
          {'A', 1, 2}},
         "1:SUPERSEDED 2:ACTIVE"},
        {"a renegotiation names an active contract of the same pair",
         {{'P', 1, 1, 2}, {'A', 2, 1}, {'P', 1, 1, 3}, {'P', 1, 1, 3, 1, false}, {'P', 2, 2, 1, 1, false}},
         "1:ACTIVE 2:PENDING"},
        {"break: only an active contract, by either party; then the vassal is free",
         {{'P', 1, 1, 2}, {'B', 1, 1, 0, 0, false}, {'A', 2, 1}, {'R', 1, 1, 0, 0, false}, {'B', 3, 1, 0, 0, false},
          {'B', 2, 1}, {'B', 1, 1, 0, 0, false}, {'P', 3, 3, 2}, {'A', 2, 2}},
         "1:BROKEN 2:ACTIVE"},
        {"a renegotiation whose contract was broken meanwhile stays pending until rejected",
         {{'P', 1, 1, 2}, {'A', 2, 1}, {'P', 1, 1, 2, 1}, {'B', 1, 1}, {'A', 2, 2, 0, 0, false}, {'R', 2, 2}},
         "1:BROKEN 2:REJECTED"},
        {"no contract of the id",
         {{'A', 1, 5, 0, 0, false}, {'R', 1, 5, 0, 0, false}, {'B', 1, 5, 0, 0, false}},
         ""},
    };
    // The fixture's SetUp runs once for the whole test, so each case resets the world and adds the
    // players again. Without that the ids would not restart from 1 and the expected strings would
    // not match.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::reset_test_world();
        for (u64 id : {1, 2, 3}) add_offline_player(id);
        // A wrong result does not stop the case: the remaining steps still run, and the step
        // number, counted from 0, tells which one went wrong.
        for (size_t i = 0; i < c.steps.size(); ++i) EXPECT_EQ(run(c.steps[i]), c.steps[i].ok) << "step " << i;
        EXPECT_EQ(statuses(), c.statuses);
    }
}

// Offers twenty terms, four more than a contract holds, with some of the first sixteen damaged in
// ways the server has to repair or keep. The proposal must succeed all the same.
TEST_F(Contracts, AProposalKeepsSixteenTermsWithTheirLengthsClampedAndNothingPastThem) {
    std::vector<PlayerContractTerm> terms;
    // value_a carries the index, which shows afterwards which terms were kept and in what order.
    for (s64 i = 0; i < 20; ++i) terms.push_back(term(CONTRACT_TERM_KIND(i % 8), "term", i));
    // One length is above the 256 bytes of text and one below zero; they must end up as 256 and 0.
    // The 'y' then lies past a length of 0, so it has to be cleared as well.
    terms[0].text_length = 300;
    std::memset(terms[0].text, 'x', sizeof terms[0].text);
    terms[1].text_length = -5;
    terms[1].text[0] = 'y';
    // Bytes past the length in use are not the term's.
    terms[2].text[10] = 0xFF;
    // The kind is not checked or replaced: 99 must come back unchanged.
    terms[3].kind = CONTRACT_TERM_KIND(99);

    std::optional<PlayerContract> made = server_propose_player_contract(1, 1, 2, terms, 0);
    ASSERT_TRUE(made);
    const PlayerContract* stored = get_player_contract(made->id);
    ASSERT_TRUE(stored);
    // The returned contract and the one in the table must agree in every byte, so a field that no
    // expectation below names is covered too.
    EXPECT_EQ(std::memcmp(stored, &*made, sizeof *stored), 0);
    EXPECT_EQ(stored->term_count, 16);
    EXPECT_EQ(stored->terms[0].text_length, 256);
    EXPECT_EQ(player_contract_term_text(&stored->terms[0]), std::string(256, 'x'));
    EXPECT_EQ(stored->terms[1].text_length, 0);
    EXPECT_EQ(stored->terms[1].text[0], 0);
    EXPECT_EQ(stored->terms[2].text[10], 0);
    EXPECT_EQ(stored->terms[3].kind, CONTRACT_TERM_KIND(99));
    // The sixteenth term has index 15, so the first sixteen were kept in their order and the last
    // four dropped.
    EXPECT_EQ(stored->terms[15].value_a, 15);
    EXPECT_EQ(player_contract_term_text(&stored->terms[15]), "term");
    EXPECT_EQ(player_contract_term_text(nullptr), "");
    // The record was built from zero: the proposer, the status and no supersession.
    EXPECT_EQ(stored->proposed_by, player_id(1));
    EXPECT_EQ(stored->status, CONTRACT_STATUS::PENDING);
    EXPECT_EQ(stored->supersedes_contract_id, player_contract_id(0));
}

// Each text goes in as the second of two terms, behind a good one, so the check has to look past
// the first term. One bad term refuses the whole proposal and leaves nothing in the table.
TEST_F(Contracts, ATermTextThatARowCannotHoldRefusesTheProposal) {
    struct Case {
        const char* what;
        std::string text;
        // -1 keeps the length that setting the text gave. Other values shorten it, which separates
        // the bytes in use from those stored behind them.
        s64 length;  // of the text in use
        bool accepted;
    };
    // Only the bytes in use are judged. "ab" and a three-byte sequence make five bytes, so a
    // length of 4 cuts the sequence and is refused, while a length of 2 leaves the two bad bytes
    // behind "ok" out of use and is accepted. The text with the NUL is built with its size of 7,
    // since a plain literal would end at "one".
    const std::vector<Case> cases = {
        {"plain and multi-byte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x90\x8E", -1, true},
        {"a broken sequence", "a\xC3\x28", -1, false},
        {"an overlong form", "\xC0\xAF", -1, false},
        {"a surrogate", "\xED\xA0\x80", -1, false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", -1, false},
        {"a NUL", std::string("one\0two", 7), -1, false},
        {"a sequence cut by the length in use", "ab\xE2\x82\xAC", 4, false},
        {"bad bytes past the length in use", "ok\xFF\xFE", 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::reset_test_world();
        for (u64 id : {1, 2}) add_offline_player(id);
        PlayerContractTerm bad = term(CONTRACT_TERM_KIND::NOTE, c.text);
        if (c.length >= 0) bad.text_length = c.length;
        std::vector<PlayerContractTerm> terms = {term(CONTRACT_TERM_KIND::NOTE, "fine"), bad};
        EXPECT_EQ(server_propose_player_contract(1, 1, 2, terms, 0).has_value(), c.accepted);
        EXPECT_EQ(player_contracts_by_id.size(), c.accepted ? 1u : 0u);
    }
    // A term dropped past the sixteenth is not looked at.
    test_support::reset_test_world();
    for (u64 id : {1, 2}) add_offline_player(id);
    // Sixteen good terms fill the contract, so the bad seventeenth is dropped before it can cause
    // a refusal.
    std::vector<PlayerContractTerm> terms(16, term(CONTRACT_TERM_KIND::NOTE, "fine"));
    terms.push_back(term(CONTRACT_TERM_KIND::NOTE, "\xFF"));
    EXPECT_TRUE(server_propose_player_contract(1, 1, 2, terms, 0));
}

TEST_F(Contracts, TheCycleWalkEndsOnAStoredLoop) {
    // Rows can hold what the commands never make: two contracts binding each other.
    for (u64 id : {1, 2}) {
        // Contract 1 binds player 2 to player 1 and contract 2 binds player 1 to player 2. They go
        // straight into the table because acceptance refuses the contract that would close the
        // loop.
        PlayerContract contract;
        contract.id = id;
        contract.liege_id = player_id(id);
        contract.vassal_id = player_id(3 - id);
        contract.status = CONTRACT_STATUS::ACTIVE;
        player_contracts_by_id.insert(contract);
    }
    // Going up from 1 leads to 2 and back to 1 without ever meeting 3. The walk must notice this
    // and answer true, as a walk that looks only for the vassal would not end.
    EXPECT_TRUE(player_contract_would_cycle(1, 3));
    EXPECT_TRUE(player_contract_would_cycle(3, 3));
    // Player 0 stands for nobody, so no loop can involve it on either side.
    EXPECT_FALSE(player_contract_would_cycle(0, 3));
    EXPECT_FALSE(player_contract_would_cycle(3, 0));
    EXPECT_FALSE(player_contract_would_cycle(3, 1));  // 3 has no liege

    // The lookups take one step only, so the loop does not trouble them: player 2 is both the
    // liege and the one vassal of player 1.
    EXPECT_EQ(get_active_liege(1), player_id(2));
    EXPECT_EQ(get_active_vassals(1), std::vector<player_id>{player_id(2)});
    EXPECT_EQ(get_active_liege(0), player_id(0));
    EXPECT_TRUE(get_active_vassals(0).empty());
    EXPECT_FALSE(player_contract_participates(0, get_player_contract(1)));
    EXPECT_FALSE(player_contract_participates(3, get_player_contract(1)));
    EXPECT_FALSE(player_contract_participates(1, nullptr));
    EXPECT_TRUE(player_contract_is_active(get_player_contract(2)));
    EXPECT_FALSE(player_contract_is_active(nullptr));
}

// ---------------------------------------------------------------------------------------------
// Over a client host

class ContractClients : public ::testing::Test {
protected:
    // Players 1 and 2 are logged in over real connections, while 3 has a record only and serves as
    // the offline party. A failed ASSERT here keeps the test body from running with null clients.
    void SetUp() override {
        test_support::reset_test_world();
        ASSERT_TRUE(server.ok());
        liege = server.logged_in_client(1);
        vassal = server.logged_in_client(2);
        ASSERT_TRUE(liege && vassal);
        add_offline_player(3);
    }
    void TearDown() override { test_support::reset_test_world(); }

    // Collects what arrives within a short window and takes it off the client. Each step has to
    // drain both clients, or its upserts would turn up in the check of the next step.
    static std::vector<ClientPacket> received(ProtocolClient& client) { return client.drain(60ms); }

    // Members are destroyed in reverse order: the clients go first, then the server, and the log
    // capture last.
    test_support::LogCapture log;
    InProcessServer server;
    std::unique_ptr<ProtocolClient> liege, vassal;
};

TEST_F(ContractClients, EveryChangeReachesBothPartiesUnderTheCallsIdAndARefusalOnlyItsWarning) {
    std::vector<PlayerContractTerm> terms = {term(CONTRACT_TERM_KIND::TRIBUTE, "ten logs", 10)};
    // The arguments are the liege, the vassal, the terms and the superseded contract. The acting
    // player is not among them: the server takes it from the connection, which is why the warnings
    // below name actor=1.
    ASSERT_TRUE(liege->rpc(u16(RPC_CLIENT_ID::PROPOSE_PLAYER_CONTRACT), 41, u64(1), u64(2), terms, u64(0)));
    std::vector<ClientPacket> to_liege = received(*liege);
    std::vector<ClientPacket> to_vassal = received(*vassal);
    EXPECT_EQ(upserts(to_liege), "1:PENDING");
    EXPECT_EQ(upserts(to_vassal), "1:PENDING");
    ASSERT_EQ(to_vassal.size(), 1u);
    // The vassal made no call, yet its packet carries the id 41 of the liege's call.
    EXPECT_EQ(to_vassal[0].call_id, 41u);
    // This is the size of the whole packet, so a change to the layout of PlayerContract shows up
    // here. The body is the stored record byte for byte, as the next check confirms.
    EXPECT_EQ(to_vassal[0].bytes.size(), 4675u);
    EXPECT_EQ(std::memcmp(&*get_player_contract(1), to_vassal[0].body.data(), sizeof(PlayerContract)), 0);

    ASSERT_TRUE(vassal->rpc(u16(RPC_CLIENT_ID::ACCEPT_PLAYER_CONTRACT), 42, u64(1)));
    EXPECT_EQ(upserts(received(*liege)), "1:ACTIVE");
    EXPECT_EQ(upserts(received(*vassal)), "1:ACTIVE");

    // The renegotiation: the superseded contract first, then the new one, to each party.
    ASSERT_TRUE(vassal->rpc(u16(RPC_CLIENT_ID::PROPOSE_PLAYER_CONTRACT), 43, u64(1), u64(2), terms, u64(1)));
    EXPECT_EQ(upserts(received(*liege)), "2:PENDING");
    EXPECT_EQ(upserts(received(*vassal)), "2:PENDING");
    ASSERT_TRUE(liege->rpc(u16(RPC_CLIENT_ID::ACCEPT_PLAYER_CONTRACT), 44, u64(2)));
    EXPECT_EQ(upserts(received(*liege)), "1:SUPERSEDED 2:ACTIVE");
    EXPECT_EQ(upserts(received(*vassal)), "1:SUPERSEDED 2:ACTIVE");

    // Refusals: the handler's warning with the values as received, nothing sent.
    log.clear();
    // Contract 2 is already active, so it can be neither accepted nor rejected; contract 9 does
    // not exist; and the proposal names player 1 on both sides. The rpc itself returns true even
    // for a refused call, so the refusal can be seen only in the silence and the warnings.
    ASSERT_TRUE(liege->rpc(u16(RPC_CLIENT_ID::ACCEPT_PLAYER_CONTRACT), 45, u64(2)));
    ASSERT_TRUE(liege->rpc(u16(RPC_CLIENT_ID::REJECT_PLAYER_CONTRACT), 46, u64(2)));
    ASSERT_TRUE(liege->rpc(u16(RPC_CLIENT_ID::BREAK_PLAYER_CONTRACT), 47, u64(9)));
    ASSERT_TRUE(liege->rpc(u16(RPC_CLIENT_ID::PROPOSE_PLAYER_CONTRACT), 48, u64(1), u64(1), terms, u64(5)));
    EXPECT_TRUE(received(*liege).empty());
    EXPECT_TRUE(received(*vassal).empty());
    // The list must match exactly, one warning for each call and in the order of the calls.
    EXPECT_EQ(log.warnings(), (std::vector<std::string>{
                                  "Rejected player contract accept actor=1 contract=2",
                                  "Rejected player contract rejection actor=1 contract=2",
                                  "Rejected player contract break actor=1 contract=9",
                                  "Rejected player contract proposal actor=1 liege=1 vassal=1 supersedes=5",
                              }));

    // An offline party is not told; the online one is.
    ASSERT_TRUE(liege->rpc(u16(RPC_CLIENT_ID::PROPOSE_PLAYER_CONTRACT), 49, u64(1), u64(3), terms, u64(0)));
    EXPECT_EQ(upserts(received(*liege)), "3:PENDING");
    ASSERT_TRUE(liege->rpc(u16(RPC_CLIENT_ID::BREAK_PLAYER_CONTRACT), 50, u64(2)));
    EXPECT_EQ(upserts(received(*liege)), "2:BROKEN");
    EXPECT_EQ(upserts(received(*vassal)), "2:BROKEN");
    EXPECT_EQ(statuses(), "1:SUPERSEDED 2:BROKEN 3:PENDING");
}

// The contracts of a snapshot, "id:STATUS" in order.
std::string snapshot_of(const ClientPacket& packet) {
    // The body is an s64 count followed by that many whole contracts. Its size must fit the count
    // exactly, so trailing bytes fail as well.
    std::string out;
    s64 count = test_support::read_le<s64>(packet.body, 0);
    EXPECT_EQ(packet.body.size(), 8 + size_t(count) * sizeof(PlayerContract));
    for (s64 i = 0; i < count; ++i) {
        PlayerContract contract = contract_of(packet, 8 + size_t(i) * sizeof(PlayerContract));
        out += format("%%:%", out.empty() ? "" : " ", contract.id, enum_member_name(contract.status));
    }
    return out;
}

// Builds a record for direct insertion, which allows ids, orders and statuses that the commands
// would not produce. The liege is entered as the proposer.
PlayerContract stored_contract(u64 id, u64 liege, u64 vassal, CONTRACT_STATUS status) {
    PlayerContract contract;
    contract.id = id;
    contract.liege_id = player_id(liege);
    contract.vassal_id = player_id(vassal);
    contract.proposed_by = player_id(liege);
    contract.status = status;
    return contract;
}

TEST_F(ContractClients, TheLoginSnapshotHoldsThePlayersContractsOfEveryStatusInTableOrder) {
    // With the loop below this gives 10 SUPERSEDED, 9 ACTIVE, 8 REJECTED, 7 BROKEN and 6 PENDING.
    // Player 1 is the liege of 9 and 7, player 2 of the others.
    const CONTRACT_STATUS all[] = {CONTRACT_STATUS::SUPERSEDED, CONTRACT_STATUS::ACTIVE, CONTRACT_STATUS::REJECTED,
                                   CONTRACT_STATUS::BROKEN, CONTRACT_STATUS::PENDING};
    // Ids 10 down to 6, the lieges 2 and 1 in turn, all over player 3.
    for (u64 i = 0; i < 5; ++i) player_contracts_by_id.insert(stored_contract(10 - i, 2 - i % 2, 3, all[i]));
    player_contracts_by_id.insert(stored_contract(20, 2, 3, CONTRACT_STATUS::ACTIVE));  // not the player's

    // The peer says where the snapshot goes and the id whose contracts it holds; the two need not
    // belong together. Below, player 3's contracts go out over the liege's connection.
    send_init_player_contracts(server.peers()[0], 1);
    std::vector<ClientPacket> got = received(*liege);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].is_event(SNAPSHOT));
    EXPECT_EQ(snapshot_of(got[0]), "9:ACTIVE 7:BROKEN");

    // The vassal's side, and a player without contracts gets the empty snapshot.
    send_init_player_contracts(server.peers()[0], 3);
    send_init_player_contracts(server.peers()[1], 4);
    // Neither a null peer nor player 0 sends anything, which is why each client receives exactly
    // one packet below.
    send_init_player_contracts(nullptr, 3);
    send_init_player_contracts(server.peers()[1], 0);
    got = received(*liege);
    ASSERT_EQ(got.size(), 1u);
    // Table order is the order of insertion and not of ids: 10 comes first and 20 last.
    EXPECT_EQ(snapshot_of(got[0]), "10:SUPERSEDED 9:ACTIVE 8:REJECTED 7:BROKEN 6:PENDING 20:ACTIVE");
    got = received(*vassal);
    ASSERT_EQ(got.size(), 1u);
    // Nothing but the packet's header and the 8-byte count of zero.
    EXPECT_EQ(got[0].bytes.size(), 19u);
    EXPECT_TRUE(log.warnings().empty());
}

TEST_F(ContractClients, ASnapshotPastOneEventsLimitKeepsTheLiveContractsAndTheNewestFinishedOnes) {
    // Finished contracts first, live ones among and after them.
    const s64 finished = PLAYER_CONTRACT_SNAPSHOT_LIMIT + 20;
    // Ids 1 to 5 are rejected, 6 is active, the rejections go on from 7, and the pending contract
    // gets the last id. That makes the limit plus 22 contracts, 22 too many for one snapshot.
    u64 id = 1;
    for (s64 i = 0; i < finished; ++i) {
        if (i == 5) player_contracts_by_id.insert(stored_contract(id++, 1, 2, CONTRACT_STATUS::ACTIVE));
        player_contracts_by_id.insert(stored_contract(id++, 1, 2, CONTRACT_STATUS::REJECTED));
    }
    player_contracts_by_id.insert(stored_contract(id++, 2, 1, CONTRACT_STATUS::PENDING));
    const u64 last = id - 1;

    send_init_player_contracts(server.peers()[0], 1);
    // Waits for the event itself instead of draining for 60ms, since a full snapshot is large and
    // may take longer. That nothing was skipped shows it was the first packet to arrive.
    std::optional<ClientPacket> snapshot = liege->wait_for_event(SNAPSHOT, 20s);
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(liege->skipped.empty());
    std::vector<ClientPacket> got = {*snapshot};
    s64 count = test_support::read_le<s64>(got[0].body, 0);
    ASSERT_EQ(count, PLAYER_CONTRACT_SNAPSHOT_LIMIT);
    std::vector<PlayerContract> sent;
    for (s64 i = 0; i < count; ++i) sent.push_back(contract_of(got[0], 8 + size_t(i) * sizeof(PlayerContract)));
    // The active one keeps its place ahead of the newest rejections, the pending one is last.
    EXPECT_EQ(sent[0].id, player_contract_id(6));
    EXPECT_EQ(sent[0].status, CONTRACT_STATUS::ACTIVE);
    // The two live contracts leave room for the limit minus 2 rejections. The oldest 22 are
    // dropped, ids 1 to 5 and 7 to 23, so the first one kept is 24: the last id is the limit plus
    // 22, less the limit, plus 2.
    EXPECT_EQ(sent[1].id, player_contract_id(last - PLAYER_CONTRACT_SNAPSHOT_LIMIT + 2));
    EXPECT_EQ(sent.back().id, player_contract_id(last));
    // Starts at 2 because the ids jump from 6 to 24 between the first two entries. From there on
    // they must run without a gap up to the pending contract.
    for (size_t i = 2; i < sent.size(); ++i) EXPECT_EQ(sent[i].id, player_contract_id(u64(sent[i - 1].id) + 1));
    EXPECT_EQ(log.warnings(), (std::vector<std::string>{format("Player contract snapshot cut player=1 contracts=% sent=%",
                                                               finished + 2, PLAYER_CONTRACT_SNAPSHOT_LIMIT)}));
}

}  // namespace
