// The run's log file and the ring that feeds it: file names, header and footer, the console
// copy of queued lines, a full ring, several producers.
//
// Some tests hold the log worker still by giving it a console that is a full pipe: its next
// console write blocks until the test reads. While such a pipe stands in for stdout the test
// must not print (a failing expectation would block too), so results are checked afterwards.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "definitions.h"
#include "engine/logging.h"
#include "tests/engine/log_capture.h"

namespace {

namespace fs = std::filesystem;
using log_capture::FdCapture;

// The worker's drop report with its line break, as it appears on stderr. Comparisons with split
// file lines cut off that last character.
std::string report(u64 count) {
    return format("[Warning] [Logging] dropped % async log line(s) because the queue was full.\n", count);
}

// Uses local time, because the names and stamps it is compared with carry the local date.
std::string today() {
    time_t now = time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

std::string session_name(int index) {
    char digits[16];
    // Pads to at least three digits: 7 becomes 007, while 1000 keeps its four.
    std::snprintf(digits, sizeof digits, "%03d", index);
    return "server_" + today() + "_" + digits + ".log";
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A line break ends a line rather than separating two, so "a\n\nb\n" gives "a", "" and "b" with no
// empty entry after the last break. A last line without a break is still returned.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Reads the logs directory relative to the current one, which the fixture has set. Directory
// iteration has no defined order, hence the sort.
std::vector<std::string> log_files() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator("logs")) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct RingState {
    u64 count = 0;
    u64 dropped = 0;
    bool closing = false;
};

// Copies the three values under the ring's mutex, so they belong to the same moment and a
// condition can safely combine them.
RingState ring_state() {
    std::lock_guard lock(log_ring.ring.mutex);
    return {log_ring.ring.count, log_ring.dropped, log_ring.closing};
}

// Polls every millisecond and gives up after 20 seconds, so a worker that never gets there makes
// the test fail instead of hang.
bool wait_until(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The local wall-clock form 2026-12-17T08:05:09.123.
bool is_timestamp(std::string_view t) {
    // A 0 in the shape stands for any digit, and every other character must match exactly.
    constexpr std::string_view shape = "0000-00-00T00:00:00.000";
    if (t.size() != shape.size()) return false;
    for (size_t i = 0; i < t.size(); ++i)
        if (shape[i] == '0' ? (t[i] < '0' || t[i] > '9') : t[i] != shape[i]) return false;
    return true;
}

// "<before><timestamp> ===" with today's date.
void expect_stamped(const std::string& line, std::string_view before) {
    std::string_view rest(line);
    bool shaped = rest.starts_with(before) && rest.ends_with(" ===");
    // The 4 is the length of " ===". What remains between the prefix and that ending must be the
    // timestamp alone.
    if (shaped) rest = rest.substr(before.size(), rest.size() - before.size() - 4);
    EXPECT_TRUE(shaped && is_timestamp(rest) && rest.starts_with(today())) << line;
}

// Header, then `body`, then footer, with the run's name and a local timestamp.
void expect_framed(const std::vector<std::string>& lines, const std::vector<std::string>& body) {
    // The two extra lines are the header and the footer. Stopping here on a mismatch keeps
    // front(), back() and the indexing below within the vector.
    ASSERT_EQ(lines.size(), body.size() + 2);
    expect_stamped(lines.front(), "=== server log started at ");
    expect_stamped(lines.back(), "=== server log closed at ");
    for (size_t i = 0; i < body.size(); ++i) ASSERT_EQ(lines[i + 1], body[i]) << "line " << i + 1;
}

// A pipe in place of a console stream, filled to the brim: a write to it blocks until the
// test starts draining it.
class BlockingConsole {
public:
    explicit BlockingConsole(int fd) : fd_(fd) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
        read_ = p[0];
        write_ = p[1];
        ::fcntl(write_, F_SETPIPE_SZ, 4096);
        // The pipe is non-blocking only while it is being filled, so that the write that finds it
        // full returns an error instead of stalling the test. The saved flags are put back
        // afterwards, because the worker has to block.
        int flags = ::fcntl(write_, F_GETFL);
        ::fcntl(write_, F_SETFL, flags | O_NONBLOCK);
        char chunk[4096];
        std::memset(chunk, '#', sizeof chunk);
        // Whole chunks go in first. A chunk can be refused while some room is left, so single
        // bytes then fill the rest and not even a one-byte write gets through.
        for (size_t size : {sizeof chunk, size_t(1)}) {
            for (;;) {
                ssize_t n = ::write(write_, chunk, size);
                if (n <= 0) break;
                filled_ += size_t(n);
            }
        }
        ::fcntl(write_, F_SETFL, flags);
        // Text still buffered in stdio has to leave before the descriptor is swapped. Otherwise a
        // later flush would push it into the full pipe.
        std::fflush(stdout);
        std::fflush(stderr);
        saved_ = ::dup(fd_);
        ::dup2(write_, fd_);
    }
    ~BlockingConsole() { finish(); }
    BlockingConsole(const BlockingConsole&) = delete;
    BlockingConsole& operator=(const BlockingConsole&) = delete;

    void start_draining() {
        // May be called repeatedly. Assigning to a thread that is still joinable would terminate
        // the program.
        if (reader_.joinable()) return;
        reader_ = std::thread([this] {
            char buf[4096];
            for (;;) {
                ssize_t n = ::read(read_, buf, sizeof buf);
                // An interrupted read is retried. A result of 0 means that every write end is
                // closed, which is how the thread learns that it can stop.
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                text_.append(buf, size_t(n));
            }
        });
    }

    // Puts the stream back, reads the pipe to its end and returns what was written to it.
    std::string finish() {
        // saved_ doubles as the flag that the stream is still replaced, so the destructor can call
        // this again after the test did. Restoring fd_ and closing write_ removes both write ends
        // held here. Only then can the reader see the end of the pipe, so the join has to come
        // after them.
        if (saved_ >= 0) {
            ::dup2(saved_, fd_);
            ::close(saved_);
            saved_ = -1;
            ::close(write_);
            // Covers a test that never started draining, since the join needs a running reader.
            start_draining();
            reader_.join();
            ::close(read_);
        }
        // The pipe's first filled_ bytes are the filler from the constructor, so they are cut off.
        // text_ is read only after the join, when the reader no longer appends to it.
        return text_.size() >= filled_ ? text_.substr(filled_) : std::string();
    }

private:
    int fd_;
    int read_ = -1, write_ = -1, saved_ = -1;
    size_t filled_ = 0;
    std::thread reader_;
    std::string text_;
};

// Gives each test a new directory with an empty logs directory in it and makes it the current one,
// because the log paths are relative. Indexes therefore start at 1 in each test, whatever earlier
// tests wrote.
class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/brimlets-logs-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        previous_dir_ = fs::current_path();
        fs::current_path(dir_);
        fs::create_directory("logs");
    }
    void TearDown() override {
        // A test that stops at a failed ASSERT can leave the log open. It is closed before its
        // directory is removed.
        if (log_file_is_open()) log_file_close();
        fs::current_path(previous_dir_);
        fs::remove_all(dir_);
    }

