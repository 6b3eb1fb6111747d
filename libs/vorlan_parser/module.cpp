// Whole sources: module header, imports, declarations, and project linking.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "vorlan_ast/propagate.hpp"
#include "vorlan_parser/parser.hpp"

namespace vorlan_parser::application02 {

namespace ast = vorlan_ast::application02;
namespace lx = vorlan_syntax::lexer;

namespace {

// Sum of all the sources of a project. The comparison is `>`, so exactly 1048576 bytes still pass;
// parse_module separately holds each source to lx::source_limit.
constexpr std::size_t project_source_limit = 1048576;
constexpr std::size_t module_limit = 32;
constexpr std::size_t import_limit = 32;
constexpr std::size_t field_limit = 64;
constexpr std::size_t param_limit = 32;
// Counts records and functions together, once per module and again on the linked program. Two
// modules with 100 and 60 declarations both parse, but their project has 160 and is refused.
constexpr std::size_t declaration_limit = 128;

// The offset is 0 because these failures concern a whole module or project and not a place in its
// text.
Diagnostic module_error(std::string message) { return ast::diagnostic(ast::codes::module, 0, std::move(message)); }

// "a" or "a.b.c": identifiers joined by ".".
std::expected<std::string, Diagnostic> module_path(Parser& p) {
    auto first = p.name();
    VORLAN_PROPAGATE(first);
    std::string path(*first);
    // A dot commits to another identifier, so `a.b.` fails in name() instead of ending the path
    // early.
    while (p.eat(".")) {
        auto next = p.name();
        VORLAN_PROPAGATE(next);
        path += '.';
        path += *next;
    }
    return path;
}

// `name: Type` items separated by commas, up to and past `close`; `add`
// takes each one (the opener is already read).
template <typename Add>
std::expected<void, Diagnostic> typed_names(Parser& p, std::string_view close, Add add) {
    // Testing for `close` before each item accepts an empty list, and also a comma right before
    // the closer: after `a: Int,` the loop comes back here and eats it. Without a comma between
    // two items, the expect(",") below fails.
    while (!p.eat(close)) {
        auto name = p.name();
        VORLAN_PROPAGATE(name);
        auto colon = p.expect(":");
        VORLAN_PROPAGATE(colon);
        auto t = p.ty();
        VORLAN_PROPAGATE(t);
        // The type is already consumed when `add` runs, so an error it makes with p.error() is
        // placed after the item and not on its name.
        auto added = add(*name, std::move(*t));
        VORLAN_PROPAGATE(added);
        if (p.eat(close)) break;
        auto comma = p.expect(",");
        VORLAN_PROPAGATE(comma);
    }
    return {};
}

// The caller has already eaten `record`. The fields are gathered in a local map and reach the
// program only when the whole declaration has been accepted.
std::expected<void, Diagnostic> record_decl(Parser& p, Program& program) {
    auto name = p.name();
    VORLAN_PROPAGATE(name);
    auto open = p.expect("{");
    VORLAN_PROPAGATE(open);
    ast::Fields fields;
    auto read = typed_names(p, "}", [&](std::string_view field, ast::Type t) -> std::expected<void, Diagnostic> {
        // try_emplace leaves the first field in place when the name is taken and reports false,
        // which turns a repeat into an error.
        if (!fields.try_emplace(std::string(field), std::move(t)).second) {
            return std::unexpected(p.error("duplicate field"));
        }
        return {};
    });
    VORLAN_PROPAGATE(read);
    std::string key(*name);
    // The size is tested after the closing brace, so 64 fields pass and 65 are read in full before
    // being refused. The key has to be looked up here, before it is moved into the map below.
    if (fields.size() > field_limit || program.records.contains(key)) {
        return std::unexpected(p.error("duplicate or oversized record"));
    }
    program.records.emplace(std::move(key), std::move(fields));
    return {};
}

// Reads what follows `fn`: name, parameters, `->` and return type, the effects clause, then the
// body. The order is fixed and no part may be left out.
std::expected<void, Diagnostic> function_decl(Parser& p, Program& program,
                                              const std::shared_ptr<ast::TreeArena>& arena) {
    auto name = p.name();
    VORLAN_PROPAGATE(name);
    auto open = p.expect("(");
    VORLAN_PROPAGATE(open);
    ast::Function fn;
    // The function holds a share of the arena its body is built under, so the arena outlives the
    // parse call that made it for as long as the function exists.
    fn.arena = arena;
    auto read = typed_names(p, ")", [&](std::string_view param, ast::Type t) -> std::expected<void, Diagnostic> {
        fn.params.push_back(ast::Param{std::string(param), std::move(t)});
        return {};
    });
    VORLAN_PROPAGATE(read);
    if (fn.params.size() > param_limit) return std::unexpected(p.error("parameter limit 32"));
    auto arrow = p.expect("->");
    VORLAN_PROPAGATE(arrow);
    auto ret = p.ty();
    VORLAN_PROPAGATE(ret);
    fn.ret = std::move(*ret);
    auto effects = p.expect("effects");
    VORLAN_PROPAGATE(effects);
    auto bracket = p.expect("[");
    VORLAN_PROPAGATE(bracket);
    // Exactly one effect is named. `effects []` is refused, so a function has to state that it is
    // pure; nothing is assumed for it.
    if (p.eat("pure")) {
        fn.storage = false;
    } else if (p.eat("storage")) {
        fn.storage = true;
    } else {
        return std::unexpected(p.error("effects [pure] or [storage] required"));
    }
    auto close = p.expect("]");
    VORLAN_PROPAGATE(close);
    auto body = p.block();
    VORLAN_PROPAGATE(body);
    fn.body = std::move(*body);
    // The name is checked last, so a repeated function is parsed to its closing brace first and
    // the error is placed after its body. The earlier function stays in the map unchanged.
    if (!program.functions.try_emplace(std::string(*name), std::move(fn)).second) {
        return std::unexpected(p.error("duplicate function"));
    }
    return {};
}

// Writes the byte length, a colon and the text, so that joined pieces cannot be confused: "ab"
// then "c" gives `2:ab1:c`, while "a" then "bc" gives `1:a2:bc`.
void append_counted(std::string& out, std::string_view text) {
    char digits[24];
    const auto [ptr, ec] = std::to_chars(digits, digits + sizeof digits, text.size());
    (void)ec;  // 24 digits always suffice for a size_t
    out.append(digits, ptr);
    out += ':';
    out += text;
}

std::string with_path(std::string_view path, const std::string& message) {
    std::string out;
    out.reserve(path.size() + 2 + message.size());
    out += path;
    out += ": ";
    out += message;
    return out;
}

// One module into `arena`, which must be in scope.
std::expected<ValidApplication, Diagnostic> parse_module(const lx::SourceInput& input, DeclarationObserver* observer,
                                                         const std::shared_ptr<ast::TreeArena>& arena) {
    // Tested before lexing, so an oversized source costs no more than this comparison.
    if (input.text.size() > lx::source_limit) {
        return std::unexpected(ast::diagnostic(ast::codes::limit, 0, "source exceeds 256 KiB"));
    }
    // Comments never reach the parser: the lexer leaves them out.
    lx::LexOutput lexed = lx::lex(input, lx::Comments::drop);
    // A single lexer diagnostic refuses the module. Just the first one is passed on, as text
    // inside the message, with offset 0 in the new diagnostic.
    if (!lexed.diagnostics.empty()) {
        return std::unexpected(ast::diagnostic(ast::codes::lex, 0, lexed.diagnostics.front().text()));
    }

    ValidApplication app;
    // The application owns a copy of the text, which parse_project later writes into the project
    // identity. The parser is given input.text instead, so the names it hands out do not depend on
    // where `app` is moved.
    app.source = std::string(input.text);
    Parser p(std::move(lexed.tokens), input.text);
    Program& program = app.program;

    auto header = p.expect("module");
    VORLAN_PROPAGATE(header);
    auto module = module_path(p);
    VORLAN_PROPAGATE(module);
    program.module = std::move(*module);
    auto semi = p.expect(";");
    VORLAN_PROPAGATE(semi);

    // Imports are accepted only between the header and the first declaration. A `use` further down
    // reaches the loop below and fails with "record or fn required".
    while (p.eat("use")) {
        auto path = module_path(p);
        VORLAN_PROPAGATE(path);
        auto as = p.expect("as");
        VORLAN_PROPAGATE(as);
        auto alias = p.name();
        VORLAN_PROPAGATE(alias);
        auto end = p.expect(";");
        VORLAN_PROPAGATE(end);
        // The alias is the key and the module path the value: `use a.b as c;` stores "a.b" under
        // "c". Two aliases may name the same module, but one alias cannot name two.
        auto [it, inserted] = program.imports.try_emplace(std::string(*alias), std::move(*path));
        // The size already includes the new entry, so the 32nd import passes and the 33rd is
        // refused.
        if (!inserted || program.imports.size() > import_limit) {
            return std::unexpected(p.error("duplicate import alias or import limit 32"));
        }
    }

    for (;;) {
        if (p.at_end()) {
            // A module with a header and imports alone is refused. Records without functions are
            // enough here, since a project may keep its shared types in such a module; parse()
            // asks for more.
            if (program.records.empty() && program.functions.empty()) {
                return std::unexpected(p.error("at least one declaration required"));
            }
            break;
        }
        if (p.eat("record")) {
            // Taken before record_decl moves past the name, so that the observer can be told which
            // declaration was just read.
            const std::string_view declared = p.raw();
            auto r = record_decl(p, program);
            VORLAN_PROPAGATE(r);
            // The observer is called after the declaration has entered `program`, so it finds the
            // new entry there. A declaration that fails is not reported.
            if (observer) {
                const ast::TreeArenaScope outside(nullptr);  // the observer's own nodes stay on the heap
                observer->record_declared(program, declared);
            }
        } else if (p.eat("fn")) {
            const std::string_view declared = p.raw();
            auto f = function_decl(p, program, arena);
            VORLAN_PROPAGATE(f);
            if (observer) {
                const ast::TreeArenaScope outside(nullptr);
                observer->function_declared(program, declared);
            }
        } else {
            return std::unexpected(p.error("record or fn required"));
        }
        // Checked after each declaration, so parsing stops at the 129th and does not run on
        // through the rest of the source.
        if (program.records.size() + program.functions.size() > declaration_limit) {
            return std::unexpected(p.error("declaration limit 128"));
        }
    }
    return app;
}

}  // namespace

// Parses one module and leaves its imports and dotted references as written; whether they lead
// anywhere is not checked. The scope covers the whole parse because parse_module expects the arena
// to be in force, and the functions keep the arena alive afterwards.
std::expected<ValidApplication, Diagnostic> parse_unlinked(const lx::SourceInput& input, DeclarationObserver* observer) {
    auto arena = std::make_shared<ast::TreeArena>();
    const ast::TreeArenaScope scope(arena.get());
    return parse_module(input, observer, arena);
}

// For a source that stands alone. It adds two rules to parse_unlinked: at least one function, and
// no imports, since there are no other modules here to resolve them against.
std::expected<ValidApplication, Diagnostic> parse(const lx::SourceInput& input, DeclarationObserver* observer) {
    auto app = parse_unlinked(input, observer);
    VORLAN_PROPAGATE(app);
    if (app->program.functions.empty()) return std::unexpected(module_error("at least one function required"));
    if (!app->program.imports.empty()) {
        return std::unexpected(module_error("imports require an explicit project source set"));
    }
    return app;
}

// Depth-first walk over imports. `visiting` holds the modules on the current path, `finished`
// those walked completely. If a imports b and c and both import d, the second arrival at d ends at
// once; if b imports a, then a is still in `visiting` and the cycle is reported.
std::expected<void, Diagnostic> visit_module(std::string_view name, const Modules& modules, NameSet& visiting,
                                             NameSet& finished) {
    if (finished.contains(name)) return {};
    const auto found = modules.find(name);
    // This also covers the entry itself, as the walk starts with its name.
    if (found == modules.end()) return std::unexpected(module_error("missing module " + std::string(name)));
    if (!visiting.emplace(name).second) return std::unexpected(module_error("import cycle at " + std::string(name)));
    for (const auto& [alias, path] : found->second.program.imports) {
        auto visited = visit_module(path, modules, visiting, finished);
        VORLAN_PROPAGATE(visited);
    }
    // The name has to leave `visiting` before the caller goes on to its next import, otherwise a
    // module shared by two importers would look like a cycle. The find cannot fail, because the
    // name was added above.
    visiting.erase(visiting.find(name));
    finished.emplace(name);
    return {};
}

// ---------------------------------------------------------------- Linker

std::string Linker::local_name(std::string_view name) const {
    // The final name of a declaration of this module. The entry module keeps its names bare; in
    // another module, such as `lib.math`, `add` becomes `lib.math::add`. The result must agree
    // with what symbol() and relink() write into references.
    if (module == entry) return std::string(name);
    std::string out;
    out.reserve(module.size() + 2 + name.size());
    out += module;
    out += "::";
    out += name;
    return out;
}

bool Linker::is_alias(std::string_view name) const {
    // Testing for an empty map first avoids building a string for each binding in modules without
    // imports.
    return !imports->empty() && imports->find(std::string(name)) != imports->end();
}

// Turns a reference into the final name of what it refers to, failing if the alias is not imported
// or the target module does not declare the symbol. `record` selects which of the two maps is
// searched, so a function cannot satisfy a type reference.
std::expected<std::string, Diagnostic> Linker::symbol(std::string_view name, bool record) const {
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) {
        // A plain record name is taken to be local without a check. A plain function name is
        // qualified only if this module declares it; otherwise it stays as written.
        if (record || application->functions.contains(std::string(name))) return local_name(name);
        return std::string(name);
    }
    const std::string alias(name.substr(0, dot));
    const std::string_view rest = name.substr(dot + 1);
    const auto import = imports->find(alias);
    if (import == imports->end()) return std::unexpected(module_error("undeclared import alias " + alias));
    const std::string& path = import->second;
    const auto target = modules->find(path);
    const std::string key(rest);
    // With `use lib.math as m;`, the reference `m.add` looks for the key "add" in the functions of
    // `lib.math` and yields `lib.math::add`. This relies on the maps of all modules still having
    // their short keys.
    const bool declared = target != modules->end() && (record ? target->second.program.records.contains(key)
                                                              : target->second.program.functions.contains(key));
    if (!declared) return std::unexpected(module_error("module " + path + " has no symbol " + key));
    if (path == entry) return key;
    std::string out;
    out.reserve(path.size() + 2 + key.size());
    out += path;
    out += "::";
    out += key;
    return out;
}

