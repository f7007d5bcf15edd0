// The contract commands on a real database: a write that fails puts back every status the
// command changed and tells nobody, on a synchronous connection; pipelined, a contract row that
// fails rolls back its frame batch, and the batch's other writes still land.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "engine/format.h"
#include "game/contracts.h"
#include "game/player.h"
#include "game/rpc_table.h"
#include "game/server/database.h"
#include "game/server/database_pipeline.h"
#include "game/server/migrations.h"
#include "tests/support/in_process_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_database.h"
#include "tests/support/test_world.h"

namespace {

using namespace std::chrono_literals;
using test_support::ClientPacket;
using test_support::InProcessServer;
using test_support::ProtocolClient;

std::string statuses() {
    std::string out;
    for (const PlayerContract& contract : player_contracts_by_id.all())
        out += format("%%:%", out.empty() ? "" : " ", contract.id, enum_member_name(contract.status));
    return out;
}

std::vector<PlayerContractTerm> one_term(std::string_view text) {
    PlayerContractTerm term;
    term.kind = CONTRACT_TERM_KIND::OBLIGATION;
    player_contract_set_term_text(term, text);
    return {term};
}

class ContractPersistence : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::reset_test_world();
        ASSERT_TRUE(db.ok()) << db.error();
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(db_connect(main_db, db.url().c_str()).ok);
        DbResult migrated = run_migrations(main_db);
        ASSERT_TRUE(migrated.ok) << migrated.error;
        for (u64 id : {2, 3}) {
            ASSERT_EQ(db.exec(format("INSERT INTO subscriptions VALUES (%, 's%', 'c', 'active')", id, id)), "");
            ASSERT_EQ(db.exec(format("INSERT INTO users (id, username, password, firstname, lastname, email, "
                                     "subscription_id) VALUES (%, 'user%', 'x', 'f', 'l', 'e', %)",
                                     id, id, id)),
                      "");
        }
        liege = server.logged_in_client(1);
        vassal = server.logged_in_client(2);
        ASSERT_TRUE(liege && vassal);
        Player third;
        third.id = 3;
        third.username = "user3";
        (void)put_player(third);
    }
    void TearDown() override {
        db_disconnect(main_db);
        test_support::reset_test_world();
    }

    std::string rows() const {
        return db.query_value(
            "SELECT string_agg(concat_ws(':', id, status), ' ' ORDER BY id) FROM player_contracts");
    }
    std::string term_texts() const {
        return db.query_value(
            "SELECT string_agg(concat_ws(':', contract_id, text), ' ' ORDER BY contract_id, term_index) "
            "FROM player_contract_terms");
    }
    static size_t upserts(ProtocolClient& client) {
        size_t n = 0;
        for (const ClientPacket& packet : client.drain(60ms))
            n += packet.is_event(u16(RPC_SERVER_ID::PLAYER_CONTRACT_UPSERT));
        return n;
    }

    test_support::LogCapture log;
    test_support::TestDatabase db;
    InProcessServer server;
    std::unique_ptr<ProtocolClient> liege, vassal;
};

