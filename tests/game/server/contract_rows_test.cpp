// The rows of the player contracts against the real test database: the upsert's statements and
// its replacement of the terms, the texts it cuts, its one transaction on a synchronous
// connection, its queueing in pipeline mode, and the start-up read of what the rows hold.
#include <gtest/gtest.h>

#include <cstring>

#include "game/server/contract_rows.h"
#include "tests/game/server/db_test_support.h"

namespace {

using db_test::DbFixture;

class ContractRows : public DbFixture {
public:
    void SetUp() override {
        DbFixture::SetUp();
        connect_and_migrate(state);
        for (u64 id : {2, 3}) {
            ASSERT_EQ(db.exec(format("INSERT INTO subscriptions VALUES (%, 's%', 'c', 'active')", id, id)), "");
            ASSERT_EQ(db.exec(format("INSERT INTO users (id, username, password, firstname, lastname, email, "
                                     "subscription_id) VALUES (%, 'user%', 'x', 'f', 'l', 'e', %)",
                                     id, id, id)),
                      "");
        }
    }

    static PlayerContract contract(u64 id, CONTRACT_STATUS status, std::vector<std::string> texts) {
        PlayerContract c;
        c.id = id;
        c.liege_id = player_id(2);
        c.vassal_id = player_id(3);
        c.proposed_by = player_id(3);
        c.status = status;
        c.term_count = s64(texts.size());
        for (size_t i = 0; i < texts.size(); ++i) {
            c.terms[i].kind = CONTRACT_TERM_KIND(i + 1);
            c.terms[i].value_a = s64(10 * i);
            c.terms[i].value_b = -s64(i);
            player_contract_set_term_text(c.terms[i], texts[i]);
        }
        return c;
    }
    std::string contract_rows() const {
        return value(
            "SELECT string_agg(concat_ws(' ', id, liege_id, vassal_id, proposed_by, status, supersedes_contract_id), "
            "';' ORDER BY id) FROM player_contracts");
    }
    std::string term_rows() const {
        return value(
            "SELECT string_agg(concat_ws(' ', contract_id, term_index, kind, value_a, value_b, length(text), "
            "left(text, 8)), ';' ORDER BY contract_id, term_index) FROM player_contract_terms");
    }
};

TEST_F(ContractRows, AnUpsertReplacesTheTermsAndStoresTheirTextsCutToTheirLengths) {
    PlayerContract c = contract(5, CONTRACT_STATUS::PENDING, {"first", "second", "third"});
    c.supersedes_contract_id = 4;
    ASSERT_TRUE(db_upsert_player_contract(state, &c).ok);
    EXPECT_EQ(contract_rows(), "5 2 3 3 1 4");
    EXPECT_EQ(term_rows(), "5 0 1 0 0 5 first;5 1 2 10 -1 6 second;5 2 3 20 -2 5 third");
    EXPECT_TRUE(log.has("upsert.player_contracts sql=\"INSERT INTO player_contracts(id, liege_id, vassal_id, "
                        "proposed_by, status, supersedes_contract_id) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT "
                        "(id) DO UPDATE SET liege_id = EXCLUDED.liege_id, vassal_id = EXCLUDED.vassal_id, "
                        "proposed_by = EXCLUDED.proposed_by, status = EXCLUDED.status, supersedes_contract_id = "
                        "EXCLUDED.supersedes_contract_id, updated = now()\" params=id=5 liege=2 vassal=3 "
                        "status=PENDING"))
        << log.dump();
    EXPECT_TRUE(log.find_starting("upsert.player_contracts ok ").ends_with("ms id=5 terms=3")) << log.dump();

    // The same contract with one term: one row left; the lengths clamp, a NUL ends the text.
    c = contract(5, CONTRACT_STATUS::ACTIVE, {"only"});
    ASSERT_TRUE(db_upsert_player_contract(state, &c).ok);
    EXPECT_EQ(term_rows(), "5 0 1 0 0 4 only");
    EXPECT_EQ(value("SELECT status FROM player_contracts WHERE id = 5"), "2");

    c = contract(6, CONTRACT_STATUS::PENDING, {"", "", std::string("ab\0cd", 5)});
    std::memset(c.terms[0].text, 'x', sizeof c.terms[0].text);
    c.terms[0].text_length = 300;
    c.terms[1].text[0] = 'y';
    c.terms[1].text_length = -5;
    ASSERT_TRUE(db_upsert_player_contract(state, &c).ok);
    EXPECT_EQ(value("SELECT string_agg(length(text)::text, ' ' ORDER BY term_index) FROM player_contract_terms "
                    "WHERE contract_id = 6"),
              "256 0 2");

    // A count past the record's sixteen terms writes sixteen; a negative one none.
    c = contract(7, CONTRACT_STATUS::PENDING, {});
    c.term_count = 20;
    ASSERT_TRUE(db_upsert_player_contract(state, &c).ok);
    EXPECT_EQ(value("SELECT count(*) FROM player_contract_terms WHERE contract_id = 7"), "16");
    c.term_count = -1;
    ASSERT_TRUE(db_upsert_player_contract(state, &c).ok);
    EXPECT_EQ(value("SELECT count(*) FROM player_contract_terms WHERE contract_id = 7"), "0");

    DbResult none = db_upsert_player_contract(state, nullptr);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.error, "upsert.player_contracts null contract");
}

