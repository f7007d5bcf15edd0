// Runs the built server binary for end-to-end tests: in a fresh temporary working directory,
// with chosen arguments and environment, its output captured, waits bounded by deadlines.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

struct ServerOptions {
    std::vector<std::string> args;
    // BRIMLETS_* variables of the test process are never passed on; these are set instead.
    std::vector<std::pair<std::string, std::string>> env;
    bool make_logs_directory = false;
    // When set, the reader closes the server's stdout after this many lines, as `| head -n`
    // does; later stdout output is neither read nor captured.
    std::optional<int> close_stdout_after_lines;
    std::string binary = BRIMLETS_SERVER_BINARY;
};

class ServerProcess {
public:
    ServerProcess();
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // The temporary working directory (exists from construction on; removed with the object).
    const std::string& working_directory() const { return working_directory_; }

    bool start(const ServerOptions& options);
    // The process id once started (-1 before).
    pid_t pid() const { return pid_; }
    // Waits until a line containing `text` appears on stdout or stderr.
    bool wait_for_line(const std::string& text, std::chrono::milliseconds deadline);
    void send_signal(int sig);
    // The exit status, or nullopt when the process did not end in time (it is then killed).
    std::optional<int> wait_exit(std::chrono::milliseconds deadline);

    std::string stdout_text();
    std::string stderr_text();
    // Both streams as lines, in the order they were read.
    std::vector<std::string> lines();

private:
    void reader_loop(int out_fd, int err_fd, std::optional<int> close_stdout_after_lines);

    std::string working_directory_;
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_, err_;
    std::string out_partial_, err_partial_;
    std::vector<std::string> lines_;
    bool streams_closed_ = false;
    std::optional<int> exit_status_;
};

// The line the server logs once start-up has completed.
inline constexpr const char* SERVER_READY_LINE =
    "[Info] [Database] Database async persistence ready: one main-thread nonblocking pipeline connection.";
// The lines as one text, each ended by a line feed (for failure messages).
std::string joined(const std::vector<std::string>& lines);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Files in a directory (names only, sorted).
std::vector<std::string> list_directory(const std::string& path);

}  // namespace test_support

namespace test_support {
// A UDP port on loopback that nothing is bound to right now.
int free_udp_port();

// Starts the server on a free port against the database, waits (30 s at most) until its main
// loop logs a heartbeat, stops it with SIGTERM and expects exit status 0 within 30 s. The
// failure text carries the server's output.
::testing::AssertionResult run_until_heartbeat(ServerProcess& server, const std::string& database_url);
// The captured lines that contain `text`, in the order they were read.
std::vector<std::string> lines_containing(ServerProcess& server, const std::string& text);
// Writes `text` as the whole file; false when it cannot be written completely.
[[nodiscard]] bool write_file(const std::string& path, const std::string& text);
}  // namespace test_support
