// Who may do what: account roles, route and connector access, storage
// scope. Read from their manifest or database texts once; the texts come
// back only where they are printed or stored.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorlan_app {

enum class Role : std::uint8_t { User, Admin };
enum class Access : std::uint8_t { Public, User, Admin };
enum class Scope : std::uint8_t { Personal, Shared };

namespace detail {

template <class E, std::size_t N>
constexpr std::optional<E> named(const std::array<std::string_view, N>& names, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

inline constexpr std::array<std::string_view, 2> role_names{"user", "admin"};
inline constexpr std::array<std::string_view, 3> access_names{"public", "user", "admin"};
inline constexpr std::array<std::string_view, 2> scope_names{"personal", "shared"};

}  // namespace detail

constexpr std::string_view name(Role role) { return detail::role_names[static_cast<std::size_t>(role)]; }
constexpr std::string_view name(Access access) { return detail::access_names[static_cast<std::size_t>(access)]; }
constexpr std::string_view name(Scope scope) { return detail::scope_names[static_cast<std::size_t>(scope)]; }

// A value that may name no rule (as read, before loading refuses it): empty.
template <class E>
constexpr std::string_view name(const std::optional<E>& value) {
    return value ? name(*value) : std::string_view();
}

// Exact, case-sensitive names; anything else is none.
constexpr std::optional<Role> role_named(std::string_view text) {
    return detail::named<Role>(detail::role_names, text);
}
constexpr std::optional<Access> access_named(std::string_view text) {
    return detail::named<Access>(detail::access_names, text);
}
constexpr std::optional<Scope> scope_named(std::string_view text) {
    return detail::named<Scope>(detail::scope_names, text);
}

}  // namespace vorlan_app