TEST_F(ContractPersistence, AFailedWritePutsBackEveryStatusTheCommandChangedAndSendsNothing) {
    ASSERT_TRUE(server_propose_player_contract(1, 1, 2, one_term("serve"), 0));
    ASSERT_TRUE(server_accept_player_contract(2, 1));
    ASSERT_TRUE(server_propose_player_contract(2, 1, 2, one_term("serve better"), 1));
    EXPECT_EQ(rows(), "1:2 2:1");
    EXPECT_EQ(upserts(*liege), 3u);
    EXPECT_EQ(upserts(*vassal), 3u);

    // Accepting the renegotiation: the superseded contract's write succeeds, the new one's fails.
    ASSERT_EQ(db.exec("ALTER TABLE player_contracts ADD CONSTRAINT second_never_active CHECK (NOT (id = 2 AND "
                      "status = 2))"),
              "");
    log.clear();
    EXPECT_FALSE(server_accept_player_contract(1, 2));
    EXPECT_EQ(statuses(), "1:ACTIVE 2:PENDING");
    EXPECT_EQ(rows(), "1:2 2:1");  // the superseded contract written back as active
    EXPECT_EQ(log.count_starting("Player contract persistence failed id=2: upsert.player_contracts failed: "), 1)
        << log.dump();
    EXPECT_EQ(log.count_starting("upsert.player_contracts ok "), 2);

    // A break whose write fails: still active, in memory and in the row.
    ASSERT_EQ(db.exec("ALTER TABLE player_contracts ADD CONSTRAINT never_broken CHECK (status <> 4)"), "");
    EXPECT_FALSE(server_break_player_contract(2, 1));
    EXPECT_EQ(statuses(), "1:ACTIVE 2:PENDING");

    // A rejection whose term insert fails after the row's update: the whole write is undone, so
    // the row keeps its status and its terms.
    ASSERT_EQ(db.exec("ALTER TABLE player_contract_terms ADD CONSTRAINT no_better CHECK (text <> 'serve better') "
                      "NOT VALID"),
              "");
    EXPECT_FALSE(server_reject_player_contract(1, 2));
    EXPECT_EQ(statuses(), "1:ACTIVE 2:PENDING");
    EXPECT_EQ(rows(), "1:2 2:1");
    EXPECT_EQ(term_texts(), "1:serve 2:serve better");

    // A proposal whose write fails is gone again, and its id is not given out again.
    ASSERT_EQ(db.exec("ALTER TABLE player_contracts ADD CONSTRAINT not_three CHECK (vassal_id <> 3)"), "");
    EXPECT_FALSE(server_propose_player_contract(1, 1, 3, one_term("guard"), 0));
    EXPECT_EQ(statuses(), "1:ACTIVE 2:PENDING");
    ASSERT_EQ(db.exec("ALTER TABLE player_contracts DROP CONSTRAINT not_three"), "");
    std::optional<PlayerContract> next = server_propose_player_contract(1, 1, 3, one_term("guard"), 0);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->id, player_contract_id(4));

    // Nobody heard of the refused commands; the liege heard of the last proposal.
    EXPECT_EQ(upserts(*liege), 1u);
    EXPECT_EQ(upserts(*vassal), 0u);
    EXPECT_EQ(rows(), "1:2 2:1 4:1");
}

TEST_F(ContractPersistence, PipelinedAFailingContractRowRollsBackItsBatchAndTheBatchsOtherWritesLand) {
    ASSERT_TRUE(db_async_start(main_db));
    ASSERT_EQ(db.exec("ALTER TABLE player_contracts ADD CONSTRAINT not_three CHECK (vassal_id <> 3)"), "");
    // One frame: two proposals; the second's row cannot be stored, which only the batch learns.
    ASSERT_TRUE(server_propose_player_contract(1, 1, 2, one_term("serve"), 0));
    ASSERT_TRUE(server_propose_player_contract(1, 1, 3, one_term("guard"), 0));

    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until && db_pending_count(main_db) + main_db.unsynced_count > 0) {
        ASSERT_TRUE(db_async_sync_frame(main_db));
        auto frame_end = std::chrono::steady_clock::now() + 200ms;
        while (std::chrono::steady_clock::now() < frame_end && db_pending_count(main_db) > 0) {
            db_async_pump(main_db);
            (void)db_wait_socket(main_db.connection, false, std::chrono::steady_clock::now() + 20ms);
        }
    }
    EXPECT_EQ(db_pending_count(main_db), 0);
    EXPECT_GE(log.count_starting("db pipeline batch rolled back"), 1) << log.dump();
    EXPECT_EQ(log.count_starting("db pipeline dropped upsert.player_contracts id=2 "), 1) << log.dump();
    EXPECT_EQ(rows(), "1:1");
    EXPECT_EQ(term_texts(), "1:serve");
}

}  // namespace
