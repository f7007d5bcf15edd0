/*
 * Checks how server settings are built from the command line and a ServerConfigEnvironment, and
 * which exact message a bad setting yields. A table of argument and environment pairs goes through
 * parse_server_config and is compared with an expected error or with success. Further tests look
 * at the resulting values: defaults, precedence between the two sources, the merging of seeds, and
 * help. The port text rules are also tested directly through parse_server_port.
 */
#include "game/server_config.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* name;
    std::vector<std::string_view> args;  // without the program name
    ServerConfigEnvironment env;
    const char* error;  // nullptr: ok
};

// The parser is given a list that starts with the program name, so a placeholder goes in front and
// the first real option sits at position 1. Just the views are copied; the text they point to must
// outlive the parse.
std::vector<std::string_view> with_program(const std::vector<std::string_view>& args) {
    std::vector<std::string_view> all{"server"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// Supplies the one setting that has no default. Without it a row about ports or node ids could
// also fail for the absent database URL.
constexpr ServerConfigEnvironment kUrl{.database_url = "dbname=x"};
constexpr const char* kPortError = "--port must be an integer from 1 through 65535.";
constexpr const char* kNodeIdError = "Node id is required and may only contain letters, digits, '_', '-', and '.'.";
constexpr const char* kAdvertiseError = "Node advertise endpoint is required when node discovery is configured.";

// These two sit on either side of the node id limit: 64 bytes pass, 65 are refused. The table
// holds views into them, so they have to live longer than the table does.
const std::string k64(64, 'a');
const std::string k65(65, 'a');

TEST(ServerConfig, CasesGiveTheirConfigOrExactMessage) {
    const Case cases[] = {
        {"nothing", {}, {}, "A database URL is required. Set BRIMLETS_DATABASE_URL or pass --database-url."},
        {"url from env", {}, kUrl, nullptr},
        {"port 0", {"--port", "0"}, kUrl, kPortError},
        {"port 65536", {"--port", "65536"}, kUrl, kPortError},
        {"port 80x", {"--port", "80x"}, kUrl, kPortError},
        {"port empty", {"--port", ""}, kUrl, kPortError},
        {"port negative", {"--port", "-80"}, kUrl, kPortError},
        {"env port abc beats --port", {"--port", "4000"}, {.port = "abc", .database_url = "x"},
         "BRIMLETS_SERVER_PORT must be an integer from 1 through 65535."},
        {"url last", {"--database-url"}, kUrl, "Missing value for --database-url."},
        {"url empty", {"--database-url", ""}, kUrl, "--database-url cannot be empty."},
        {"unknown", {"--verbose", "1"}, kUrl, "Unknown server option: --verbose."},
        {"advertise :9000", {"--node-id", "a", "--node-advertise", ":9000"}, kUrl,
         "--node-advertise must be host:port."},
        {"advertise host:", {"--node-advertise", "host:"}, kUrl, "--node-advertise must be host:port."},
        {"advertise host", {"--node-advertise", "host"}, kUrl, "--node-advertise must be host:port."},
        {"advertise bad port", {"--node-advertise", "h:0"}, kUrl,
         "--node-advertise must be an integer from 1 through 65535."},
        {"node id alone", {"--node-id", "alpha"}, kUrl, kAdvertiseError},
        {"seed alone", {"--node-seed", "a:1"}, kUrl, kNodeIdError},
        {"node id --help", {"--node-id", "--help"}, kUrl, kAdvertiseError},
        {"node id 65 bytes", {"--node-id", k65, "--node-advertise", "h:1"}, kUrl, kNodeIdError},
        {"node id space", {"--node-id", "a b", "--node-advertise", "h:1"}, kUrl, kNodeIdError},
        {"node id high byte", {"--node-id", "a\xc3\xa9", "--node-advertise", "h:1"}, kUrl, kNodeIdError},
        {"node id 64 bytes", {"--node-id", k64, "--node-advertise", "h:1"}, kUrl, nullptr},
        {"env seed bad", {}, {.database_url = "x", .node_seeds = "a:1,b"}, "BRIMLETS_NODE_SEEDS must be host:port."},
        {"env advertise bad", {}, {.database_url = "x", .node_advertise = "nope"},
         "BRIMLETS_NODE_ADVERTISE must be host:port."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerConfigResult r = parse_server_config(with_program(c.args), c.env);
        if (c.error) {
            EXPECT_FALSE(r.ok);
            // Compares the whole message, so the option or variable name at its start is checked
            // as well, for example --port against BRIMLETS_SERVER_PORT.
            EXPECT_EQ(r.error, c.error);
        } else {
            EXPECT_TRUE(r.ok) << r.error;
            EXPECT_EQ(r.error, "");
        }
        // This matters for the row "node id --help": there --help is consumed as the value of
        // --node-id and is a legal id, so the parse goes on and fails on the absent advertise
        // endpoint.
        EXPECT_FALSE(r.help);
    }
}

TEST(ServerConfig, DefaultsAndAcceptedPortForms) {
    ServerConfigResult r = parse_server_config(with_program({}), kUrl);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.config.port, 3791);
    EXPECT_EQ(r.config.database_url, "dbname=x");
    EXPECT_TRUE(r.config.node_id.empty());
    EXPECT_TRUE(r.config.node_advertise.host.empty());
    EXPECT_TRUE(r.config.node_seeds.empty());

    // Leading blanks, a plus sign, a blank after the plus and leading zeros are accepted and give
    // 80. The tolerance is one-sided: "80 " with a trailing blank is refused below.
    for (std::string_view text : {"80", " \t 80", "+80", "+ 80", "00080"}) {
        PortParse p = parse_server_port(text, "--port");
        EXPECT_TRUE(p.ok) << text;
        EXPECT_EQ(p.port, 80) << text;
    }
    EXPECT_TRUE(parse_server_port("65535", "x").ok);
    EXPECT_FALSE(parse_server_port("80 ", "x").ok);
    // The 23 digits exceed a 64-bit integer, so the conversion has to report failure and must not
    // wrap into the valid range.
    EXPECT_FALSE(parse_server_port("99999999999999999999999", "x").ok);
}

TEST(ServerConfig, HelpEndsParsingAtOnce) {
    // Help comes after a valid option, before an unknown one, and alone. The environment is empty,
    // which without help is an error for lack of a database URL, so help also skips the final
    // required checks.
    for (auto args : {std::vector<std::string_view>{"--port", "4000", "--help"},
                      std::vector<std::string_view>{"--help", "--bogus"}, std::vector<std::string_view>{"--help"}}) {
        ServerConfigResult r = parse_server_config(with_program(args), {});
        EXPECT_TRUE(r.ok);
        EXPECT_TRUE(r.help);
    }
}

TEST(ServerConfig, CommandLineOverridesAndSeedsCombineInOrder) {
    // The seed list has an empty piece in the middle and one at the end; both are dropped, leaving
    // c:3 and d:4.
    ServerConfigEnvironment env{.port = "5000", .database_url = "env-url", .node_id = "env",
                                .node_advertise = "e:1", .node_seeds = "c:3,,d:4,"};
    ServerConfigResult r = parse_server_config(
        with_program({"--port", "6000", "--database-url", "--not-an-option", "--node-id", "cli.node_1-x",
                      "--node-advertise", "a:b:80", "--node-seed", "a:1", "--node-seed", "b:2"}),
        env);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.config.port, 6000);
    // An option that needs a value takes the next argument as it is, even when it starts with two
    // dashes.
    EXPECT_EQ(r.config.database_url, "--not-an-option");
    EXPECT_EQ(r.config.node_id, "cli.node_1-x");
    // The endpoint is split at its last colon: "a:b:80" gives host "a:b" and port 80.
    EXPECT_EQ(r.config.node_advertise.host, "a:b");
    EXPECT_EQ(r.config.node_advertise.port, 80);
    std::vector<std::string> seeds;
    for (const auto& s : r.config.node_seeds) seeds.push_back(s.host + ":" + std::to_string(s.port));
    // Seeds are the exception to overriding: those from the environment come first and the command
    // line appends to them.
    EXPECT_EQ(seeds, (std::vector<std::string>{"c:3", "d:4", "a:1", "b:2"}));
}

TEST(ServerConfig, EmptyNodeIdOptionClearsTheEnvironmentValue) {
    // An empty value counts as given, so it replaces "abc". The parse then succeeds with no
    // advertise endpoint, since no node id is left that would require one.
    ServerConfigResult r = parse_server_config(with_program({"--node-id", ""}), {.database_url = "x", .node_id = "abc"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.config.node_id.empty());
}

}  // namespace