    log_capture::ProjectLoggerScope logger_;
    fs::path dir_, previous_dir_;
};

TEST_F(LogFile, WithoutALogsDirectoryThereIsNoFileAndNoMessage) {
    fs::remove("logs");
    // Both streams are captured around the call and restored before the expectations, so that a
    // failure message reaches the real console.
    FdCapture out(STDOUT_FILENO);
    FdCapture err(STDERR_FILENO);
    bool opened = log_file_open("server");
    out.restore();
    err.restore();
    EXPECT_FALSE(opened);
    EXPECT_FALSE(log_file_is_open());
    EXPECT_EQ(out.text() + err.text(), "");
}

TEST_F(LogFile, EachOpeningTakesTheNextFreeIndexOnce) {
    write_file("logs/" + session_name(1), "earlier run\n");
    write_file("logs/" + session_name(2), "");
    // The same index under another name does not count: server still gets 003.
    write_file("logs/other_" + today() + "_003.log", "");

    ASSERT_TRUE(log_file_open("server"));
    EXPECT_TRUE(log_file_open("server"));  // already open: no second file
    log_file_close();
    EXPECT_EQ(log_files(), (std::vector<std::string>{"other_" + today() + "_003.log", session_name(1),
                                                     session_name(2), session_name(3)}));
    EXPECT_EQ(read_file("logs/" + session_name(1)), "earlier run\n");
    expect_framed(split_lines(read_file("logs/" + session_name(3))), {});

    // A later opening starts a new worker on the re-initialised ring, under the next index.
    ASSERT_TRUE(log_file_open("server"));
    log_file_only("second session");
    log_file_close();
    expect_framed(split_lines(read_file("logs/" + session_name(4))), {"[Info] second session"});
}

