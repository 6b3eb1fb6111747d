// An embedded Lua 5.4 state holding one benchmark function.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

struct lua_State;

namespace vorlan_bench {

class LuaHost {
public:
    LuaHost();
    ~LuaHost();
    LuaHost(const LuaHost&) = delete;
    LuaHost& operator=(const LuaHost&) = delete;

    // Runs the chunk in the file; it must return the function to call.
    std::expected<void, std::string> load_function(const std::string& path);

    // Calls the loaded function with integer arguments; returns its integer result.
    std::expected<std::int64_t, std::string> call(std::span<const std::int64_t> args);

    // Compiles a chunk without running it, as `load` does.
    std::expected<void, std::string> compile(std::string_view text);

private:
    lua_State* state_;
    int function_ref_;
};

}  // namespace vorlan_bench
