// Child processes of `make bench-web`: commands run to their end, and
// servers that announce themselves with one JSON line on standard output.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace bench_web {

// Runs the command with `input` on its standard input; its standard output
// goes to `output`, its standard error to `log`. The exit status, or -1.
int command(const std::vector<std::string>& argv, const std::string& input, std::string& output,
            const std::string& log);

// A server child; stopped (SIGTERM, then SIGKILL) when dropped.
class Server {
public:
    Server() = default;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    Server(Server&& other) noexcept;
    Server& operator=(Server&& other) noexcept;
    ~Server();

    // Starts the command and waits up to `timeout` for its first line.
    static std::optional<std::string> start(const std::vector<std::string>& argv, const std::string& log,
                                            std::chrono::milliseconds timeout, Server& out);
    void stop();
    pid_t pid() const { return pid_; }
    const std::string& line() const { return line_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string line_;
};

// Stops every server still running (for an early exit).
void stop_all();

// A "VmRSS" or "VmHWM" figure of /proc/{pid}/status in KiB (0 when unknown).
long status_kib(pid_t pid, const char* field);

}  // namespace bench_web