TEST_F(LogFile, IndexesPast999HaveFourDigitsAndAFullDayLeavesNoFile) {
    for (int i = 1; i <= 999; ++i) write_file("logs/" + session_name(i), "");
    EXPECT_EQ(log_file_session_filename("server"), "logs/server_" + today() + "_1000.log");
    ASSERT_TRUE(log_file_open("server"));
    log_file_close();
    EXPECT_TRUE(fs::exists("logs/server_" + today() + "_1000.log"));

    // Index 1000 was taken by the opening above, so the loop continues at 1001. Together that
    // makes the 9999 files counted at the end.
    for (int i = 1001; i <= 9999; ++i) write_file("logs/" + session_name(i), "");
    EXPECT_EQ(log_file_session_filename("server"), "");
    FdCapture out(STDOUT_FILENO);
    bool opened = log_file_open("server");
    out.restore();
    EXPECT_FALSE(opened);
    EXPECT_FALSE(log_file_is_open());
    EXPECT_EQ(out.text(), "[Warning] [Network] Could not find an unused log filename for server.\n");
    EXPECT_EQ(log_files().size(), 9999u);
}

// The file name is refused by the system (here `logs` is a plain file): the warning says why.
TEST_F(LogFile, AFileThatCannotBeCreatedIsWarnedWithItsErrno) {
    fs::remove("logs");
    write_file("logs", "");
    FdCapture out(STDOUT_FILENO);
    bool opened = log_file_open("server");
    out.restore();
    EXPECT_FALSE(opened);
    EXPECT_FALSE(log_file_is_open());
    EXPECT_EQ(out.text(),
              "[Warning] Could not open log file logs/" + session_name(1) + ": Not a directory (errno 20).\n");
}

// A line past the limit is cut, keeps its line break, and the next record starts its own line
// in the file and on the console.
TEST_F(LogFile, ACutLineEndsWithItsLineBreak) {
    FdCapture out(STDOUT_FILENO);
    ASSERT_TRUE(log_file_open("server"));
    log_info("%", std::string(20000, 'a'));
    log_info("next");
    log_file_close();
    out.restore();

    // "[Info] " takes 7 characters and the line break 1, so 8 are subtracted and the cut line
    // comes to exactly LOG_MAX_LINE bytes with its break.
    std::string cut = "[Info] " + std::string(size_t(LOG_MAX_LINE) - 8, 'a');
    EXPECT_EQ(out.text(), cut + "\n[Info] next\n");
    expect_framed(split_lines(read_file("logs/" + session_name(1))), {cut, "[Info] next"});
}

TEST_F(LogFile, LinesGoToConsoleAndFileBetweenHeaderAndFooter) {
    FdCapture out(STDOUT_FILENO);
    FdCapture err(STDERR_FILENO);
    bool opened = log_file_open("server");
    log_info("alpha %", 1);
    log_file_only("beta");
    log_error(TOPIC_DATABASE, "gamma");
    log_message(0, LOG_TO_CONSOLE, "console only");
    // The close waits until the queued lines are written, so the captured text is complete when it
    // is copied next.
    log_file_close();
    std::string console_while_open = out.text();
    std::string errors_while_open = err.text();

    // After the close the sink stays installed; the ring refuses, and console lines are
    // written directly while file-only lines are lost.
    log_info("after close");
    log_file_only("lost after close");
    out.restore();
    err.restore();

    ASSERT_TRUE(opened);
    EXPECT_EQ(console_while_open, "[Info] alpha 1\n[Info] console only\n");
    EXPECT_EQ(errors_while_open, "[Error] [Database] gamma\n");
    EXPECT_EQ(out.text(), console_while_open + "[Info] after close\n");
    EXPECT_EQ(log_ring_sink(), &log_ring_enqueue);
    expect_framed(split_lines(read_file("logs/" + session_name(1))),
                  {"[Info] alpha 1", "[Info] beta", "[Error] [Database] gamma"});
}

