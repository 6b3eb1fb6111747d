/*
 * Converts a Manifest from JSON and back. Each record has a key array and a reader whose callback
 * handles a field by its index, with lists handing their elements to the reader of the nested
 * record; a failure travels up through the returned Status. Writing goes through Writer, which
 * appends to one buffer in the same field order as the key arrays. Reading does not judge every
 * value: an unknown access or scope name survives as an empty optional.
 */
#include "manifest/manifest.hpp"

#include <array>

#include "json/record.hpp"

namespace vorlan_app::manifest {

using json::Key;
using json::Shape;
using json::Status;

namespace {

// The reader picks a field by its position in this array, so changing the order here means
// renumbering the switch in read_connector. The other key arrays are tied to their readers in the
// same way.
constexpr std::array<Key, 5> connector_keys{
    {{"id"}, {"url"}, {"access"}, {"bearer_env", false}, {"loopback_test", false}}};
constexpr std::array<Key, 3> webhook_keys{{{"id"}, {"route"}, {"secret_env"}}};
constexpr std::array<Key, 4> extensions_keys{
    {{"files", false}, {"changes", false}, {"connectors", false}, {"webhooks", false}}};
constexpr std::array<Key, 5> route_keys{{{"id"}, {"entry"}, {"access"}, {"write", false}, {"actor", false}}};
constexpr std::array<Key, 2> entry_keys{{{"key"}, {"function"}}};
constexpr std::array<Key, 3> migration_keys{{{"from"}, {"to"}, {"entries"}}};
// Indexes run from 0 for extensions to 9 for migrations, which read_manifest takes in its default
// case. A key appended without a case of its own would land in that default and be read as
// migrations.
constexpr std::array<Key, 10> manifest_keys{{{"extensions", false},
                                              {"storage_scope", false},
                                              {"schema"},
                                              {"name"},
                                              {"module"},
                                              {"sources"},
                                              {"ui"},
                                              {"routes"},
                                              {"storage_version"},
                                              {"migrations", false}}};

// The rule a name stands for; a name of none is kept as none, for loading
// to refuse in its place among the other checks.
template <class E>
Status read_named(const Json& value, std::optional<E>& out, std::optional<E> (*named)(std::string_view)) {
    std::string text;
    VORLAN_PROPAGATE(json::read_string(value, text));
    // Succeeds with out empty when named does not know the text, so a caller must test out and not
    // only the Status.
    out = named(text);
    return {};
}

Status read_connector(const Json& value, Connector& out) {
    return json::read_record(value, Shape{"Connector", connector_keys}, [&](std::size_t index, const Json& field) {
        switch (index) {
            case 0: return json::read_string(field, out.id);
            case 1: return json::read_string(field, out.url);
            case 2: return read_named(field, out.access, access_named);
            case 3: return json::read_optional_string(field, out.bearer_env);
            default: return json::read_bool(field, out.loopback_test);
        }
    });
}

Status read_webhook(const Json& value, Webhook& out) {
    return json::read_record(value, Shape{"Webhook", webhook_keys}, [&](std::size_t index, const Json& field) {
        switch (index) {
            case 0: return json::read_string(field, out.id);
            case 1: return json::read_string(field, out.route);
            default: return json::read_string(field, out.secret_env);
        }
    });
}

Status read_extensions(const Json& value, Extensions& out) {
    return json::read_record(value, Shape{"Extensions", extensions_keys}, [&](std::size_t index, const Json& field) {
        switch (index) {
            case 0: return json::read_bool(field, out.files);
            case 1: return json::read_bool(field, out.changes);
            case 2: return json::read_list(field, out.connectors, read_connector);
            default: return json::read_list(field, out.webhooks, read_webhook);
        }
    });
}

Status read_route(const Json& value, Route& out) {
    return json::read_record(value, Shape{"Route", route_keys}, [&](std::size_t index, const Json& field) {
        switch (index) {
            case 0: return json::read_string(field, out.id);
            case 1: return json::read_string(field, out.entry);
            case 2: return read_named(field, out.access, access_named);
            case 3: return json::read_bool(field, out.write);
            default: return json::read_bool(field, out.actor);
        }
    });
}

Status read_entry(const Json& value, MigrationEntry& out) {
    return json::read_record(value, Shape{"MigrationEntry", entry_keys}, [&](std::size_t index, const Json& field) {
        return index == 0 ? json::read_string(field, out.key) : json::read_string(field, out.function);
    });
}

Status read_migration(const Json& value, Migration& out) {
    return json::read_record(value, Shape{"Migration", migration_keys}, [&](std::size_t index, const Json& field) {
        switch (index) {
            case 0: return json::read_u32(field, out.from);
            case 1: return json::read_u32(field, out.to);
            default: return json::read_list(field, out.entries, read_entry);
        }
    });
}

// Gives read_string the two-parameter form of an element reader, so that sources can go through
// read_list like the record lists.
Status read_source(const Json& value, std::string& out) { return json::read_string(value, out); }

// Compact writing of the fixed records, fields in declaration order.
class Writer {
public:
    // Appends text untouched, with no quotes, escapes or commas, so it suits braces and literals
    // such as null but not values from a manifest.
    void raw(std::string_view text) { out_ += text; }
    // Adds the quotes and escapes what JSON requires: the quote, the backslash and bytes below
    // 0x20. Other bytes are copied as they are, so UTF-8 sequences stay intact.
    void string(std::string_view text) {
        out_ += '"';
        for (const char c : text) {
            // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the <
            // 0x20 test below; the unsigned copy compares as 195.
            const auto byte = static_cast<unsigned char>(c);
            switch (c) {
                case '"': out_ += "\\\""; break;
                case '\\': out_ += "\\\\"; break;
                case '\b': out_ += "\\b"; break;
                case '\t': out_ += "\\t"; break;
                case '\n': out_ += "\\n"; break;
                case '\f': out_ += "\\f"; break;
                case '\r': out_ += "\\r"; break;
                default:
                    if (byte < 0x20) {
                        constexpr char hex[] = "0123456789abcdef";
                        out_ += "\\u00";
                        out_ += hex[byte >> 4];
                        out_ += hex[byte & 0xF];
                    } else {
                        out_ += c;
                    }
            }
        }
        out_ += '"';
    }
    // The comma goes before the name, so the first key of each object must pass first = true;
    // otherwise the object would open with "{,".
    void key(std::string_view name, bool first = false) {
        if (!first) out_ += ',';
        string(name);
        out_ += ':';
    }
    void boolean(bool value) { out_ += value ? "true" : "false"; }
    void number(std::uint32_t value) { out_ += std::to_string(value); }
    template <typename T, typename F>
    void list(const std::vector<T>& items, F&& each) {
        // The callback writes one item and no separator; two items come out as [a,b] and an empty
        // vector as [].
        out_ += '[';
        bool first = true;
        for (const auto& item : items) {
            if (!first) out_ += ',';
            first = false;
            each(item);
        }
        out_ += ']';
    }
    // Moves the buffer out, so it belongs at the very end, after the last write.
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// Writes every key even when the value is a default, so the object has the same shape each time.
void write_extensions(Writer& w, const Extensions& e) {
    w.raw("{");
    w.key("files", true);
    w.boolean(e.files);
    w.key("changes");
    w.boolean(e.changes);
    w.key("connectors");
    w.list(e.connectors, [&](const Connector& c) {
        w.raw("{");
        w.key("id", true);
        w.string(c.id);
        w.key("url");
        w.string(c.url);
        w.key("access");
        w.string(name(c.access));
        w.key("bearer_env");
        // An absent bearer_env is written as null, which keeps the key in place and differs from
        // an empty string.
        if (c.bearer_env) {
            w.string(*c.bearer_env);
        } else {
            w.raw("null");
        }
        w.key("loopback_test");
        w.boolean(c.loopback_test);
        w.raw("}");
    });
    w.key("webhooks");
    w.list(e.webhooks, [&](const Webhook& h) {
        w.raw("{");
        w.key("id", true);
        w.string(h.id);
        w.key("route");
        w.string(h.route);
        w.key("secret_env");
        w.string(h.secret_env);
        w.raw("}");
    });
    w.raw("}");
}

}  // namespace

// Fills a local Manifest through the callback and hands it over only if the whole record was read.
// A key for which the callback does not run leaves its member at the value Manifest starts with.
// Connector and webhook rules are checked separately by validate.
std::expected<Manifest, Error> read_manifest(const Json& value) {
    Manifest manifest;
    auto read = json::read_record(value, Shape{"Manifest", manifest_keys}, [&](std::size_t index, const Json& field) {
        switch (index) {
            case 0: return read_extensions(field, manifest.extensions);
            case 1: return read_named(field, manifest.storage_scope, scope_named);
            case 2: return json::read_string(field, manifest.schema);
            case 3: return json::read_string(field, manifest.name);
            case 4: return json::read_string(field, manifest.module);
            case 5: return json::read_list(field, manifest.sources, read_source);
            case 6: return json::read_string(field, manifest.ui);
            case 7: return json::read_list(field, manifest.routes, read_route);
            case 8: return json::read_u32(field, manifest.storage_version);
            default: return json::read_list(field, manifest.migrations, read_migration);
        }
    });
    VORLAN_PROPAGATE(read);
    return manifest;
}

// Equal manifests give identical text, since the key order is fixed, no spaces are added and list
// order is kept. Reordering the calls would change the output for an unchanged manifest.
std::expected<std::string, Error> write_manifest(const Manifest& m) {
    Writer w;
    w.raw("{");
    w.key("extensions", true);
    write_extensions(w, m.extensions);
    w.key("storage_scope");
    w.string(name(m.storage_scope));
    w.key("schema");
    w.string(m.schema);
    w.key("name");
    w.string(m.name);
    w.key("module");
    w.string(m.module);
    w.key("sources");
    w.list(m.sources, [&](const std::string& s) { w.string(s); });
    w.key("ui");
    w.string(m.ui);
    w.key("routes");
    w.list(m.routes, [&](const Route& r) {
        w.raw("{");
        w.key("id", true);
        w.string(r.id);
        w.key("entry");
        w.string(r.entry);
        w.key("access");
        w.string(name(r.access));
        w.key("write");
        w.boolean(r.write);
        w.key("actor");
        w.boolean(r.actor);
        w.raw("}");
    });
    w.key("storage_version");
    w.number(m.storage_version);
    w.key("migrations");
    w.list(m.migrations, [&](const Migration& g) {
        w.raw("{");
        w.key("from", true);
        w.number(g.from);
        w.key("to");
        w.number(g.to);
        w.key("entries");
        // Nested lists can share one Writer because it keeps no state about depth: each list holds
        // its own first flag and each object marks its first key.
        w.list(g.entries, [&](const MigrationEntry& e) {
            w.raw("{");
            w.key("key", true);
            w.string(e.key);
            w.key("function");
            w.string(e.function);
            w.raw("}");
        });
        w.raw("}");
    });
    w.raw("}");
    return w.take();
}

// Accepts 1 to 64 ASCII letters, digits, "_" or "-"; the empty string fails. validate applies it
// to connector and webhook ids.
bool identifier(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace vorlan_app::manifest
