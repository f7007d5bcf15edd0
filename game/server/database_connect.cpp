// Opening a connection with a bounded, interruptible wait, and the password redaction of its
// error texts.
#include "game/server/database_connect.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <vector>

#include "definitions.h"
#include "engine/format.h"
#include "engine/frame_clock.h"
#include "game/server/database.h"
#include "game/server/database_pipeline.h"

using SteadyClock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Redaction

static constexpr std::string_view REDACTED = "***";

static int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Valid escapes decoded, anything else kept as it is: a bad escape is what makes libpq quote
// the raw token, so the raw spelling must survive.
static std::string percent_decoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_digit_value(text[i + 1]);
            int low = hex_digit_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += char(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

static std::string percent_encoded(std::string_view text, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (char c : text) {
        u8 byte = u8(c);
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    return out;
}

static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A keyword value as it is spelled and as libpq reads it (backslash escapes removed).
struct ValueSpan {
    size_t begin = 0;
    size_t end = 0;  // one past the value, the closing quote excluded
    std::string unescaped;
};

// The value that starts at `at`: single-quoted up to the closing quote (or the end), else up to
// a space or one of `stops`.
static ValueSpan read_value(std::string_view text, size_t at, std::string_view stops) {
    ValueSpan span;
    bool quoted = at < text.size() && text[at] == '\'';
    size_t i = quoted ? at + 1 : at;
    span.begin = i;
    while (i < text.size()) {
        char c = text[i];
        if (quoted ? c == '\'' : (is_space(c) || stops.find(c) != std::string_view::npos)) break;
        if (c == '\\' && i + 1 < text.size()) {
            span.unescaped += text[i + 1];
            i += 2;
            continue;
        }
        span.unescaped += c;
        ++i;
    }
    span.end = i;
    return span;
}

// Positions just after every "password" (sslpassword included) followed by optional spaces and
// '=', each paired with the position of its value.
static std::vector<size_t> password_value_starts(std::string_view text) {
    std::vector<size_t> starts;
    static constexpr std::string_view KEY = "password";
    for (size_t at = text.find(KEY); at != std::string_view::npos; at = text.find(KEY, at + 1)) {
        size_t i = at + KEY.size();
        while (i < text.size() && is_space(text[i])) ++i;
        if (i >= text.size() || text[i] != '=') continue;
        ++i;
        while (i < text.size() && is_space(text[i])) ++i;
        starts.push_back(i);
    }
    return starts;
}

// The password of every URI user info in `text` ("scheme://user:password@"): once as libpq
// delimits it (the first '@' before any '/') and once up to the last '@', for a password that
// holds a raw '@'.
static void add_uri_passwords(std::string_view text, std::vector<std::string>& out) {
    for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 1)) {
        std::string_view rest = text.substr(at + 3);
        size_t first = rest.find_first_of("@/");
        size_t last = rest.rfind('@');
        for (size_t end : {first, last}) {
            if (end == std::string_view::npos || rest[end] != '@') continue;
            std::string_view user_info = rest.substr(0, end);
            size_t colon = user_info.find(':');
            if (colon == std::string_view::npos) continue;
            std::string_view password = user_info.substr(colon + 1);
            out.emplace_back(password);
            // libpq cuts such a password at its first '@' and reads the rest as the host,
            // which its error text then quotes: each piece is a spelling of its own.
            if (end == last && end != first) {
                for (size_t piece = 0; piece <= password.size();) {
                    size_t stop = std::min(password.find('@', piece), password.size());
                    out.emplace_back(password.substr(piece, stop - piece));
                    piece = stop + 1;
                }
            }
        }
    }
}

// Every spelling of the password of `connection_string` that an error text might carry.
static std::vector<std::string> password_spellings(std::string_view connection_string) {
    std::vector<std::string> found;

    // As libpq reads it, when it can.
    std::string owned(connection_string);
    if (PQconninfoOption* options = PQconninfoParse(owned.c_str(), nullptr)) {
        for (PQconninfoOption* option = options; option->keyword; ++option) {
            std::string_view keyword = option->keyword;
            if ((keyword == "password" || keyword == "sslpassword") && option->val) found.emplace_back(option->val);
        }
        PQconninfoFree(options);
    }

    // As it is spelled, read by hand, so that a string libpq refuses is covered too.
    add_uri_passwords(connection_string, found);
    bool uri = connection_string.find("://") != std::string_view::npos;
    for (size_t start : password_value_starts(connection_string)) {
        // A URI query value ends at '&'; a keyword value at a space, unless it is quoted.
        ValueSpan span = read_value(connection_string, start, uri ? "&#" : "");
        found.emplace_back(connection_string.substr(span.begin, span.end - span.begin));
        found.push_back(span.unescaped);
    }

    std::vector<std::string> spellings;
    for (const std::string& candidate : found) {
        std::string decoded = percent_decoded(candidate);
        for (const std::string& form : {candidate, decoded}) {
            spellings.push_back(form);
            spellings.push_back(percent_encoded(form, true));
            spellings.push_back(percent_encoded(form, false));
        }
    }
    std::erase_if(spellings, [](const std::string& s) { return s.empty(); });
    // Longest first, so that a spelling that holds a shorter one is replaced whole.
    std::sort(spellings.begin(), spellings.end(),
              [](const std::string& a, const std::string& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
    spellings.erase(std::unique(spellings.begin(), spellings.end()), spellings.end());
    return spellings;
}

// What looks like a password in the text itself, whatever the connection string said.
static void redact_password_shapes(std::string& text) {
    for (size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 1)) {
        size_t begin = at + 3;
        size_t end = text.find_first_of("@/\"' \t\r\n", begin);
        if (end == std::string::npos || text[end] != '@') continue;
        size_t colon = text.find(':', begin);
        if (colon == std::string::npos || colon >= end) continue;
        text.replace(colon + 1, end - colon - 1, REDACTED);
    }
    std::vector<size_t> starts = password_value_starts(text);
    // From the back, so that the earlier positions stay valid.
    for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
        ValueSpan span = read_value(text, *it, "&\"");
        if (span.end > span.begin) text.replace(span.begin, span.end - span.begin, REDACTED);
    }
}

