// Opening a PostgreSQL connection: the one way every connection of the server is made (the main
// connection now, the chunk-generation workers' own connections later).
//
// A connection gets application_name brimlets-server and a 10 s connect timeout unless its
// connection string sets them. The attempt never blocks for longer than that timeout and gives
// up within a poll slice once the process is asked to stop (server_running cleared or
// server_stop_signal set), so a database endpoint that accepts and never answers cannot hold
// start-up or shut-down. Any thread may call it; it logs nothing.
//
// The connection string may carry a password, and libpq quotes parts of the string (a whole
// malformed URI, a bad percent escape) in its error texts: every error text that leaves here
// has been through db_redact_password.
#pragma once

#include <libpq-fe.h>

#include <string>
#include <string_view>

inline constexpr const char* DB_DEFAULT_APPLICATION_NAME = "brimlets-server";
inline constexpr int DB_DEFAULT_CONNECT_TIMEOUT_SECONDS = 10;
// How long one wait on the socket lasts before the stop request is tested again.
inline constexpr int DB_CONNECT_POLL_SLICE_MS = 100;

struct [[nodiscard]] DbOpenResult {
    // Owned by the caller (PQfinish); null on failure. Server notices are silenced on it.
    PGconn* connection = nullptr;
    // Why the attempt failed, the password replaced by ***; empty on success.
    std::string error;
};

DbOpenResult db_open_connection(const char* connection_string);

// `text` with every occurrence of the password of `connection_string` replaced by ***: the
// password as libpq reads it and as the string spells it (URI user info, URI query, keyword,
// quoted keyword), each also percent-decoded and percent-encoded; an unparseable string is read
// the same way by hand. Then whatever in `text` itself looks like URI user info
// (//user:...@) or a password= value is replaced as well.
std::string db_redact_password(std::string_view text, std::string_view connection_string);
