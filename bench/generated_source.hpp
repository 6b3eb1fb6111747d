// Generated sources for the compile workload: the same business functions
// in the language and in Lua.
#pragma once

#include <cstddef>
#include <string>

namespace vorlan_bench {

// Records plus as many function groups as fit into max_bytes and max_groups.
std::string generated_vorlan(std::size_t max_bytes, std::size_t max_groups);

// Lua twins of the same groups, repeated until the text reaches bytes.
std::string generated_lua(std::size_t bytes);

}  // namespace vorlan_bench
