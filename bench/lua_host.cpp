/*
 * Wraps one Lua state that can keep a function in the registry and call it, or compile text
 * without running it; each method pops what it pushes, so repeated calls do not grow the stack.
 */
#include "lua_host.hpp"

#include <lua.hpp>

namespace vorlan_bench {

namespace {
std::string pop_message(lua_State* state) {
    // The text belongs to Lua and is only guaranteed while the value is on the stack, hence the
    // copy before the pop.
    const char* text = lua_tostring(state, -1);
    std::string message = text ? text : "non-string Lua error";
    lua_pop(state, 1);
    return message;
}
}  // namespace

LuaHost::LuaHost() : state_(luaL_newstate()), function_ref_(LUA_NOREF) { luaL_openlibs(state_); }

LuaHost::~LuaHost() { lua_close(state_); }

std::expected<void, std::string> LuaHost::load_function(const std::string& path) {
    if (luaL_loadfile(state_, path.c_str()) != LUA_OK) return std::unexpected(pop_message(state_));
    if (lua_pcall(state_, 0, 1, 0) != LUA_OK) return std::unexpected(pop_message(state_));
    if (!lua_isfunction(state_, -1)) {
        lua_pop(state_, 1);
        return std::unexpected(path + ": chunk must return a function");
    }
    // Unref ignores LUA_NOREF, so the first load needs no special case.
    luaL_unref(state_, LUA_REGISTRYINDEX, function_ref_);
    function_ref_ = luaL_ref(state_, LUA_REGISTRYINDEX);
    return {};
}

std::expected<std::int64_t, std::string> LuaHost::call(std::span<const std::int64_t> args) {
    lua_rawgeti(state_, LUA_REGISTRYINDEX, function_ref_);
    for (auto arg : args) lua_pushinteger(state_, static_cast<lua_Integer>(arg));
    if (lua_pcall(state_, static_cast<int>(args.size()), 1, 0) != LUA_OK) return std::unexpected(pop_message(state_));
    int is_integer = 0;
    // Convertible values count too: 3.0 gives 3, while 3.5 fails.
    const auto value = lua_tointegerx(state_, -1, &is_integer);
    lua_pop(state_, 1);
    if (!is_integer) return std::unexpected("Lua result is not an integer");
    return static_cast<std::int64_t>(value);
}

std::expected<void, std::string> LuaHost::compile(std::string_view text) {
    // Mode "t" accepts source text only and refuses precompiled chunks.
    if (luaL_loadbufferx(state_, text.data(), text.size(), "=generated", "t") != LUA_OK)
        return std::unexpected(pop_message(state_));
    lua_pop(state_, 1);
    return {};
}

}  // namespace vorlan_bench
