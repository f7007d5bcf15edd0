// The project logger: prefixes, filters, escaping, line building and routing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "definitions.h"
#include "engine/logging.h"
#include "engine/protocol.h"
#include "game/server/packet_label.h"
#include "tests/engine/log_capture.h"

namespace {

using log_capture::FdCapture;
using log_capture::ProjectLoggerScope;
using log_capture::RingSinkCapture;
using log_capture::SinkLine;

// The destination a line has when neither LOG_FILE_ONLY nor a destination bit chooses another.
constexpr u32 kConsoleAndFile = LOG_TO_CONSOLE | LOG_TO_FILE;

// The members end in reverse order of declaration, so the ring sink is put back first, then the
// context and the topic mask. Tests may therefore change the mask and the verbosity freely. The
// sink's lines live in static storage, but its constructor clears them, so a test starts with
// none.
class Logger : public ::testing::Test {
protected:
    ProjectLoggerScope logger_;
    RingSinkCapture sink_;

    // The one line the sink received, or a failure.
    SinkLine only_line() {
        // EXPECT is used because ASSERT needs a function returning void. With no line the caller
        // gets an empty SinkLine, so its own comparisons fail instead of indexing an empty vector.
        std::vector<SinkLine> lines = sink_.lines();
        EXPECT_EQ(lines.size(), 1u);
        return lines.empty() ? SinkLine{} : lines[0];
    }
};

TEST_F(Logger, LevelPrefixThenTheFirstListedTopicPrefix) {
    struct Case {
        u32 flags;
        u32 bits;
        const char* line;
    };
    // With both level flags set, the error prefix wins over the warning one. Two topics give one
    // prefix: TOPIC_NETWORK with TOPIC_DATABASE prints only [Network]. TOPIC_TEST, 0x2000 and
    // 0x8000 have no prefix, and TOPIC_TEST does not hide the prefix of a topic next to it.
    const Case cases[] = {
        {LOG_WARNING, TOPIC_DATABASE, "[Warning] [Database] m\n"},
        {LOG_ERROR, TOPIC_DATABASE, "[Error] [Database] m\n"},
        {LOG_ERROR | LOG_WARNING, 0, "[Error] m\n"},
        {0, 0, "[Info] m\n"},
        {LOG_CONTENT | LOG_TOPIC_ONLY, 0, "[Info] m\n"},
        {0, TOPIC_FONT, "[Info] [Font] m\n"},
        {0, TOPIC_RENDERER, "[Info] [Renderer] m\n"},
        {0, TOPIC_SHADER, "[Info] [Shader] m\n"},
        {0, TOPIC_NETWORK, "[Info] [Network] m\n"},
        {0, TOPIC_UI, "[Info] [UI] m\n"},
        {0, TOPIC_CONTENT, "[Info] [Content] m\n"},
        {0, TOPIC_DATABASE, "[Info] [Database] m\n"},
        {0, TOPIC_TASKS, "[Info] [Tasks] m\n"},
        {0, TOPIC_PERF, "[Info] [Perf] m\n"},
        {0, TOPIC_ITEMS, "[Info] [Items] m\n"},
        {0, TOPIC_BUILD, "[Info] [Build] m\n"},
        {0, TOPIC_PATHFINDING, "[Info] [Pathfinding] m\n"},
        {0, TOPIC_NETWORK | TOPIC_DATABASE, "[Info] [Network] m\n"},
        {0, TOPIC_TEST, "[Info] m\n"},
        {0, 0x2000 | 0x8000, "[Info] m\n"},
        {0, TOPIC_TEST | TOPIC_PATHFINDING, "[Info] [Pathfinding] m\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(format("flags=% bits=%", c.flags, c.bits));
        // Needed in each round, since only_line() expects exactly one line and the sink keeps
        // those of earlier rows.
        sink_.clear();
        log_message(c.flags, c.bits, "m");
        SinkLine got = only_line();
        EXPECT_EQ(got.line, c.line);
        EXPECT_EQ(got.destination, kConsoleAndFile);
        // Only LOG_ERROR selects standard error; a warning goes to standard output like an info
        // line.
        EXPECT_EQ(got.to_standard_error, (c.flags & LOG_ERROR) != 0);
    }
}

TEST_F(Logger, DestinationBitsOverrideTheFileOnlyFlag) {
    struct Case {
        u32 flags;
        u32 bits;
        u32 destination;
    };
    // A destination bit replaces the default choice instead of adding to it, so LOG_FILE_ONLY with
    // LOG_TO_CONSOLE goes to the console alone. The extra sink's bit is removed before the ring
    // sink is called: file plus extra sink arrives there as LOG_TO_FILE.
    const Case cases[] = {
        {0, 0, kConsoleAndFile},
        {LOG_FILE_ONLY, 0, LOG_TO_FILE},
        {LOG_ERROR | LOG_FILE_ONLY, 0, LOG_TO_FILE},
        {LOG_FILE_ONLY, LOG_TO_CONSOLE, LOG_TO_CONSOLE},
        {0, LOG_TO_FILE | LOG_TO_EXTRA_SINK, LOG_TO_FILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(format("flags=% bits=%", c.flags, c.bits));
        sink_.clear();
        log_message(c.flags, c.bits, "m");
        EXPECT_EQ(only_line().destination, c.destination);
    }
}

TEST_F(Logger, TopicMaskAndVerbosityFilter) {
    struct Case {
        u16 mask;
        s32 verbosity;
        u32 flags;
        u32 bits;
        bool written;
    };
    // Warnings and errors pass both filters. For other lines one topic bit shared with the mask is
    // enough, as with NETWORK | DATABASE against a mask of DATABASE. When both verbosity flags are
    // set, the stricter one counts, so verbosity 1 still drops the line.
    const Case cases[] = {
        {0xFFFF, 0, 0, TOPIC_NETWORK, true},
        {0, 2, 0, TOPIC_NETWORK, false},
        {0, 2, 0, 0, true},  // no topic bits: never dropped by the mask
        {0, 2, LOG_WARNING, TOPIC_NETWORK, true},
        {0, 2, LOG_ERROR, TOPIC_NETWORK, true},
        {u16(0xFFFF & ~TOPIC_TEST), 2, 0, TOPIC_TEST, false},
        {TOPIC_DATABASE, 2, 0, TOPIC_NETWORK | TOPIC_DATABASE, true},
        {0xFFFF, 0, LOG_VERBOSE_ONLY, 0, false},
        {0xFFFF, 1, LOG_VERBOSE_ONLY, 0, true},
        {0xFFFF, 1, LOG_VERY_VERBOSE_ONLY, 0, false},
        {0xFFFF, 2, LOG_VERY_VERBOSE_ONLY, 0, true},
        {0xFFFF, 2, LOG_VERBOSE_ONLY, 0, true},
        {0xFFFF, 0, LOG_ERROR | LOG_VERY_VERBOSE_ONLY, 0, true},
        {0xFFFF, 0, LOG_WARNING | LOG_VERBOSE_ONLY, 0, true},
        {0xFFFF, 0, LOG_VERY_VERBOSE_ONLY | LOG_VERBOSE_ONLY, 0, false},
        {0xFFFF, 1, LOG_VERY_VERBOSE_ONLY | LOG_VERBOSE_ONLY, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(format("mask=% verbosity=% flags=% bits=%", c.mask, c.verbosity, c.flags, c.bits));
        // Both settings are written for each row, so no row depends on the one before it.
        log_topic_mask = c.mask;
        context.verbosity = c.verbosity;
        // Through the logging calls, and through the context's logger directly, which other
        // code may call without the calls' own check.
        sink_.clear();
        log_message(c.flags, c.bits, "m");
        EXPECT_EQ(sink_.lines().size(), c.written ? 1u : 0u);
        sink_.clear();
        // The mask goes in by pointer here and the verbosity still comes from the context, so the
        // direct call has to reach the same verdict as log_message().
        project_logger("m", &log_topic_mask, c.flags, c.bits);
        EXPECT_EQ(sink_.lines().size(), c.written ? 1u : 0u);
    }
    // An absent mask counts as the mask 0.
    sink_.clear();
    // The first call has a topic and is dropped; the second has none and passes. Together they
    // leave the one line expected below.
    project_logger("m", nullptr, 0, TOPIC_NETWORK);
    project_logger("m", nullptr, 0, 0);
    EXPECT_EQ(sink_.lines().size(), 1u);
}

TEST_F(Logger, EscapesSubstitutedTextButNotTheFormatText) {
    // The explicit length keeps the embedded NUL; built from the literal alone, the string would
    // end after "n".
    std::string with_nul("n\0l", 3);
    // The tab belongs to the format text and stays raw. In the arguments, control bytes and 0x7F
    // become \x and two upper-case hex digits, for a single char as well as for strings. The UTF-8
    // bytes c3 a9, the quote and the backslash pass through unchanged.
    log_info("tab\there % % % % %", "a\nb\x7f\x01\x1f ok \xc3\xa9", '\r', with_nul, std::string("q\"\\"), -5);
    EXPECT_EQ(only_line().line, "[Info] tab\there a\\x0Ab\\x7F\\x01\\x1F ok \xc3\xa9 \\x0D n\\x00l q\"\\ -5\n");

    // A NUL that reaches the logger in the message itself is escaped too: the line stays
    // valid text for the ring.
    sink_.clear();
    project_logger(std::string_view("a\0b", 3), &log_topic_mask, 0, 0);
    std::string line = only_line().line;
    EXPECT_EQ(line, "[Info] a\\x00b\n");
    EXPECT_TRUE(log_validate_string(line));
}

TEST_F(Logger, NewlineIsAddedOnlyWhenMissingAndEmptyMessagesVanish) {
    // The call is held as a function pointer made from a lambda without captures, so each row can
    // have its own format literal and its own logging function.
    struct Case {
        const char* name;
        void (*log)();
        const char* line;  // nullptr: nothing written
    };
    // A substituted newline is escaped first, so "x\n" no longer ends in a line break and gets a
    // real one. A message that is only a newline is not empty: it writes the prefix and the break.
    // Emptiness is judged after substitution, so "%" with an empty argument writes nothing, even
    // as an error.
    const Case cases[] = {
        {"ends with newline", [] { log_info("done\n"); }, "[Info] done\n"},
        {"newline in the format", [] { log_info("two\nlines"); }, "[Info] two\nlines\n"},
        {"substituted newline", [] { log_info("%", "x\n"); }, "[Info] x\\x0A\n"},
        {"only a newline", [] { log_warning("\n"); }, "[Warning] \n"},
        {"empty", [] { log_info(""); }, nullptr},
        {"empty after substitution", [] { log_error("%", ""); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink_.clear();
        c.log();
        std::vector<SinkLine> lines = sink_.lines();
        if (c.line) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].line, c.line);
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

// A cut line keeps its line break: the last byte of the limit is the break.
TEST_F(Logger, LinesAreCutAt16384BytesAndKeepTheirLineBreak) {
    struct Case {
        size_t message_size;
        size_t line_size;
    };
    // The prefix takes 7 bytes. The first row's 16376 letters make 7 + 16376 + 1 = 16384, an exact
    // fit. The second row has one letter more, which gives way to the line break. The last row is
    // not cut: 7 + 100 + 1 = 108.
    const s64 prefix = s64(std::string_view("[Info] ").size());
    const Case cases[] = {
        {size_t(LOG_MAX_LINE - prefix - 1), size_t(LOG_MAX_LINE)},
        {size_t(LOG_MAX_LINE - prefix), size_t(LOG_MAX_LINE)},
        {20000, size_t(LOG_MAX_LINE)},
        {100, size_t(prefix) + 101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(format("message=%", s64(c.message_size)));
        sink_.clear();
        log_info("%", std::string(c.message_size, 'a'));
        std::string line = only_line().line;
        EXPECT_EQ(line.size(), c.line_size);
        EXPECT_EQ(line.rfind("[Info] aaaa", 0), 0u);
        // The first newline found is also the last byte, so the line has exactly one break.
        EXPECT_EQ(line.find('\n'), line.size() - 1);
    }
    // Escaping can make a short argument long; the line is still cut.
    sink_.clear();
    // Each 0x01 byte becomes the four characters \x01, so 8000 bytes grow to 32000 before the cut.
    // The limit applies to the escaped text, not to the argument.
    log_info("%", std::string(8000, '\x01'));
    std::string line = only_line().line;
    EXPECT_EQ(s64(line.size()), LOG_MAX_LINE);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_TRUE(log_validate_string(line));
}

// Before the first log file is opened no ring sink is installed: the logger writes to the
// console itself.
class LoggerWithoutRing : public ::testing::Test {
protected:
    // Runs after logger_ has installed the project logger; with a null ring sink the logger has to
    // write console lines itself.
    void SetUp() override {
        previous_ = log_ring_sink();
        log_set_ring_sink(nullptr);
    }
    // The extra sink is reset here for every test, so a test that installs one need not remove it,
    // even when it stops early on a failed ASSERT.
    void TearDown() override {
        log_set_ring_sink(previous_);
        log_set_extra_sink(nullptr);
    }

    ProjectLoggerScope logger_;
    Log_Ring_Sink previous_ = nullptr;
};

struct ExtraLine {
    std::string line;
    u32 flags, bits, destination;
};
// The sink callback receives nothing that leads back to the test, so the lines are collected at
// namespace scope. The list outlives a test, so a test that uses it clears it first.
std::vector<ExtraLine> extra_lines;
void record_extra(const Context&, std::string_view line, u32 flags, u32 bits, u32 destination) {
    extra_lines.push_back({std::string(line), flags, bits, destination});
}

TEST_F(LoggerWithoutRing, ConsoleLinesGoStraightOutAndFileLinesNowhere) {
    FdCapture out(STDOUT_FILENO);
    FdCapture err(STDERR_FILENO);
    // Of these six lines only three can appear. File lines need a ring sink to carry them,
    // LOG_ERROR does not override LOG_FILE_ONLY, and the line for the extra sink has no sink to go
    // to.
    log_info("hello %", 1);
    log_error(TOPIC_DATABASE, "broken");
    log_file_only("only for the file");
    log_message(LOG_ERROR | LOG_FILE_ONLY, 0, "file error");
    log_message(LOG_FILE_ONLY, LOG_TO_EXTRA_SINK, "no extra sink either");
    log_message(0, LOG_TO_CONSOLE, "console bit");
    // Both descriptors are put back before the checks, so that failure messages reach the real
    // console instead of the temporary file.
    out.restore();
    err.restore();
    EXPECT_EQ(out.text(), "[Info] hello 1\n[Info] console bit\n");
    EXPECT_EQ(err.text(), "[Error] [Database] broken\n");
}

TEST_F(LoggerWithoutRing, ExtraSinkOnlyLinesReachNeitherConsoleNorFile) {
    extra_lines.clear();
    log_set_extra_sink(record_extra);
    // Replaces the null sink set by SetUp(). It ends before TearDown() runs, so the sink saved by
    // the fixture is the last one put back.
    RingSinkCapture ring;  // a ring sink, to see that the line is not handed on there either
    FdCapture out(STDOUT_FILENO);
    log_message(LOG_FILE_ONLY, TOPIC_NETWORK | LOG_TO_EXTRA_SINK, "diag %", 7);
    log_message(0, TOPIC_TEST | LOG_TO_EXTRA_SINK | LOG_TO_CONSOLE, "both");
    out.restore();
    // The second line has LOG_TO_CONSOLE and still does not show up here: once a ring sink is
    // installed, console lines are handed to it and not written directly.
    EXPECT_EQ(out.text(), "");
    ASSERT_EQ(ring.lines().size(), 1u);
    EXPECT_EQ(ring.lines()[0].line, "[Info] both\n");
    EXPECT_EQ(ring.lines()[0].destination, LOG_TO_CONSOLE);
    ASSERT_EQ(extra_lines.size(), 2u);
    EXPECT_EQ(extra_lines[0].line, "[Info] [Network] diag 7\n");
    // The extra sink gets the caller's flags and bits unchanged, topic and destination bits
    // together, and the resolved destination separately. Unlike the ring sink it also sees its own
    // bit in that destination.
    EXPECT_EQ(extra_lines[0].flags, LOG_FILE_ONLY);
    EXPECT_EQ(extra_lines[0].bits, TOPIC_NETWORK | LOG_TO_EXTRA_SINK);
    EXPECT_EQ(extra_lines[0].destination, LOG_TO_EXTRA_SINK);
    EXPECT_EQ(extra_lines[1].destination, LOG_TO_EXTRA_SINK | LOG_TO_CONSOLE);
}

TEST(LogDiagnostics, HexDumpBreaksAfterEvery32BytesAndPacketsAreLabelled) {
    std::string bytes;
    // The bytes 0 to 31 fill the first row and the 33rd starts a second one. 0xAB has its top bit
    // set, so it also shows that a byte is printed as unsigned.
    for (int i = 0; i < 33; ++i) bytes += char(i == 32 ? 0xAB : i);
    std::string hex;
    log_append_hex(hex, bytes);
    std::string expected =
        "hex=00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F\n"
        "hex=AB\n";
    EXPECT_EQ(hex, expected);
    // log_append_hex() appends, so the earlier dump must go first. Empty input still gives one
    // complete row.
    hex.clear();
    log_append_hex(hex, "");
    EXPECT_EQ(hex, "hex=\n");

    struct Case {
        std::string bytes;
        const char* label;
    };
    // A label ends in Malformed at the first level whose bytes are missing. ERROR needs both of
    // its bytes, so one alone gives ERROR/Malformed without naming the code. REPLICATION/UPDATE
    // needs no object type, and LOGIN_REQUEST is complete with its type byte.
    const Case cases[] = {
        {"", "Malformed"},
        {std::string("\x04\x02", 2), "REPLICATION/UPDATE"},
        {std::string("\x04\x01\x09", 3), "REPLICATION/UPSERT/TASK"},
        {std::string("\x04", 1), "REPLICATION/Malformed"},
        {std::string("\x03", 1), "LOGIN_REPLY/Malformed"},
        {std::string("\x01\x01", 2), "ERROR/Malformed"},
        {std::string("\x02", 1), "LOGIN_REQUEST"},
        {std::string("\x05\x00", 2), "INPUT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(log_packet_label(c.bytes), c.label);
    }
    EXPECT_EQ(log_peer_string(nullptr), "peer=null");
}

// The names come from the protocol enums' own lists; the object type from the caller.
TEST(LogDiagnostics, LabelsNameEveryProtocolMemberAndNumberTheRest) {
    struct Case {
        std::string bytes;
        const char* label;
    };
    // A value without a name is printed as an unsigned decimal at any level: 0x0b gives 11 and
    // 0xff gives 255. Rows that contain a NUL byte need an explicit length, or the string would
    // end at it.
    const Case cases[] = {
        {std::string("\x00", 1), "NONE"},
        {"\x06", "DEBUG_GROUP_STATS"},
        {"\x08", "DEBUG_GAME_STATE_SNAPSHOT"},
        {"\x0a", "RPC_EVENT"},
        {"\x0b", "11"},
        {"\xff", "255"},
        {"\x01\x01\x09", "ERROR/MALFORMED_REQUEST/RPC"},
        {"\x01\x02\x0c", "ERROR/2/12"},
        {"\x03\x04", "LOGIN_REPLY/ALREADY_AUTHENTICATED"},
        {"\x03\x05", "LOGIN_REPLY/5"},
        {"\x04\x03\x0a", "REPLICATION/DESTROY/TRANSACTION"},
        {std::string("\x04\x00\x00", 3), "REPLICATION/NONE/NONE"},
        {"\x04\x04\x0b", "REPLICATION/4/11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(log_packet_label(c.bytes), c.label);
    }
    // Without the object model's names the object type is its number.
    EXPECT_EQ(log_packet_label("\x04\x01\x09", nullptr), "REPLICATION/UPSERT/9");
    // As a logged value a protocol enum prints its number, like every other enum.
    EXPECT_EQ(format("% %", PACKET_TYPE::RPC, LOGIN_RESULT::OK), "9 1");
}

}  // namespace