TEST_F(LogFile, AFullRingDropsLinesAndTheWorkerReportsTheCountOnce) {
    ASSERT_TRUE(log_file_open("server"));
    FdCapture err(STDERR_FILENO);
    BlockingConsole out(STDOUT_FILENO);
    // A console-only line that the worker takes from the ring and then cannot write, because the
    // pipe is full. It never shows up in the file.
    log_message(0, LOG_TO_CONSOLE, "stall");
    // An empty ring means that the worker has taken the line. From there it cannot come back for
    // more until the pipe is drained.
    bool worker_held = wait_until([] { return ring_state().count == 0; });
    RingState full;
    if (worker_held) {
        // With the worker held, nothing leaves the ring: the first LOG_RING_CAPACITY lines fill it
        // and the last 7 are dropped. They are file-only, so the console should show nothing but
        // the stalled line.
        for (u64 i = 0; i < LOG_RING_CAPACITY + 7; ++i) log_file_only("queued %", i);
        full = ring_state();
    }
    out.start_draining();
    // Waits for dropped to return to 0 as well, so that the worker has picked up the count for its
    // report before the close begins.
    bool drained = wait_until([] {
        RingState s = ring_state();
        return s.count == 0 && s.dropped == 0;
    });
    log_file_close();
    std::string console = out.finish();
    err.restore();

    // Checked only now that both streams are back, since a failure printed into the full pipe
    // would block the test.
    ASSERT_TRUE(worker_held);
    EXPECT_TRUE(drained);
    EXPECT_EQ(full.count, LOG_RING_CAPACITY);
    EXPECT_EQ(full.dropped, 7u);
    EXPECT_EQ(console, "[Info] stall\n");
    EXPECT_EQ(err.text(), report(7));
    std::vector<std::string> body;
    for (u64 i = 0; i < LOG_RING_CAPACITY; ++i) body.push_back(format("[Info] queued %", i));
    // The report follows the queued lines in the file. Its line break is removed because
    // split_lines has removed the one it is compared with.
    body.push_back(report(7).substr(0, report(7).size() - 1));
    expect_framed(split_lines(read_file("logs/" + session_name(1))), body);
}

TEST_F(LogFile, LinesStillQueuedWhenTheFileClosesReachTheConsoleToo) {
    ASSERT_TRUE(log_file_open("server"));
    BlockingConsole out(STDOUT_FILENO);
    BlockingConsole err(STDERR_FILENO);
    // Hold the worker at its console write, fill the ring past its end, then let it drain:
    // it stops again at the drop report on the full stderr pipe, after its drain.
    log_message(0, LOG_TO_CONSOLE, "stall");
    bool worker_held = wait_until([] { return ring_state().count == 0; });
    if (worker_held)
        for (u64 i = 0; i < LOG_RING_CAPACITY + 1; ++i) log_file_only("queued %", i);
    out.start_draining();
    // With both values at 0 the worker has emptied the ring and taken the drop count, so its next
    // write is the report, which blocks on stderr.
    bool at_report = worker_held && wait_until([] {
                         RingState s = ring_state();
                         return s.count == 0 && s.dropped == 0;
                     });
    // Queued behind the worker's back; it drains them only after the close has begun.
    if (at_report)
        for (int i = 0; i < 3; ++i) log_info("late %", i);
    // Still finding the 3 late lines here shows that the worker really was held when they were
    // queued.
    RingState queued = ring_state();
    // The close waits for the worker, and the worker waits for stderr to be drained. Calling it on
    // this thread would deadlock.
    std::thread closer([] { log_file_close(); });
    // stderr is released only once closing is set, which makes sure that the late lines are
    // drained during the close.
    bool closing = wait_until([] { return ring_state().closing; });
    err.start_draining();
    closer.join();
    std::string console = out.finish();
    std::string errors = err.finish();

    ASSERT_TRUE(worker_held);
    ASSERT_TRUE(at_report);
    EXPECT_EQ(queued.count, 3u);
    EXPECT_TRUE(closing);
    EXPECT_EQ(console, "[Info] stall\n[Info] late 0\n[Info] late 1\n[Info] late 2\n");
    EXPECT_EQ(errors, report(1));
    std::vector<std::string> body;
    for (u64 i = 0; i < LOG_RING_CAPACITY; ++i) body.push_back(format("[Info] queued %", i));
    body.push_back(report(1).substr(0, report(1).size() - 1));
    // The late lines come after the report, because they were queued while the worker was stopped
    // at it.
    for (int i = 0; i < 3; ++i) body.push_back(format("[Info] late %", i));
    expect_framed(split_lines(read_file("logs/" + session_name(1))), body);
}