// Rewrites one reference in place; a plain name never needs another module.
std::expected<void, Diagnostic> Linker::relink(std::string& name, bool record) const {
    // Must run once per reference. A name already linked to `lib.math::add` contains a dot, and a
    // second run would take `lib` for an import alias.
    if (name.find('.') == std::string::npos) {
        if (module != entry && (record || application->functions.contains(name))) {
            // Both parts go to the front, so the separator is inserted first: `add`, then `::add`,
            // then `lib.math::add`.
            name.insert(0, "::");
            name.insert(0, module);
        }
        return {};
    }
    auto linked = symbol(name, record);
    VORLAN_PROPAGATE(linked);
    name = std::move(*linked);
    return {};
}

std::expected<void, Diagnostic> Linker::ty(ast::Type& type) const {
    // Goes down through the element types with a loop, so `List<Result<m.Item>>` ends at `m.Item`,
    // the one part that holds a name to rewrite.
    ast::Type* t = &type;
    while ((t->tag == ast::Type::Tag::List || t->tag == ast::Type::Tag::Result) && t->inner) t = t->inner.get();
    if (t->tag != ast::Type::Tag::Record) return {};
    return relink(t->name, true);
}

// Walks the expression and rewrites record and call names in place. Kinds with neither a reference
// nor sub-expressions fall through to the final return. A failure stops the walk and leaves the
// tree partly rewritten, so the caller has to drop it.
std::expected<void, Diagnostic> Linker::expr(ast::Expr& e) const {
    return std::visit(
        [this](auto& k) -> std::expected<void, Diagnostic> {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, ast::expr::List>) {
                for (ast::Expr& item : k.items) {
                    auto r = expr(item);
                    VORLAN_PROPAGATE(r);
                }
            } else if constexpr (std::is_same_v<K, ast::expr::Record>) {
                auto linked = relink(k.name, true);
                VORLAN_PROPAGATE(linked);
                for (auto& [field, value] : k.fields) {
                    auto r = expr(value);
                    VORLAN_PROPAGATE(r);
                }
            } else if constexpr (std::is_same_v<K, ast::expr::Unary>) {
                return expr(*k.operand);
            } else if constexpr (std::is_same_v<K, ast::expr::Binary>) {
                auto l = expr(*k.lhs);
                VORLAN_PROPAGATE(l);
                return expr(*k.rhs);
            } else if constexpr (std::is_same_v<K, ast::expr::Call>) {
                // The parser has already folded `m.add(...)` into a call whose name is the string
                // "m.add", so the alias is resolved here and not in the Field branch.
                auto linked = relink(k.name, false);
                VORLAN_PROPAGATE(linked);
                for (ast::Expr& arg : k.args) {
                    auto r = expr(arg);
                    VORLAN_PROPAGATE(r);
                }
            } else if constexpr (std::is_same_v<K, ast::expr::Field>) {
                // The field name is not a module reference; only the base can contain something to
                // link.
                return expr(*k.base);
            } else if constexpr (std::is_same_v<K, ast::expr::Index>) {
                auto b = expr(*k.base);
                VORLAN_PROPAGATE(b);
                return expr(*k.index);
            }
            return {};
        },
        e.kind);
}

