// Child processes for the whole-process and memory workloads.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace vorlan_bench {

struct ChildOutput {
    int status = 0;  // exit status; 128 + signal number when killed
    std::string out;
};

// Runs argv[0] with the arguments, standard output captured (or sent to
// /dev/null when capture is false), standard error to /dev/null.
std::expected<ChildOutput, std::string> run_child(const std::vector<std::string>& argv, bool capture);

// Peak resident set of this process in KiB (VmHWM).
long peak_rss_kib();

}  // namespace vorlan_bench
