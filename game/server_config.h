// The server's configuration: five environment variables and the command line, read once at
// start-up. Command-line values override environment values; node seeds from both sources
// are combined. There is no configuration file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/types.h"

struct Cluster_Endpoint {
    std::string host;  // empty: not set
    u16 port = 0;
};

struct ServerConfig {
    u16 port = 3791;
    std::string database_url;
    std::string node_id;
    Cluster_Endpoint node_advertise;
    std::vector<Cluster_Endpoint> node_seeds;
};

struct ServerConfigResult {
    bool ok = false;
    bool help = false;
    ServerConfig config;
    std::string error;
};

// The five environment texts; an unset variable and an empty one both count as absent.
struct ServerConfigEnvironment {
    std::string_view port;
    std::string_view database_url;
    std::string_view node_id;
    std::string_view node_advertise;
    std::string_view node_seeds;
};

struct PortParse {
    bool ok = false;
    u16 port = 0;
    std::string error;
};

struct EndpointParse {
    bool ok = false;
    Cluster_Endpoint endpoint;
    std::string error;
};

struct SeedListParse {
    bool ok = false;
    std::string error;
};

// Reads the process environment and the given arguments (element 0 is the program name).
ServerConfigResult load_server_config(int argc, const char* const* argv);
// Neither logs nor exits; the caller reports the error.
ServerConfigResult parse_server_config(const std::vector<std::string_view>& args,
                                       const ServerConfigEnvironment& env);
PortParse parse_server_port(std::string_view text, std::string_view name);
EndpointParse parse_cluster_endpoint(std::string_view text, std::string_view name);
SeedListParse parse_cluster_seed_list(std::string_view text, std::string_view name,
                                      std::vector<Cluster_Endpoint>& seeds);
bool node_id_is_valid(std::string_view text);
bool node_discovery_configured(const ServerConfig& config);
void print_server_usage();
