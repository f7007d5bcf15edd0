/*
 * Builds the server's settings from the environment texts and then from option and value pairs,
 * and checks the combined outcome last. Small parsers for ports, endpoints and seed lists serve
 * both sources and take the name of the setting, so an error tells the user which one to correct.
 * `load_server_config` is the only part that touches the process environment; the parsing itself
 * works on the views it is handed. The first error ends the parse.
 */
#include "game/server_config.h"

#include <cstdlib>

#include "definitions.h"

static std::string port_error(std::string_view name) {
    return format("% must be an integer from 1 through 65535.", name);
}

// Accepts leading blanks, a sign and blanks after the sign, then digits up to the very end: " +80"
// gives 80, while "80 " and "80a" are refused. A minus sign is refused whatever follows it.
PortParse parse_server_port(std::string_view text, std::string_view name) {
    PortParse result;
    size_t i = 0;
    auto skip_blanks = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    };
    skip_blanks();
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
        skip_blanks();
    }
    size_t digits_start = i;
    u64 value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        // Growth stops once the value passes 65535, so a long run of digits cannot overflow: it
        // reaches at most 65535 * 10 + 9 = 655359, which the range test refuses. The remaining
        // digits are still consumed, so the end-of-text test stays meaningful.
        if (value <= 65535) value = value * 10 + u64(text[i] - '0');
        ++i;
    }
    if (i == digits_start || i != text.size() || negative || value < 1 || value > 65535) {
        result.error = port_error(name);
        return result;
    }
    result.ok = true;
    result.port = u16(value);
    return result;
}

EndpointParse parse_cluster_endpoint(std::string_view text, std::string_view name) {
    EndpointParse result;
    // Splits at the last colon, so a host may contain colons itself: "::1:80" gives host "::1" and
    // port 80. The host is otherwise taken as written.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
        result.error = format("% must be host:port.", name);
        return result;
    }
    PortParse port = parse_server_port(text.substr(colon + 1), name);
    if (!port.ok) {
        result.error = port.error;
        return result;
    }
    result.ok = true;
    result.endpoint.host = std::string(text.substr(0, colon));
    result.endpoint.port = port.port;
    return result;
}

