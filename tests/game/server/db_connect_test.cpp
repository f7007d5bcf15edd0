// Opening a connection: the password never survives into an error text, and the defaults
// (application_name, connect timeout) give way to what the connection string sets.
#include <gtest/gtest.h>

#include <string>

#include "game/server/database_connect.h"
#include "tests/game/server/db_test_support.h"

namespace {

using db_test::DbFixture;

struct RedactionCase {
    const char* name;
    const char* connection_string;
    const char* text;
    const char* expected;
};

TEST(DbRedactPassword, ReplacesEverySpellingOfThePassword) {
    const RedactionCase cases[] = {
        {"uri with a bad host bracket", "postgresql://u:S3cretPW@[::1/db",
         "end of string reached when looking for matching \"]\" in IPv6 host address in URI: "
         "\"postgresql://u:S3cretPW@[::1/db\"\n",
         "end of string reached when looking for matching \"]\" in IPv6 host address in URI: "
         "\"postgresql://u:***@[::1/db\"\n"},
        {"uri with a bad percent escape", "postgresql://u:S3c%ZZretPW@localhost/db",
         "invalid percent-encoded token: \"S3c%ZZretPW\"\n", "invalid percent-encoded token: \"***\"\n"},
        {"bad escape in the uri query", "postgres://localhost/db?password=qu%ZZery&sslmode=disable",
         "invalid percent-encoded token: \"qu%ZZery\"\n", "invalid percent-encoded token: \"***\"\n"},
        {"decoded and encoded forms", "postgresql://u:p%40ss%2Fw@h/db", "p@ss/w p%40ss%2Fw p%40ss%2fw",
         "*** *** ***"},
        {"raw @ in a uri password", "postgresql://u:pass@word@hostname/db",
         "could not translate host name \"word@hostname\" to address: \"postgresql://u:pass@word@hostname/db\"",
         "could not translate host name \"***@hostname\" to address: \"postgresql://u:***@hostname/db\""},
        {"keyword", "host=h user=u password=hunter2 dbname=x", "auth failed: \"hunter2\" for \"u\"",
         "auth failed: \"***\" for \"u\""},
        {"quoted keyword", "host=h password='p w\\'x' dbname=x", "a p w'x b p w\\'x c", "a *** b *** c"},
        {"unterminated quoted keyword", "host=h password='open ended", "saw open ended", "saw ***"},
        {"password equal to the user name", "postgresql://admin:admin@[::1/db",
         "in URI: \"postgresql://admin:admin@[::1/db\"", "in URI: \"postgresql://***:***@[::1/db\""},
        {"password shapes in the text itself", "", "bad \"postgres://u:zz@h\" and password=abc there",
         "bad \"postgres://u:***@h\" and password=*** there"},
        {"no password", "host=/tmp/x user=postgres dbname=x",
         "connection to server on socket \"/tmp/x/.s.PGSQL.5432\" failed: No such file or directory\n",
         "connection to server on socket \"/tmp/x/.s.PGSQL.5432\" failed: No such file or directory\n"},
        {"no password in a uri", "postgresql://postgres@h:5432/db", "could not translate host name \"h\"",
         "could not translate host name \"h\""},
    };
    for (const RedactionCase& c : cases)
        EXPECT_EQ(db_redact_password(c.text, c.connection_string), c.expected) << c.name;
}

TEST(DbOpenConnection, ErrorsOfUnparseableAndUnreachableStringsCarryNoPassword) {
    const char* strings[] = {
        "postgresql://brim:Zq7SecretPw9@[::1/db",
        "postgresql://brim:Zq7Sec%ZZretPw9@localhost/db",
        "postgres://brim@localhost/db?password=Zq7Sec%ZZretPw9",
        "host=/nonexistent-brimlets-dir user=brim password='Zq7Sec retPw9' dbname=x",
        "host=/nonexistent-brimlets-dir user=brim password='Zq7SecretPw9",
    };
    for (const char* s : strings) {
        DbOpenResult opened = db_open_connection(s);
        EXPECT_EQ(opened.connection, nullptr) << s;
        EXPECT_FALSE(opened.error.empty()) << s;
        EXPECT_EQ(opened.error.find("Zq7Sec"), std::string::npos) << opened.error;
        EXPECT_EQ(opened.error.find("retPw9"), std::string::npos) << opened.error;
    }
}

class DbConnectDefaults : public DbFixture {
public:
    std::string application_name(const std::string& connection_string) {
        DbOpenResult opened = db_open_connection(connection_string.c_str());
        if (!opened.connection) return "failed: " + opened.error;
        PGresult* result = PQexec(opened.connection, "SELECT current_setting('application_name')");
        std::string name = PQresultStatus(result) == PGRES_TUPLES_OK ? PQgetvalue(result, 0, 0) : "query failed";
        PQclear(result);
        PQfinish(opened.connection);
        return name;
    }
};

TEST_F(DbConnectDefaults, ApplicationNameIsTheServersUnlessTheStringSetsOne) {
    EXPECT_EQ(application_name(db.url()), "brimlets-server");
    EXPECT_EQ(application_name(db.url() + " application_name=ops-tool"), "ops-tool");
    EXPECT_EQ(application_name("application_name=ops-tool " + db.url()), "ops-tool");

    // The main record's connection, through the start-up path.
    connect(state);
    PGresult* result = PQexec(state.connection, "SELECT current_setting('application_name')");
    ASSERT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << PQerrorMessage(state.connection);
    EXPECT_STREQ(PQgetvalue(result, 0, 0), "brimlets-server");
    PQclear(result);
}

TEST_F(DbConnectDefaults, AnInvalidConnectTimeoutIsRefused) {
    DbOpenResult opened = db_open_connection((db.url() + " connect_timeout=soon").c_str());
    EXPECT_EQ(opened.connection, nullptr);
    EXPECT_NE(opened.error.find("connect_timeout"), std::string::npos) << opened.error;
}

}  // namespace
