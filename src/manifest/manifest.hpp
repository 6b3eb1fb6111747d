// The project manifest `vorlan.app.json` in memory: its records, how they are
// read from a parsed JSON value, their written form (hashed into the project
// identity), and the checks and description of the extension settings.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.hpp"

namespace vorlan_app::manifest {

struct Connector {
    std::string id;
    std::string url;
    std::optional<Access> access;  // none: a text that names no rule
    std::optional<std::string> bearer_env;
    bool loopback_test = false;

    friend bool operator==(const Connector&, const Connector&) = default;
};

struct Webhook {
    std::string id;
    std::string route;
    std::string secret_env;

    friend bool operator==(const Webhook&, const Webhook&) = default;
};

struct Extensions {
    bool files = false;
    bool changes = false;
    std::vector<Connector> connectors;
    std::vector<Webhook> webhooks;

    // {"changes":..,"connectors":[{"access":..,"id":..}],"files":..,"webhooks":[ids]}
    Json describe() const;
    // Files or changes on, or any connector or webhook.
    bool used() const { return files || changes || !connectors.empty() || !webhooks.empty(); }

    friend bool operator==(const Extensions&, const Extensions&) = default;
};

inline constexpr std::string_view manifest_schema = "vorlan.web-project/0.2";

struct Route {
    std::string id;
    std::string entry;
    std::optional<Access> access;  // none: a text that names no rule
    bool write = false;
    bool actor = false;

    friend bool operator==(const Route&, const Route&) = default;
};

struct MigrationEntry {
    std::string key;
    std::string function;

    friend bool operator==(const MigrationEntry&, const MigrationEntry&) = default;
};

struct Migration {
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    std::vector<MigrationEntry> entries;

    friend bool operator==(const Migration&, const Migration&) = default;
};

struct Manifest {
    Extensions extensions;
    std::optional<Scope> storage_scope = Scope::Personal;  // none: a text that names no scope
    std::string schema;
    std::string name;
    std::string module;
    std::vector<std::string> sources;
    std::string ui;
    std::vector<Route> routes;
    std::uint32_t storage_version = 0;
    std::vector<Migration> migrations;

    friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Reads the manifest record from a parsed JSON value (shape and types only;
// values are checked by project loading, access and scope names included). The error is the reader's text,
// without category.
std::expected<Manifest, Error> read_manifest(const Json& value);

// The compact written form: every field of every record in declaration
// order, defaults spelled out, minimal string escaping.
std::expected<std::string, Error> write_manifest(const Manifest& manifest);

// 1 to 64 bytes of [A-Za-z0-9_-].
bool identifier(std::string_view text);

// A URI (RFC 3986) in one of the three forms a request target takes:
// absolute ("https://host:8443/p?q", or without a host: "https:///p",
// "mailto:x"), authority ("host:8443") or path ("/p?q"). Parts that were
// not given are empty.
struct Uri {
    enum class Form { Absolute, Authority, Path };
    Form form = Form::Path;
    std::string scheme;    // as written
    std::string userinfo;
    std::string host;      // an IP literal keeps its brackets
    std::string port;      // digits
    std::string path;
    std::string query;
    std::string fragment;
};

// Strict syntax check; nullopt when the text is none of the three forms.
std::optional<Uri> parse_uri(std::string_view text);

// The rules the manifest's extension settings must meet; the first failing
// rule's "EXTENSION: ..." text.
std::expected<void, Error> validate(const Manifest& manifest);

}  // namespace vorlan_app::manifest