// Appends to `seeds` without clearing it. On an error the endpoints before the bad one have
// already been added.
SeedListParse parse_cluster_seed_list(std::string_view text, std::string_view name,
                                      std::vector<Cluster_Endpoint>& seeds) {
    SeedListParse result;
    while (true) {
        size_t comma = text.find(',');
        std::string_view piece = text.substr(0, comma);
        // Empty pieces are skipped, so "a:1,,b:2," yields two seeds and an empty text yields none.
        if (!piece.empty()) {
            EndpointParse endpoint = parse_cluster_endpoint(piece, name);
            if (!endpoint.ok) {
                result.error = endpoint.error;
                return result;
            }
            seeds.push_back(std::move(endpoint.endpoint));
        }
        // With no comma left, `substr` has already taken the whole rest as the last piece; leaving
        // here also keeps `comma + 1` from wrapping round to 0.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    result.ok = true;
    return result;
}

// Valid ids have 1 to 64 characters. The explicit ASCII ranges keep the answer independent of the
// locale.
bool node_id_is_valid(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// Any one of the three settings turns discovery on, and `parse_server_config` then insists on both
// a node id and an advertise endpoint.
bool node_discovery_configured(const ServerConfig& config) {
    return !config.node_id.empty() || !config.node_advertise.host.empty() || !config.node_seeds.empty();
}

// Starts from a fresh result, so a half-filled configuration is never returned with an error.
static ServerConfigResult failure(std::string error) {
    ServerConfigResult result;
    result.error = std::move(error);
    return result;
}

ServerConfigResult parse_server_config(const std::vector<std::string_view>& args,
                                       const ServerConfigEnvironment& env) {
    ServerConfigResult result;
    ServerConfig& config = result.config;
    config.database_url = std::string(env.database_url);
    config.node_id = std::string(env.node_id);

    // The environment is parsed before the arguments, so a malformed value here fails the whole
    // parse even when an option would have replaced it.
    if (!env.port.empty()) {
        PortParse port = parse_server_port(env.port, "BRIMLETS_SERVER_PORT");
        if (!port.ok) return failure(port.error);
        config.port = port.port;
    }
    if (!env.node_advertise.empty()) {
        EndpointParse endpoint = parse_cluster_endpoint(env.node_advertise, "BRIMLETS_NODE_ADVERTISE");
        if (!endpoint.ok) return failure(endpoint.error);
        config.node_advertise = std::move(endpoint.endpoint);
    }
    if (!env.node_seeds.empty()) {
        SeedListParse seeds = parse_cluster_seed_list(env.node_seeds, "BRIMLETS_NODE_SEEDS", config.node_seeds);
        if (!seeds.ok) return failure(seeds.error);
    }

    // Element 0 is skipped and each step consumes an option and its value. A repeated option
    // overwrites the earlier value, except `--node-seed`, which adds to the list.
    for (size_t i = 1; i < args.size(); i += 2) {
        std::string_view option = args[i];
        // Recognised only where an option is expected: in "--port --help" it is the port's value.
        // It returns before the database URL is required, so help works without one.
        if (option == "--help") {
            result.ok = true;
            result.help = true;
            return result;
        }
        bool known = option == "--port" || option == "--database-url" || option == "--node-id" ||
                     option == "--node-advertise" || option == "--node-seed";
        if (!known) return failure(format("Unknown server option: %.", option));
        if (i + 1 >= args.size()) return failure(format("Missing value for %.", option));
        std::string_view value = args[i + 1];

        if (option == "--port") {
            PortParse port = parse_server_port(value, option);
            if (!port.ok) return failure(port.error);
            config.port = port.port;
        } else if (option == "--database-url") {
            if (value.empty()) return failure("--database-url cannot be empty.");
            config.database_url = std::string(value);
        } else if (option == "--node-id") {
            config.node_id = std::string(value);
        } else if (option == "--node-advertise") {
            EndpointParse endpoint = parse_cluster_endpoint(value, option);
            if (!endpoint.ok) return failure(endpoint.error);
            config.node_advertise = std::move(endpoint.endpoint);
        } else {
            // Only `--node-seed` can reach this branch, because unknown options were refused
            // above. One endpoint is taken per option, with no comma splitting.
            EndpointParse endpoint = parse_cluster_endpoint(value, option);
            if (!endpoint.ok) return failure(endpoint.error);
            config.node_seeds.push_back(std::move(endpoint.endpoint));
        }
    }

    // Checked after both sources are merged, since either one may supply the URL.
    if (config.database_url.empty())
        return failure("A database URL is required. Set BRIMLETS_DATABASE_URL or pass --database-url.");
    if (node_discovery_configured(config)) {
        if (!node_id_is_valid(config.node_id))
            return failure("Node id is required and may only contain letters, digits, '_', '-', and '.'.");
        if (config.node_advertise.host.empty())
            return failure("Node advertise endpoint is required when node discovery is configured.");
    }
    result.ok = true;
    return result;
}

// A null from getenv must not reach the string_view constructor, which would read through it. The
// view refers to the environment's own storage; the parser copies what it keeps.
static std::string_view environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string_view(value) : std::string_view{};
}

ServerConfigResult load_server_config(int argc, const char* const* argv) {
    // Filled by position, and all five members have the same type, so a swapped pair would still
    // compile; keep the order of the struct.
    ServerConfigEnvironment env{
        environment("BRIMLETS_SERVER_PORT"),   environment("BRIMLETS_DATABASE_URL"),
        environment("BRIMLETS_NODE_ID"),       environment("BRIMLETS_NODE_ADVERTISE"),
        environment("BRIMLETS_NODE_SEEDS"),
    };
    std::vector<std::string_view> args(argv, argv + argc);
    return parse_server_config(args, env);
}

void print_server_usage() {
    log_info(
        "Usage: server [--port <1-65535>] [--database-url <libpq-url>] [--node-id <id>] "
        "[--node-advertise <host:port>] [--node-seed <host:port> ...]");
    log_info(
        "Environment: BRIMLETS_SERVER_PORT, BRIMLETS_DATABASE_URL, BRIMLETS_NODE_ID, BRIMLETS_NODE_ADVERTISE, "
        "BRIMLETS_NODE_SEEDS");
    log_info("Command-line values override environment values.");
}