std::string db_redact_password(std::string_view text, std::string_view connection_string) {
    std::vector<std::string> spellings = password_spellings(connection_string);
    std::string out;
    out.reserve(text.size());
    // One pass over the input: a replacement is never searched again.
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const std::string& spelling : spellings) {
            if (text.substr(i, spelling.size()) == spelling) {
                out += REDACTED;
                i += spelling.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[i++];
    }
    redact_password_shapes(out);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Connect

// Server notices ("relation already exists, skipping") would otherwise go to stderr.
static void db_ignore_notice(void*, const char*) {}

static bool stop_requested() { return !server_running.load() || server_stop_signal.load() != 0; }

struct ConnectTimeout {
    bool ok = false;
    int seconds = 0;  // <= 0: no deadline
    std::string text;  // as set, for the error text of a bad value
};

// The connect_timeout the connection ended up with (the string's, or the default placed before
// it), read as libpq reads it for its blocking connect: an integer with optional surrounding
// spaces, zero or less for no limit, and at least 2 s.
static ConnectTimeout effective_connect_timeout(PGconn* connection) {
    ConnectTimeout timeout{true, DB_DEFAULT_CONNECT_TIMEOUT_SECONDS};
    PQconninfoOption* options = PQconninfo(connection);
    if (!options) return timeout;
    for (PQconninfoOption* option = options; option->keyword; ++option) {
        if (std::string_view(option->keyword) != "connect_timeout" || !option->val || !option->val[0]) continue;
        const char* text = option->val;
        char* end = nullptr;
        errno = 0;
        long value = std::strtol(text, &end, 10);
        while (end && is_space(*end)) ++end;
        if (errno != 0 || end == text || *end != '\0' || value > INT_MAX || value < INT_MIN) {
            timeout.ok = false;
            timeout.text = text;
        } else {
            timeout.seconds = value > 0 && value < 2 ? 2 : int(value);
        }
    }
    PQconninfoFree(options);
    return timeout;
}

DbOpenResult db_open_connection(const char* connection_string) {
    std::string_view given = connection_string ? connection_string : "";
    // With expand_dbname, later keywords override earlier ones: the defaults come first so that
    // whatever the caller's string sets wins.
    const char* keywords[] = {"application_name", "connect_timeout", "dbname", nullptr};
    std::string timeout_text = format("%", DB_DEFAULT_CONNECT_TIMEOUT_SECONDS);
    const char* values[] = {DB_DEFAULT_APPLICATION_NAME, timeout_text.c_str(), connection_string ? connection_string : "",
                            nullptr};
    PGconn* connection = PQconnectStartParams(keywords, values, 1);
    if (!connection) return {nullptr, "PQconnectdb returned null."};

    auto fail = [&](std::string_view reason) {
        std::string error = format("%%", std::string_view(PQerrorMessage(connection)), reason);
        PQfinish(connection);
        return DbOpenResult{nullptr, db_redact_password(error, given)};
    };
    if (PQstatus(connection) == CONNECTION_BAD) return fail("");

    ConnectTimeout timeout = effective_connect_timeout(connection);
    if (!timeout.ok) return fail(format("invalid integer value \"%\" for connection option \"connect_timeout\"", timeout.text));
    bool bounded = timeout.seconds > 0;
    SteadyClock::time_point deadline = SteadyClock::now() + std::chrono::seconds(bounded ? timeout.seconds : 0);

    // libpq's own wait is blocking and deaf to signals: the socket is polled here instead, in
    // short slices so that a stop request is seen promptly.
    PostgresPollingStatusType status = PGRES_POLLING_WRITING;
    while (true) {
        if (status == PGRES_POLLING_OK) break;
        if (status == PGRES_POLLING_FAILED) return fail("");
        if (stop_requested()) return fail("connection attempt abandoned: the server is stopping");
        SteadyClock::time_point now = SteadyClock::now();
        if (bounded && now >= deadline) return fail(format("timeout expired after % s", timeout.seconds));
        SteadyClock::time_point until = now + std::chrono::milliseconds(DB_CONNECT_POLL_SLICE_MS);
        if (bounded) until = std::min(until, deadline);
        DbSocketWait wait = db_wait_socket(connection, status == PGRES_POLLING_WRITING, until);
        if (wait == DB_SOCKET_FAILED) return fail("could not wait for the database socket");
        if (wait == DB_SOCKET_READY) status = PQconnectPoll(connection);
    }
    PQsetNoticeProcessor(connection, db_ignore_notice, nullptr);
    return {connection, {}};
}

DbResult db_connect(DbState& state, const char* connection_string) {
    f64 start = db_log_begin("connect", "postgres", "PQconnectdb", "");
    log_info(TOPIC_DATABASE, "Database connection starting.");
    // The connection string goes to libpq only: it may carry a password.
    DbOpenResult opened = db_open_connection(connection_string);
    state.connection = opened.connection;
    db_forget_prepared(state);
    if (opened.connection) {
        db_log_finish("connect", "postgres", -1, "", start);
        return {true, {}};
    }
    DbResult result;
    result.error = format("Connection to database failed: %", opened.error);
    log_error(TOPIC_DATABASE, "%", result.error);
    return result;
}
