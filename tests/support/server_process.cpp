/*
 * Runs a server binary as a child process and captures its output through two pipes. start() forks
 * the child and launches a reader thread, which fills the texts and lines under mutex_ and signals
 * changed_; wait_for_line() and the text getters read them under the same lock. pid_ and
 * exit_status_ are used without that lock, by the owner's calls and not by the reader. wait_exit()
 * reaps the child and then joins the reader, so the captured output is complete once it returns a
 * status from a normal end.
 */
#include "tests/support/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/file_io.h"

extern char** environ;

namespace test_support {

ServerProcess::ServerProcess() {
    char pattern[] = "/tmp/brimlets-e2e-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    working_directory_ = dir ? dir : "";
}

ServerProcess::~ServerProcess() {
    // A child that was already reaped has an exit_status_ and must not be signalled, since its
    // process id may belong to another process by now.
    if (pid_ > 0 && !exit_status_) {
        ::kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(10));
    }
    // Destroying a std::thread that is still joinable would terminate the test program.
    if (reader_.joinable()) reader_.join();
    if (!working_directory_.empty() && !std::getenv("BRIMLETS_KEEP_TEST_DIRS")) {
        std::error_code ec;
        std::filesystem::remove_all(working_directory_, ec);
    }
}

bool ServerProcess::start(const ServerOptions& options) {
    if (working_directory_.empty()) return false;
    if (options.make_logs_directory) std::filesystem::create_directory(working_directory_ + "/logs");

    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "BRIMLETS_", 9) == 0) continue;
        env_strings.emplace_back(*e);
    }
    for (const auto& [key, value] : options.env) env_strings.push_back(key + "=" + value);
    std::vector<char*> envp;
    // The pointers are taken only after env_strings is complete; a later push_back could
    // reallocate the vector and leave them dangling. The same holds for argv below.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> arg_strings{options.binary};
    arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& s : arg_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // With O_CLOEXEC the original pipe ends vanish at execve, while the copies made by dup2 do not
    // carry the flag and stay open as the child's stdout and stderr.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return false;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return false;

    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        // The directory changes before execve, so a relative binary path would be looked up from
        // the temporary directory. A failure here shows as exit status 126 and a failed execve as
        // 127, while start() itself has returned true.
        if (::chdir(working_directory_.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent's write ends are closed by now; if they stayed open, the reader would never see
    // end of file. The descriptors and the limit are captured by value because this function's
    // locals and the caller's options may be gone while the thread still runs.
    reader_ = std::thread([this, out = out_pipe[0], err = err_pipe[0], limit = options.close_stdout_after_lines] {
        reader_loop(out, err, limit);
    });
    return true;
}

void ServerProcess::reader_loop(int out_fd, int err_fd, std::optional<int> close_stdout_after_lines) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_count = 2;
    int stdout_lines = 0;
    char buf[4096];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up also leads to a read: it delivers what is left in the pipe first and
            // returns 0 only when the pipe is empty.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll ignores entries with a negative descriptor, so the other stream can go on
                // alone.
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            std::lock_guard lock(mutex_);
            std::string& all = i == 0 ? out_ : err_;
            std::string& partial = i == 0 ? out_partial_ : err_partial_;
            all.append(buf, size_t(n));
            partial.append(buf, size_t(n));
            size_t nl;
            // Only complete lines move to lines_. If a read brings "ab\ncd", "ab" is stored and
            // "cd" waits in the partial buffer for the rest of its line.
            while ((nl = partial.find('\n')) != std::string::npos) {
                lines_.push_back(partial.substr(0, nl));
                partial.erase(0, nl + 1);
                if (i == 0) ++stdout_lines;
            }
            // The limit is checked after the whole chunk has been split, so with a limit of 1 and
            // a first read of three lines, all three are captured before the close. From then on
            // the server's writes to stdout hit a pipe without a reader.
            if (i == 0 && close_stdout_after_lines && stdout_lines >= *close_stdout_after_lines) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    // A last line without a line feed is added before streams_closed_ is set, under one lock, so a
    // waiter sees it before it gives up.
    for (std::string* partial : {&out_partial_, &err_partial_})
        if (!partial->empty()) lines_.push_back(*partial);
    streams_closed_ = true;
    changed_.notify_all();
}

bool ServerProcess::wait_for_line(const std::string& text, std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    // The index survives the wake-ups, so each line is searched once per call, including those
    // captured before the call. On a match it stays at that line, below the size; if the streams
    // close without a match it equals the size and the result is false.
    size_t checked = 0;
    return changed_.wait_for(lock, deadline, [&] {
        for (; checked < lines_.size(); ++checked)
            if (lines_[checked].find(text) != std::string::npos) return true;
        return streams_closed_;
    }) && checked < lines_.size();
}

void ServerProcess::send_signal(int sig) {
    if (pid_ > 0 && !exit_status_) ::kill(pid_, sig);
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds deadline) {
    // A reaped child cannot be waited for again, so repeated calls answer from the stored status.
    if (exit_status_) return exit_status_;
    if (pid_ <= 0) return std::nullopt;
    auto until = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        // waitpid has returned without the child here, so an expired deadline kills it and then
        // reaps it with a blocking wait. This call gives nullopt, while later calls return the
        // stored -1.
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            exit_status_ = -1;
            if (reader_.joinable()) reader_.join();
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // An end by signal is mapped as shells do it: SIGTERM, signal 15, gives 128 + 15 = 143.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (reader_.joinable()) reader_.join();
    return exit_status_;
}

std::string ServerProcess::stdout_text() {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string ServerProcess::stderr_text() {
    std::lock_guard lock(mutex_);
    return err_;
}

std::vector<std::string> ServerProcess::lines() {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> list_directory(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code overload, a directory that cannot be opened yields an empty list instead
    // of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(path, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace test_support

#include <netinet/in.h>
#include <sys/socket.h>

namespace test_support {
int free_udp_port() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back. If either call
    // fails, the result stays 0.
    addr.sin_port = 0;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        socklen_t len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

::testing::AssertionResult run_until_heartbeat(ServerProcess& server, const std::string& database_url) {
    std::string port = std::to_string(free_udp_port());
    if (!server.start({.args = {"--port", port}, .env = {{"BRIMLETS_DATABASE_URL", database_url}}}))
        return ::testing::AssertionFailure() << "the server binary could not be started";
    // This also ends before the 30 s when the server closes both streams, for example after a
    // failed start-up.
    if (!server.wait_for_line("heartbeat frame=", std::chrono::seconds(30)))
        return ::testing::AssertionFailure() << "no heartbeat within 30 s\n"
                                             << server.stdout_text() << server.stderr_text();
    server.send_signal(SIGTERM);
    std::optional<int> status = server.wait_exit(std::chrono::seconds(30));
    // An empty optional compares unequal to 0, so a timeout fails here just like a nonzero status.
    if (status != 0)
        return ::testing::AssertionFailure() << "exit status "
                                             << (status ? std::to_string(*status) : "missing after 30 s") << "\n"
                                             << server.stderr_text();
    return ::testing::AssertionSuccess();
}

std::vector<std::string> lines_containing(ServerProcess& server, const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : server.lines())
        if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
}

bool write_file(const std::string& path, const std::string& text) { return bool(write_whole_file(path, text)); }

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

}  // namespace test_support