TEST_F(ContractRows, ASynchronousUpsertThatFailsLeavesTheRowsAsTheyWere) {
    PlayerContract c = contract(5, CONTRACT_STATUS::PENDING, {"keep", "these"});
    ASSERT_TRUE(db_upsert_player_contract(state, &c).ok);
    ASSERT_EQ(db.exec("ALTER TABLE player_contract_terms ADD CONSTRAINT no_poison CHECK (text <> 'poison')"), "");

    // The row's update and the delete of the old terms ran before the failing insert.
    PlayerContract changed = contract(5, CONTRACT_STATUS::ACTIVE, {"new", "poison"});
    DbResult failed = db_upsert_player_contract(state, &changed);
    EXPECT_FALSE(failed.ok);
    EXPECT_TRUE(failed.error.starts_with("insert.player_contract_terms failed: ERROR:  new row for relation "
                                         "\"player_contract_terms\" violates check constraint \"no_poison\""))
        << failed.error;
    EXPECT_EQ(contract_rows(), "5 2 3 3 1 0");
    EXPECT_EQ(term_rows(), "5 0 1 0 0 4 keep;5 1 2 10 -1 5 these");

    // The connection is usable again at once.
    ASSERT_TRUE(db_upsert_player_contract(state, &c).ok);
    ASSERT_EQ(db.exec("ALTER TABLE player_contracts ADD CONSTRAINT no_active CHECK (status <> 2)"), "");
    failed = db_upsert_player_contract(state, &changed);
    EXPECT_TRUE(failed.error.starts_with("upsert.player_contracts failed: ERROR:  new row for relation "
                                         "\"player_contracts\" violates check constraint \"no_active\""))
        << failed.error;
    EXPECT_EQ(term_rows(), "5 0 1 0 0 4 keep;5 1 2 10 -1 5 these");
}

TEST_F(ContractRows, PipelinedTheUpsertIsQueuedIntoTheFrameBatchAtOnce) {
    ASSERT_TRUE(db_async_start(state));
    PlayerContract c = contract(5, CONTRACT_STATUS::PENDING, {"one", "two"});
    ASSERT_TRUE(db_upsert_player_contract(state, &c).ok);
    // The contract row, the delete and two inserts wait for the frame's sync.
    EXPECT_GE(state.unsynced_count, 4);
    EXPECT_EQ(value("SELECT count(*) FROM player_contracts"), "0");
    ASSERT_TRUE(run_frames_until_settled());
    EXPECT_EQ(term_rows(), "5 0 1 0 0 3 one;5 1 2 10 -1 3 two");
}

TEST_F(ContractRows, TheReadKeepsWhatTheRowsHoldAndSkipsTermsOutsideTheRecord) {
    ASSERT_EQ(db.exec("INSERT INTO player_contracts (id, liege_id, vassal_id, proposed_by, status, "
                      "supersedes_contract_id) VALUES (9, 3, 2, 2, 42, 0), (4, 2, 3, 3, 2, 0), (6, 2, 3, 2, 6, 4);"
                      "INSERT INTO player_contract_terms (contract_id, term_index, kind, value_a, value_b, text) VALUES "
                      "(4, 0, 1, 5, 6, 'tribute'), (4, 2, 99, -1, 0, 'later'), (4, 16, 1, 0, 0, 'past'), "
                      "(4, -1, 1, 0, 0, 'before'), (9, 0, 6, 0, 0, repeat('z', 300))"),
              "");
    DbPlayerContracts read = db_read_player_contracts(state);
    ASSERT_TRUE(read.ok) << read.error;
    ASSERT_EQ(read.contracts.size(), 3u);
    EXPECT_EQ(read.contracts[0].id, player_contract_id(4));
    EXPECT_EQ(read.contracts[1].id, player_contract_id(6));
    EXPECT_EQ(read.contracts[2].id, player_contract_id(9));

    const PlayerContract& four = read.contracts[0];
    EXPECT_EQ(four.status, CONTRACT_STATUS::ACTIVE);
    EXPECT_EQ(four.term_count, 3);
    EXPECT_EQ(four.terms[0].kind, CONTRACT_TERM_KIND::TRIBUTE);
    EXPECT_EQ(four.terms[0].value_a, 5);
    EXPECT_EQ(four.terms[0].value_b, 6);
    EXPECT_EQ(player_contract_term_text(&four.terms[0]), "tribute");
    // The gap is a zero term.
    PlayerContractTerm zero;
    EXPECT_EQ(std::memcmp(&four.terms[1], &zero, sizeof zero), 0);
    EXPECT_EQ(four.terms[2].kind, CONTRACT_TERM_KIND(99));
    EXPECT_EQ(four.terms[2].value_a, -1);
    EXPECT_EQ(player_contract_term_text(&four.terms[2]), "later");
    for (s64 i = 3; i < PLAYER_CONTRACT_MAX_TERMS; ++i) EXPECT_EQ(std::memcmp(&four.terms[i], &zero, sizeof zero), 0);

    EXPECT_EQ(read.contracts[1].status, CONTRACT_STATUS::SUPERSEDED);
    EXPECT_EQ(read.contracts[1].supersedes_contract_id, player_contract_id(4));
    EXPECT_EQ(read.contracts[1].term_count, 0);
    const PlayerContract& nine = read.contracts[2];
    EXPECT_EQ(nine.status, CONTRACT_STATUS(42));
    EXPECT_EQ(nine.liege_id, player_id(3));
    EXPECT_EQ(nine.terms[0].text_length, 256);
    EXPECT_TRUE(log.find_starting("read.player_contracts ok rows=3 ").ends_with("ms terms=5")) << log.dump();

    ASSERT_EQ(db.exec("DROP TABLE player_contract_terms"), "");
    read = db_read_player_contracts(state);
    EXPECT_FALSE(read.ok);
    EXPECT_TRUE(read.contracts.empty());
    EXPECT_TRUE(read.error.starts_with("read.player_contract_terms failed: ERROR:  relation \"player_contract_terms\""))
        << read.error;
}

}  // namespace
