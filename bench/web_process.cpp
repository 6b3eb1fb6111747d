/*
 * Runs child processes, either to completion with their output collected or as long-lived servers
 * held by a Server object. Both paths fork through launch, and reap turns a blocking wait into an
 * exit code. A server's pid also sits in a mutex-guarded set from its fork until it is stopped, so
 * stop_all can reach servers without their owning objects.
 */
#include "web_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench_web {

namespace {

std::mutex running_mutex;
std::set<pid_t> running;  // servers started and not yet stopped

// Forks and execs with the given standard descriptors; -1 on failure.
pid_t launch(const std::vector<std::string>& argv, int in, int out, const std::string& log) {
    // The pointers borrow argv's strings, and execvp needs the closing null. argv must hold at
    // least the program name.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // dup2 clears close-on-exec on the copy, so descriptors 0 to 2 survive the exec while the
        // O_CLOEXEC originals close. A negative descriptor leaves the inherited stream in place.
        if (in >= 0) ::dup2(in, 0);
        if (out >= 0) ::dup2(out, 1);
        if (err >= 0) ::dup2(err, 2);
        ::execvp(args[0], args.data());
        std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
        ::_exit(127);
    }
    if (err >= 0) ::close(err);
    return pid;
}

int reap(pid_t pid) {
    int status = 0;
    // A signal may interrupt the wait, so EINTR retries. Exit code 3 gives 3; death by a signal
    // gives -1, the same as a failed wait.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int command(const std::vector<std::string>& argv, const std::string& input, std::string& output,
            const std::string& log) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return -1;
    }
    // The parent must drop its copies of the child's ends: while out[1] stays open here, the read
    // loop below would never see end of file.
    const pid_t pid = launch(argv, in[0], out[1], log);
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return -1;
    }
    // Inputs here are a few bytes: they fit the pipe without blocking.
    if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) { /* the child reports it */
    }
    ::close(in[1]);
    // Drains the pipe before reaping, because a child blocked on a full pipe would never exit.
    output.clear();
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    return reap(pid);
}

Server::Server(Server&& other) noexcept : pid_(other.pid_), out_(other.out_), line_(std::move(other.line_)) {
    // The emptied source must not stop the child or close the pipe in its own destructor.
    other.pid_ = -1;
    other.out_ = -1;
}

Server& Server::operator=(Server&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = other.pid_;
        out_ = other.out_;
        line_ = std::move(other.line_);
        other.pid_ = -1;
        other.out_ = -1;
    }
    return *this;
}

Server::~Server() { stop(); }

std::optional<std::string> Server::start(const std::vector<std::string>& argv, const std::string& log,
                                         std::chrono::milliseconds timeout, Server& server) {
    server.stop();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    server.pid_ = launch(argv, null, out[1], log);
    if (null >= 0) ::close(null);
    ::close(out[1]);
    // Stored before any failure return, so that stop() or the destructor can clean up after a
    // failed start.
    server.out_ = out[0];
    if (server.pid_ < 0) return std::string("fork: ") + std::strerror(errno);
    {
        std::lock_guard lock(running_mutex);
        running.insert(server.pid_);
    }
    // A fixed deadline bounds the whole wait, however many partial reads arrive: with 5000 ms
    // allowed and 1200 spent, the next poll gets 3800.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string got;
    while (got.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return "no start-up line from " + argv[0] + " (see " + log + ")";
        pollfd p{server.out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[4096];
        ssize_t n = ::read(server.out_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return argv[0] + " ended before its start-up line (see " + log + ")";
        got.append(buffer, static_cast<std::size_t>(n));
    }
    // Bytes read after the newline are discarded: "ready\nmore" leaves "ready".
    server.line_ = got.substr(0, got.find('\n'));
    return std::nullopt;
}

void Server::stop() {
    if (pid_ > 0) {
        {
            std::lock_guard lock(running_mutex);
            running.erase(pid_);
        }
        ::kill(pid_, SIGTERM);
        // Allows about two seconds (200 polls of 10 ms) for a clean exit before SIGKILL.
        for (int i = 0; i < 200; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap(pid_);
        }
        pid_ = -1;
    }
    // Outside the pid check, since a failed fork leaves a pipe but no child.
    if (out_ >= 0) ::close(out_);
    out_ = -1;
}

void stop_all() {
    std::lock_guard lock(running_mutex);
    for (pid_t pid : running) {
        ::kill(pid, SIGTERM);
        reap(pid);
    }
    running.clear();
}

long status_kib(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The colon makes the field name match whole. atol skips the padding and stops at the unit, so
    // "VmRSS:   5120 kB" gives 5120.
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.starts_with(prefix)) return std::atol(line.c_str() + prefix.size());
    }
    return 0;
}

}  // namespace bench_web