struct Producer {
    int index = 0;
};
constexpr int kProducers = 8;
constexpr int kLinesPerProducer = 500;  // 4000 in all: below the ring's capacity, so none is dropped

// Even lines go to the file only and odd ones to the console too, so the console must show exactly
// half of them. The Producer behind data has to outlive the thread, which the joins in the test
// ensure.
void produce(void* data) {
    int p = static_cast<Producer*>(data)->index;
    for (int i = 0; i < kLinesPerProducer; ++i) {
        if (i % 2)
            log_info("producer % line %", p, i);
        else
            log_file_only("producer % line %", p, i);
    }
}

TEST_F(LogFile, ManyProducersLoseNothingAndKeepTheirOrder) {
    FdCapture out(STDOUT_FILENO);
    ASSERT_TRUE(log_file_open("server"));
    Thread threads[kProducers];
    Producer producers[kProducers];
    bool started = true;
    for (int p = 0; p < kProducers; ++p) {
        producers[p].index = p;
        // thread_start stands left of the &&, so it is called for each producer even after an
        // earlier one has failed.
        started = thread_start(threads[p], "producer", produce, &producers[p], 4096) && started;
    }
    // All producers must be done before the close, because the ring refuses lines after it.
    for (Thread& t : threads) thread_join(t);
    log_file_close();
    out.restore();
    ASSERT_TRUE(started);

    // Lines of different producers may interleave freely, so the order is checked per producer:
    // next[p] is the line number expected from p. The file starts at 0 in steps of 1 and ends at
    // 500. The console starts at 1 in steps of 2, has 499 as its last line and ends at 501. Both
    // ends equal kLinesPerProducer + first.
    auto check = [](const std::vector<std::string>& lines, int first, int step, size_t expected_total) {
        EXPECT_EQ(lines.size(), expected_total);
        std::vector<int> next(kProducers, first);
        for (const std::string& line : lines) {
            int p = -1, i = -1;
            std::sscanf(line.c_str(), "[Info] producer %d line %d", &p, &i);
            // Rebuilding the whole line from the parsed numbers catches text that was cut or mixed
            // with another line, which sscanf alone would accept. The range check also protects
            // the index into next.
            ASSERT_TRUE(p >= 0 && p < kProducers && line == format("[Info] producer % line %", p, i)) << line;
            ASSERT_EQ(i, next[p]) << line;
            next[p] += step;
        }
        for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kLinesPerProducer + first) << "producer " << p;
    };
    std::vector<std::string> file = split_lines(read_file("logs/" + session_name(1)));
    // The range from begin() + 1 to end() - 1 below is valid only with at least two lines.
    ASSERT_GE(file.size(), 2u);
    expect_framed({file.front(), file.back()}, {});
    check(std::vector<std::string>(file.begin() + 1, file.end() - 1), 0, 1, kProducers * kLinesPerProducer);
    check(split_lines(out.text()), 1, 2, kProducers * kLinesPerProducer / 2);
}

}  // namespace
