// The program's one error value: a category and its detail, printed as
// "{NAME}: {detail}" (or the detail alone for a text of its own) only where
// it leaves the program: standard output or a reply's "error" member.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace vorlan_app {

enum class Category : std::uint8_t {
    Text,  // a text of its own: the OS's, the command line's, the language's
    Auth,
    Backup,
    Conflict,
    Database,
    DatabaseBusy,
    DatabasePath,
    DatabaseSchema,
    DatabaseScope,
    Extension,
    ExtensionConfig,
    Forbidden,
    Input,
    Io,
    Json,
    Migration,
    MigrationRequired,
    NotFound,
    ProjectActor,
    ProjectManifest,
    ProjectMigration,
    ProjectNew,
    ProjectPath,
    ProjectRoute,
    ProjectSource,
    ProjectTest,
    ProjectUi,
    PublicOrigin,
    RandomSource,
    RateLimit,
    ResponseLimit,
    Restore,
    SdkOutput,
    StorageBusy,
    StorageCorrupt,
    StorageLimit,
    StorageSchema,
    Template,
    Upstream,
};

// The printed name of each category, in the order above.
inline constexpr std::array<std::string_view, 39> category_names{
    "",
    "AUTH",
    "BACKUP",
    "CONFLICT",
    "DATABASE",
    "DATABASE_BUSY",
    "DATABASE_PATH",
    "DATABASE_SCHEMA",
    "DATABASE_SCOPE",
    "EXTENSION",
    "EXTENSION_CONFIG",
    "FORBIDDEN",
    "INPUT",
    "IO",
    "JSON",
    "MIGRATION",
    "MIGRATION_REQUIRED",
    "NOT_FOUND",
    "PROJECT_ACTOR",
    "PROJECT_MANIFEST",
    "PROJECT_MIGRATION",
    "PROJECT_NEW",
    "PROJECT_PATH",
    "PROJECT_ROUTE",
    "PROJECT_SOURCE",
    "PROJECT_TEST",
    "PROJECT_UI",
    "PUBLIC_ORIGIN",
    "RANDOM",
    "RATE_LIMIT",
    "RESPONSE_LIMIT",
    "RESTORE",
    "SDK_OUTPUT",
    "STORAGE_BUSY",
    "STORAGE_CORRUPT",
    "STORAGE_LIMIT",
    "STORAGE_SCHEMA",
    "TEMPLATE",
    "UPSTREAM",
};
static_assert(category_names.size() == static_cast<std::size_t>(Category::Upstream) + 1);

constexpr std::string_view name(Category category) { return category_names[static_cast<std::size_t>(category)]; }

struct Error {
    Category category = Category::Text;
    std::string detail;

    std::string text() const {
        if (category == Category::Text) return detail;
        const std::string_view prefix = name(category);
        std::string out;
        out.reserve(prefix.size() + 2 + detail.size());
        out += prefix;
        out += ": ";
        out += detail;
        return out;
    }

    // The error a text printed by `text` stood for. Only for what still
    // hands over text: the JSON library (below the program, it knows no
    // categories) and the two servers' `serve`, which return their failure
    // as text.
    static Error from_text(std::string text) {
        const std::string_view view = text;
        for (std::size_t i = 1; i < category_names.size(); ++i) {
            const std::string_view prefix = category_names[i];
            if (view.size() > prefix.size() + 1 && view.starts_with(prefix) && view[prefix.size()] == ':' &&
                view[prefix.size() + 1] == ' ') {
                return Error{static_cast<Category>(i), text.substr(prefix.size() + 2)};
            }
        }
        return Error{Category::Text, std::move(text)};
    }

    friend bool operator==(const Error&, const Error&) = default;
    friend bool operator==(const Error& error, std::string_view text) { return error.text() == text; }
    friend std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.text(); }
};

// The error value of a JSON reply is its text.
inline void to_json(nlohmann::json& out, const Error& error) { out = error.text(); }

inline std::unexpected<Error> fail(Category category, std::string_view detail) {
    return std::unexpected(Error{category, std::string(detail)});
}

// What a failed call hands on: an Error (or a layer's own error type) as it
// is, a text from an interface that still carries text as the error it prints.
inline std::unexpected<Error> propagate(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> propagate(std::string text) { return std::unexpected(Error::from_text(std::move(text))); }
template <class E>
std::unexpected<std::decay_t<E>> propagate(E&& error) {
    return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

}  // namespace vorlan_app

// Returns the error of a failed std::expected (a named one or a call).
#define VORLAN_PROPAGATE(expr)                                                       \
    do {                                                                             \
        if (auto&& vorlan_checked_ = (expr); !vorlan_checked_) {                     \
            return ::vorlan_app::propagate(std::move(vorlan_checked_).error());      \
        }                                                                            \
    } while (false)