std::expected<void, Diagnostic> Linker::block(ast::Block& statements) const {
    for (ast::Statement& s : statements) {
        auto linked = std::visit(
            [this](auto& k) -> std::expected<void, Diagnostic> {
                using K = std::decay_t<decltype(k)>;
                if constexpr (std::is_same_v<K, ast::stmt::Let>) {
                    // A binding with the name of an alias would give `m.x` two readings, a field
                    // of the binding or a symbol of the module, so it is refused. Parameters get
                    // the same check in parse_project.
                    if (is_alias(k.name)) return std::unexpected(module_error("binding shadows import alias"));
                    auto t = ty(k.ty);
                    VORLAN_PROPAGATE(t);
                    return expr(k.value);
                } else if constexpr (std::is_same_v<K, ast::stmt::If>) {
                    auto c = expr(k.cond);
                    VORLAN_PROPAGATE(c);
                    auto t = block(k.then);
                    VORLAN_PROPAGATE(t);
                    // Without an `else` this list is empty and the call returns at once.
                    return block(k.otherwise);
                } else if constexpr (std::is_same_v<K, ast::stmt::While>) {
                    auto c = expr(k.cond);
                    VORLAN_PROPAGATE(c);
                    return block(k.body);
                } else {
                    // Assign, Return and expression statements: the value only.
                    return expr(k.value);
                }
            },
            s.kind);
        VORLAN_PROPAGATE(linked);
    }
    return {};
}

// ---------------------------------------------------------------- Projects

std::expected<ValidApplication, Diagnostic> parse_project(std::span<const lx::SourceInput> sources,
                                                          std::string_view entry) {
    // The limits are applied before anything is parsed, and an empty source list is refused with
    // the same message.
    std::size_t total = 0;
    for (const lx::SourceInput& s : sources) total += s.text.size();
    if (sources.empty() || sources.size() > module_limit || total > project_source_limit) {
        return std::unexpected(module_error("project limit: 32 modules and 1 MiB source"));
    }

    // One arena for every module: linking moves functions between them.
    auto arena = std::make_shared<ast::TreeArena>();
    const ast::TreeArenaScope scope(arena.get());
    Modules modules;
    for (const lx::SourceInput& s : sources) {
        auto parsed = parse_module(s, nullptr, arena);
        if (!parsed) {
            // The offset belongs to one source among several, so the path goes in front of the
            // message to tell which. Code and offset are kept.
            Diagnostic d = std::move(parsed.error());
            d.message = with_path(s.path, d.message);
            return std::unexpected(std::move(d));
        }
        // The name is copied out first because the next statement moves the whole application into
        // the map. Modules are keyed by the name in their header, not by their path.
        std::string name = parsed->program.module;
        if (!modules.try_emplace(std::move(name), std::move(*parsed)).second) {
            return std::unexpected(module_error("duplicate module"));
        }
    }

    NameSet visiting;
    NameSet finished;
    // Once this succeeds, the entry exists, each import reached leads to a module of the project,
    // and no import cycle remains among them.
    auto walked = visit_module(entry, modules, visiting, finished);
    VORLAN_PROPAGATE(walked);
    // `finished` receives only names found in `modules`, so a smaller count means that some module
    // was not reached.
    if (finished.size() < modules.size()) {
        return std::unexpected(module_error("project contains a module unreachable from its entry"));
    }

    ValidApplication out;
    // For a project, `source` is not program text but an identity: the tag, a zero byte, the
    // counted entry name, then the counted name and source of each module. Paths are not part of
    // it, so moving a file does not change it.
    std::string& identity = out.source;
    // An estimate that allows 64 bytes per module for its name and length prefixes. Longer names
    // just make the string grow.
    identity.reserve(project_identity_tag.size() + 1 + 24 + entry.size() + total + modules.size() * 64);
    identity += project_identity_tag;
    identity += '\0';
    append_counted(identity, entry);
    for (const auto& [name, module] : modules) {
        append_counted(identity, name);
        append_counted(identity, module.source);
    }

    // Linked in place: only the keys of other modules' maps are consulted,
    // and those never change.
    for (auto& [name, module] : modules) {
        Program& program = module.program;
        // The linker borrows the name, the entry and the maps, so it is used only within this
        // iteration. It checks references against short keys, which is why declarations get their
        // final names in a separate loop afterwards.
        const Linker linker{name, entry, &program.imports, &program, &modules};
        for (auto& [record, fields] : program.records) {
            for (auto& [field, type] : fields) {
                auto r = linker.ty(type);
                VORLAN_PROPAGATE(r);
            }
        }
        for (auto& [fname, fn] : program.functions) {
            if (!program.imports.empty()) {
                for (const ast::Param& param : fn.params) {
                    if (program.imports.contains(param.name)) {
                        return std::unexpected(module_error("parameter shadows import alias"));
                    }
                }
            }
            for (ast::Param& param : fn.params) {
                auto r = linker.ty(param.ty);
                VORLAN_PROPAGATE(r);
            }
            auto r = linker.ty(fn.ret);
            VORLAN_PROPAGATE(r);
            auto b = linker.block(fn.body);
            VORLAN_PROPAGATE(b);
        }
    }

    Program& linked = out.program;
    // Moves the declarations into one program under the names that local_name gives them, the same
    // names the references now carry.
    for (auto& [name, module] : modules) {
        const Linker linker{name, entry, &module.program.imports, &module.program, &modules};
        for (auto& [record, fields] : module.program.records) {
            linked.records.emplace(linker.local_name(record), std::move(fields));
        }
        for (auto& [fname, fn] : module.program.functions) {
            linked.functions.emplace(linker.local_name(fname), std::move(fn));
        }
    }
    // Each module has passed this limit by itself; here it applies to the sum.
    if (linked.records.size() + linked.functions.size() > declaration_limit) {
        return std::unexpected(module_error("project declaration limit 128"));
    }
    // The linked program has no imports: the references have been resolved, so the aliases are no
    // longer needed.
    linked.module = std::string(entry);
    return out;
}

}  // namespace vorlan_parser::application02
