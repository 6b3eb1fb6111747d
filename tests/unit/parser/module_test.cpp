// Whole sources and projects: headers, imports, declarations, linking,
// identity text and every refusal.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

using namespace parser_test;

// Builds long lists for the limit tests. numbered("p#: Int", 3, ", ") gives "p0: Int, p1: Int, p2:
// Int". Each "#" of one copy gets the same index, so "use lib# as a#;" pairs lib4 with a4.
std::string numbered(std::string_view pattern, std::size_t n, std::string_view sep = " ") {
    // Every "#" in the pattern becomes the index.
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        // The separator goes between copies and not after the last one; callers that want a
        // trailing comma or newline add it themselves.
        if (i) out += sep;
        for (char c : pattern) {
            if (c == '#') {
                out += std::to_string(i);
            } else {
                out += c;
            }
        }
    }
    return out;
}

// The result has exactly `size` bytes only if the text is at most size - 3 bytes long, because the
// newline and the two slashes are added in any case. A longer text comes back over the requested
// size, which is why callers that depend on the size assert it.
std::string pad_to(std::string text, std::size_t size) {
    // Pads with a trailing comment line so the source stays valid.
    text += "\n//";
    while (text.size() < size) text += 'x';
    return text;
}

// The smallest complete function, used where a test needs a valid declaration but does not care
// which one.
constexpr std::string_view fn_one = "fn f() -> Int effects [pure] { return 1; }";

// Uses parse_unlinked because the source has imports, which vp::parse refuses. Nothing is resolved
// at this stage, so the modules x.y and z need not exist.
TEST(ModuleParsing, HeaderImportsAndDeclarations) {
    const std::string text = R"(module a.b.c; // header
use x.y as first;
use z as second;
record R { b: List<Int>, a: first.T, }
record Empty { }
fn g(p: Int, q: R,) -> Result<R> effects [storage] { }
fn f() -> Int effects [pure] { return 1; }
)";
    auto app = vp::parse_unlinked(input(text));
    ASSERT_TRUE(app.has_value()) << app.error().text();
    const ast::Program& p = app->program;
    // The source is kept byte for byte, including the header comment.
    EXPECT_EQ(app->source, text);
    EXPECT_EQ(p.module, "a.b.c");
    // The map is keyed by alias with the module path as value, the reverse of the order in the
    // "use" line.
    EXPECT_EQ(p.imports, (std::map<std::string, std::string>{{"first", "x.y"}, {"second", "z"}}));
    ASSERT_EQ(p.records.size(), 2u);
    EXPECT_TRUE(p.records.at("Empty").empty());
    const ast::Fields& r = p.records.at("R");
    ASSERT_EQ(r.size(), 2u);
    // Fields are held sorted by name: "b" is written first in the record, yet "a" comes first
    // here. Parameters keep their written order.
    EXPECT_EQ(r.begin()->first, "a");
    // The alias stays in the type name as written. Turning it into a module name is the linker's
    // work.
    EXPECT_EQ(r.at("a").text(), "Record(\"first.T\")");
    EXPECT_EQ(r.at("b").text(), "List(Int)");
    const ast::Function& g = p.functions.at("g");
    ASSERT_EQ(g.params.size(), 2u);
    EXPECT_EQ(g.params[0].name, "p");
    EXPECT_EQ(g.params[1].name, "q");
    EXPECT_EQ(g.params[1].ty.text(), "Record(\"R\")");
    EXPECT_EQ(g.ret.text(), "Result(Record(\"R\"))");
    EXPECT_TRUE(g.storage);
    // A function that promises a Result may have an empty body at this level, since missing
    // returns are not a matter for the parser.
    EXPECT_TRUE(g.body.empty());
    EXPECT_FALSE(p.functions.at("f").storage);
}

// The accepting side of each limit: 32 imports, 64 fields, 32 parameters and 128 declarations. The
// rejected cases below go one past each of them, so a changed limit has to be updated in both
// tests.
TEST(ModuleParsing, ListLimitsAcceptTheirMaximum) {
    const std::string imports = "module m;\n" + numbered("use lib# as a#;", 32, "\n") + "\n" + std::string(fn_one);
    auto with_imports = vp::parse_unlinked(input(imports));
    ASSERT_TRUE(with_imports.has_value()) << with_imports.error().text();
    EXPECT_EQ(with_imports->program.imports.size(), 32u);

    const std::string fields = "module m; record R { " + numbered("f#: Int", 64, ", ") + " }";
    auto with_fields = vp::parse_unlinked(input(fields));
    ASSERT_TRUE(with_fields.has_value()) << with_fields.error().text();
    EXPECT_EQ(with_fields->program.records.at("R").size(), 64u);

    const std::string params = "module m; fn f(" + numbered("p#: Int", 32, ", ") + ") -> Int effects [pure] { }";
    auto with_params = vp::parse_unlinked(input(params));
    ASSERT_TRUE(with_params.has_value()) << with_params.error().text();
    EXPECT_EQ(with_params->program.functions.at("f").params.size(), 32u);
    // Numbering starts at 0, so the thirty-second parameter is p31. This shows that the last one
    // was stored and not merely counted.
    EXPECT_EQ(with_params->program.functions.at("f").params[31].name, "p31");

    // Records and functions draw on one shared allowance: 64 of each fill the 128 exactly.
    const std::string decls = "module m; " + numbered("record R# { }", 64) + " " +
                              numbered("fn f#() -> Int effects [pure] { }", 64);
    auto with_decls = vp::parse_unlinked(input(decls));
    ASSERT_TRUE(with_decls.has_value()) << with_decls.error().text();
    EXPECT_EQ(with_decls->program.records.size() + with_decls->program.functions.size(), 128u);
}

// One refused source with its message. The mark is removed before parsing, so the offset counts
// bytes of the text without it.
struct ErrorCase {
    std::string text;  // backquote marks the expected offset
    const char* message;
};

TEST(ModuleParsing, RejectedModules) {
    const std::string f = std::string(fn_one);
    // The mark shows how far the parser had read when it gave up. A missing token is reported at
    // the token found in its place, or at the end of the text. Duplicates and limits are noticed
    // after the whole item has been read, so a repeated import alias is reported after its
    // semicolon and an oversized record after its closing brace. Functions clash by name alone,
    // even with another return type and effect. The declaration limit counts both kinds: 65
    // records + 63 functions + 1 more makes 129.
    const std::vector<ErrorCase> cases = {
        {"module m;`", "at least one declaration required"},
        {"module m; // only a comment\n`", "at least one declaration required"},
        {"module m;\nuse a as b;\n`", "at least one declaration required"},
        {"`", "expected module"},
        {"`mod m; " + f, "expected module"},
        {"module `; " + f, "identifier required"},
        {"module a.`; " + f, "identifier required"},
        {"module m`", "expected ;"},
        {"module m `use a as b;", "expected ;"},
        {"module m; use a.b `x; " + f, "expected as"},
        {"module m; use a.b as `fn;", "identifier required"},
        {"module m; use `1 as x;", "identifier required"},
        {"module m; use a as x `" + f, "expected ;"},
        {"module m; use a as x; use b as x; `" + f, "duplicate import alias or import limit 32"},
        {"module m; use a as x; use a as x; `" + f, "duplicate import alias or import limit 32"},
        {"module m;\n" + numbered("use lib# as a#;", 33, "\n") + " `" + f, "duplicate import alias or import limit 32"},
        {"module m; " + f + " `use a.b as x;", "record or fn required"},
        {"module m; `let x: Int = 1;", "record or fn required"},
        {"module m; " + f + " `}", "record or fn required"},
        {"module m; `func f() -> Int effects [pure] { }", "record or fn required"},
        {"module m; record `1 { }", "identifier required"},
        {"module m; record R `( )", "expected {"},
        {"module m; record R { a `Int }", "expected :"},
        {"module m; record R { a: Int `b: Int }", "expected ,"},
        {"module m; record R { a: Int, a: Bool `}", "duplicate field"},
        {"module m; record R { a: Int, a: Bool`, }", "duplicate field"},
        {"module m; record R { " + numbered("f#: Int", 65, ", ") + " } `" + f, "duplicate or oversized record"},
        {"module m; record R { a: Int } record R { b: Int }`", "duplicate or oversized record"},
        {"module m; fn `1() -> Int effects [pure] { }", "identifier required"},
        {"module m; fn f `-> Int effects [pure] { }", "expected ("},
        {"module m; fn f(`1: Int) -> Int effects [pure] { }", "identifier required"},
        {"module m; fn f(a `Int) -> Int effects [pure] { }", "expected :"},
        {"module m; fn f(a: Int `b: Int) -> Int effects [pure] { }", "expected ,"},
        {"module m; fn f(" + numbered("p#: Int", 33, ", ") + ") `-> Int effects [pure] { }", "parameter limit 32"},
        {"module m; fn f() `Int effects [pure] { }", "expected ->"},
        {"module m; fn f() -> Int `[pure] { }", "expected effects"},
        {"module m; fn f() -> Int effects `pure { }", "expected ["},
        {"module m; fn f() -> Int effects [`] { }", "effects [pure] or [storage] required"},
        {"module m; fn f() -> Int effects [pure`, storage] { }", "expected ]"},
        {"module m; fn f() -> Int effects [`Storage] { }", "effects [pure] or [storage] required"},
        {"module m; fn f() -> Int effects [pure] `return 1;", "expected {"},
        {"module m; fn f() -> Int effects [pure] { } fn f() -> Int effects [pure] { }`", "duplicate function"},
        {"module m; fn f() -> Int effects [pure] { } fn f() -> Bool effects [storage] { } `record R { }",
         "duplicate function"},
        {"module m; " + numbered("record R# { }", 65) + " " + numbered("fn f#() -> Int effects [pure] { }", 63) +
             " fn last() -> Int effects [pure] { }`",
         "declaration limit 128"},
        {"module m; " + numbered("fn f#() -> Int effects [pure] { }", 128) + " record Z { } `fn",
         "declaration limit 128"},
    };
    for (const ErrorCase& c : cases) {
        const Marked m = marked(c.text);
        // A row without a mark would have no expected offset, so it stops the test here instead of
        // giving a confusing mismatch later.
        ASSERT_NE(m.offset, std::string::npos) << c.text;
        auto app = vp::parse_unlinked(input(m.text));
        ASSERT_FALSE(app.has_value()) << c.text;
        // All of these are syntax errors, including the duplicates and limits. Only the overall
        // source size has a code of its own.
        EXPECT_EQ(app.error().code, ast::codes::syntax) << c.text;
        EXPECT_EQ(app.error().message, c.message) << c.text;
        EXPECT_EQ(app.error().offset, m.offset) << c.text;
    }
}

TEST(ModuleParsing, SizeLimitIsCheckedFirst) {
    // 262144 is 256 * 1024, the largest single source accepted. The filler is a comment, so the
    // only thing under test is the length.
    const std::string exact = pad_to("module m; " + std::string(fn_one), 262144);
    // Checks the padding first; if the text were shorter, the test would no longer touch the
    // boundary.
    ASSERT_EQ(exact.size(), 262144u);
    EXPECT_TRUE(vp::parse(input(exact)).has_value());
    // One byte more fails, even when the extra byte would not lex.
    const std::string over = exact + "#";
    auto app = vp::parse(input(over));
    ASSERT_FALSE(app.has_value());
    // The code is limit and the offset is 0, because the refusal concerns the source as a whole
    // and not a place in it.
    EXPECT_EQ(app.error(), ast::diagnostic(ast::codes::limit, 0, "source exceeds 256 KiB"));
}

TEST(ModuleParsing, LexerDiagnosticBecomesTheError) {
    // The text is also not a module, but the lexer's complaint is the one reported.
    auto app = vp::parse(input("a # b"));
    ASSERT_FALSE(app.has_value());
    EXPECT_EQ(app.error().text(),
              "VOR-E-APP-LEX at byte 0: SyntaxDiagnostic { code: UnknownCharacter, file: \"app.vorlan\", span: "
              "SourceRange { start: SourcePosition { line: 1, column: 3 }, end: SourcePosition { line: 1, column: 4 "
              "} }, message: \"The source character is not part of VORLAN 0.1.\", expected: [Token], actual: "
              "DiagnosticActual { kind: UnknownCharacter, lexeme: \"#\", byte_span: None }, cause: Lex003, fixes: "
              "[], byte_span: Span { start: 2, end: 3 }, recovery: Recovery { action: ConsumeErrorToken, boundary: "
              "AfterInvalidScalar, token: None } }");
    // Only the first of several diagnostics is shown; the lexer runs before
    // any syntax is looked at.
    const std::vector<std::string> sources = {"module m; fn f() -> Int effects [pure] { return 007 + $; }",
                                              "$ module", std::string("module m;\xff"), "x = \"open"};
    // The expected text is taken from the lexer itself, so this loop checks how its first
    // diagnostic is passed on and does not fix the wording.
    for (const std::string& text : sources) {
        const lx::LexOutput lexed = lx::lex(input(text));
        // Needed before front() is called, and it proves that each sample really fails to lex.
        ASSERT_FALSE(lexed.diagnostics.empty()) << text;
        auto r = vp::parse(input(text));
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error(), ast::diagnostic(ast::codes::lex, 0, lexed.diagnostics.front().text())) << text;
    }
}

TEST(SingleSource, RulesOfASingleApplication) {
    // parse_unlinked accepts a module of records alone, because a library may consist of them. An
    // application given as a single source needs a function.
    auto records_only = vp::parse(input("module m; record R { }"));
    ASSERT_FALSE(records_only.has_value());
    EXPECT_EQ(records_only.error(), ast::diagnostic(ast::codes::module, 0, "at least one function required"));

    // There is a function here, so the import is the only cause left for the refusal.
    auto with_import = vp::parse(input("module m; use a.b as x; " + std::string(fn_one)));
    ASSERT_FALSE(with_import.has_value());
    EXPECT_EQ(with_import.error(),
              ast::diagnostic(ast::codes::module, 0, "imports require an explicit project source set"));

    // Names are kept as written (nothing is qualified) and the identity
    // text is the source, comments and blanks included.
    const std::string text = "module shop.app;  // x\nrecord T { a: Int }\nfn f(t: T) -> T effects [pure] { return g(t); }\n";
    auto app = vp::parse(input(text));
    ASSERT_TRUE(app.has_value()) << app.error().text();
    EXPECT_EQ(app->source, text);
    // A project gives types of non-entry modules a module prefix; a single source keeps the plain
    // "T". The call to the undeclared g is also left for a later stage.
    EXPECT_EQ(app->program.functions.at("f").ret.text(), "Record(\"T\")");
    EXPECT_EQ(show(app->program.functions.at("f").body), "{ return g(t); }");
}

// ---------------------------------------------------------------- projects

struct Src {
    std::string path;
    std::string text;
};

// Wraps parse_project so that tests can write path and text pairs. The order of the sources is
// passed on unchanged, which the identity test relies on when it reverses them.
std::expected<vp::ValidApplication, ast::Diagnostic> link(const std::vector<Src>& sources, std::string_view entry) {
    std::vector<lx::SourceInput> inputs;
    for (const Src& s : sources) inputs.push_back(lx::SourceInput{s.path, s.text});
    return vp::parse_project(inputs, entry);
}

// Three modules in which app.util is reached twice, as util and as u, and in which helper exists
// both in the entry and in app.util. ghost uses a type and a function that are declared nowhere,
// to show what linking does with such names.
const std::vector<Src> shop = {
    {"app/main.vorlan", R"(module app.main;
use app.models as models;
use app.util as util;

fn list(n: Int) -> List<models.Task> effects [pure] {
    let t: models.Task = models.Task { id: util.twice(n), tags: [] };
    return [t];
}

fn helper(x: Int) -> Int effects [storage] {
    if (x > 0) { return local(x); }
    return len([x]);
}

fn local(x: Int) -> Int effects [pure] { return x; }
)"},
    {"app/models.vorlan", R"(module app.models;
use app.util as u;
record Task { id: Int, tags: List<Tag> }
record Tag { name: String }
fn make(id: Int) -> Result<Task> effects [pure] {
    return ok(Task { id: u.twice(id), tags: [] });
}
fn ghost() -> Ghost effects [pure] { return unknown(1); }
)"},
    {"app/util.vorlan", R"(module app.util;
fn twice(x: Int) -> Int effects [pure] { return helper(x) * 2; }
fn helper(x: Int) -> Int effects [pure] { return x; }
)"},
};

// Turns a whole program into text so that one comparison covers names, types, effects and bodies.
// The lines follow the iteration order of the program's containers: imports, then records, then
// functions.
std::string describe(const ast::Program& p) {
    std::string out = "module " + p.module + "\n";
    // A linked program is expected to print no "use" line, so any imports left over after linking
    // would show up in the comparison.
    for (const auto& [alias, path] : p.imports) out += "use " + path + " as " + alias + "\n";
    for (const auto& [name, fields] : p.records) {
        out += "record " + name + " {";
        for (const auto& [field, type] : fields) out += " " + field + ": " + type.text();
        out += " }\n";
    }
    for (const auto& [name, fn] : p.functions) {
        out += "fn " + name + "(";
        // A space follows each parameter, including the last, hence the "(x: Int )" in the
        // expected texts.
        for (const ast::Param& param : fn.params) out += param.name + ": " + param.ty.text() + " ";
        out += ") -> " + fn.ret.text() + (fn.storage ? " storage " : " pure ") + show(fn.body) + "\n";
    }
    return out;
}

// Names of the entry module stay bare; those of other modules become module::name wherever they
// are declared or used. The two helper functions can therefore live side by side.
TEST(ProjectLinking, QualifiesEveryNameOutsideTheEntry) {
    auto app = link(shop, "app.main");
    ASSERT_TRUE(app.has_value()) << app.error().text();
    // Type names are qualified even when undeclared, so Ghost becomes app.models::Ghost, while the
    // call to unknown keeps its bare name. Aliases are gone: util.twice and u.twice both print as
    // app.util::twice.
    EXPECT_EQ(describe(app->program),
              "module app.main\n"
              "record app.models::Tag { name: String }\n"
              "record app.models::Task { id: Int tags: List(Record(\"app.models::Tag\")) }\n"
              "fn app.models::ghost() -> Record(\"app.models::Ghost\") pure { return unknown(1); }\n"
              "fn app.models::make(id: Int ) -> Result(Record(\"app.models::Task\")) pure "
              "{ return ok(app.models::Task{id: app.util::twice(id), tags: []}); }\n"
              "fn app.util::helper(x: Int ) -> Int pure { return x; }\n"
              "fn app.util::twice(x: Int ) -> Int pure { return (app.util::helper(x) * 2); }\n"
              "fn helper(x: Int ) -> Int storage { if (x > 0) { return local(x); } else { } return len([x]); }\n"
              "fn list(n: Int ) -> List(Record(\"app.models::Task\")) pure "
              "{ let t: Record(\"app.models::Task\") = app.models::Task{id: app.util::twice(n), tags: []}; "
              "return [t]; }\n"
              "fn local(x: Int ) -> Int pure { return x; }\n");
}

// Spells out the bytes that identify a project: a tag, a zero byte, the entry name, then the name
// and text of each module. Paths are not included, so moving a file does not change the identity.
TEST(ProjectLinking, IdentityTextCoversEntryAndEveryModule) {
    auto app = link(shop, "app.main");
    ASSERT_TRUE(app.has_value()) << app.error().text();
    std::string expected = "vorlan-app-project-link-02";
    ASSERT_EQ(expected.size(), 26u);
    // Added as a single character, because a zero inside a plain string literal would end the text
    // when it is converted.
    expected += '\0';
    // Each part is preceded by its length, as in 8 for app.main, so the border between a name and
    // a text cannot be shifted without changing the result. The entry stands here once by itself
    // and again below as a module.
    expected += "8:app.main";
    expected += "8:app.main" + std::to_string(shop[0].text.size()) + ":" + shop[0].text;
    expected += "10:app.models" + std::to_string(shop[1].text.size()) + ":" + shop[1].text;
    expected += "8:app.util" + std::to_string(shop[2].text.size()) + ":" + shop[2].text;
    EXPECT_EQ(app->source, expected);

    // The order of the sources changes nothing.
    const std::vector<Src> reversed(shop.rbegin(), shop.rend());
    // Both the identity text and the linked program must match, so a caller may collect the files
    // in any order.
    auto again = link(reversed, "app.main");
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(again->source, app->source);
    EXPECT_EQ(describe(again->program), describe(app->program));

    // Another entry gives another identity, and names follow the entry.
    const std::vector<Src> util_only = {shop[2]};
    auto util = link(util_only, "app.util");
    ASSERT_TRUE(util.has_value()) << util.error().text();
    // With one module the name appears twice in a row: first as the entry, then as the start of
    // that module's own part.
    EXPECT_EQ(util->source, std::string(vp::project_identity_tag) + '\0' + "8:app.util8:app.util" +
                                std::to_string(shop[2].text.size()) + ":" + shop[2].text);
    EXPECT_TRUE(util->program.functions.contains("twice"));
    // The same function that printed app.util::helper under the other entry now calls a bare
    // helper, because its module is the entry.
    EXPECT_EQ(show(util->program.functions.at("twice").body), "{ return (helper(x) * 2); }");
}

// Module c is reached both from a directly and through b, but its record must appear once. No
// module has a function, which a project allows and a single source does not.
TEST(ProjectLinking, SharedModuleIsLinkedOnceAndNeedsNoFunction) {
    const std::vector<Src> sources = {
        {"a.vorlan", "module a; use b as b; use c as c; record A { x: b.B }"},
        {"b.vorlan", "module b; use c as c; record B { y: c.C }"},
        {"c.vorlan", "module c; record C { }"},
    };
    auto app = link(sources, "a");
    ASSERT_TRUE(app.has_value()) << app.error().text();
    EXPECT_EQ(describe(app->program),
              "module a\nrecord A { x: Record(\"b::B\") }\nrecord b::B { y: Record(\"c::C\") }\nrecord c::C { }\n");
}

TEST(ProjectLinking, SizeAndCountLimits) {
    // 32 modules of exactly 32 KiB each: 1 MiB in all, the most accepted.
    std::vector<Src> sources;
    // Main imports the 31 other modules, so each of them is reachable; an unreachable one would be
    // refused before the limits could be shown to hold.
    std::string main = "module main;\n" + numbered("use m# as a#;", 31, "\n") + "\n";
    for (int f = 0; f < 4; ++f) {
        main += "fn f" + std::to_string(f) + "(x: Int) -> Int effects [pure] {\n";
        for (int i = 0; i < 31; ++i) main += "    let v" + std::to_string(i) + ": Int = a" + std::to_string(i) + ".g0(x) * 2;\n";
        main += "    return x;\n}\n";
    }
    sources.push_back({"main.vorlan", pad_to(main, 32768)});
    // Each library has one record and three functions. With the four functions of main this makes
    // 31 * 4 + 4 = 128 declarations, so this project also sits at the declaration limit.
    for (int m = 0; m < 31; ++m) {
        std::string text = "module m" + std::to_string(m) + ";\nrecord R { a: Int, b: List<R> }\n";
        for (int f = 0; f < 3; ++f) {
            text += "fn g" + std::to_string(f) + "(x: Int) -> Int effects [pure] {\n";
            for (int i = 0; i < 100; ++i) text += "    let r: R = R { a: x + " + std::to_string(i) + ", b: [] };\n";
            text += "    return g" + std::to_string(f) + "(x - 1);\n}\n";
        }
        sources.push_back({"m" + std::to_string(m) + ".vorlan", pad_to(text, 32768)});
    }
    std::size_t total = 0;
    for (const Src& s : sources) total += s.text.size();
    // 32 * 32768 = 1048576. If the padding missed a size, the one-byte-over case below would no
    // longer test the boundary.
    ASSERT_EQ(total, 1048576u);
    auto app = link(sources, "main");
    ASSERT_TRUE(app.has_value()) << app.error().text();
    EXPECT_EQ(app->program.functions.size() + app->program.records.size(), 128u);
    // Picks the last function of a module in the middle, whose recursive call, record type and
    // record literal must all have been given the m7 prefix.
    const std::string g2 = show(app->program.functions.at("m7::g2").body);
    EXPECT_TRUE(g2.starts_with("{ let r: Record(\"m7::R\") = m7::R{a: (x + 0), b: []}; let r: ")) << g2;
    EXPECT_TRUE(g2.ends_with(" return m7::g2((x - 1)); }")) << g2;
    EXPECT_EQ(app->program.records.at("m30::R").at("b").text(), "List(Record(\"m30::R\"))");

    const auto limit = ast::diagnostic(ast::codes::module, 0, "project limit: 32 modules and 1 MiB source");
    std::vector<Src> more = sources;
    // One space makes the total 1048577 bytes. The module itself stays far below its own limit of
    // 256 KiB, so the project total is what trips.
    more[5].text += ' ';
    EXPECT_EQ(link(more, "main").error(), limit);
    more = sources;
    // The added source is not a valid module, yet the limit is reported, so this check comes
    // before any parsing.
    more.push_back({"extra.vorlan", "x"});
    EXPECT_EQ(link(more, "main").error(), limit);
    // A project without sources gets the same message as one that is too large.
    EXPECT_EQ(link({}, "main").error(), limit);
    // 33 tiny sources exceed the count and nothing else. They also repeat one module name, which
    // shows that the count is checked before duplicates.
    std::vector<Src> small(33, Src{"s.vorlan", "module s; record R { }"});
    EXPECT_EQ(link(small, "s").error(), limit);

    // Declarations are counted over the whole project.
    const std::string lib_records = numbered("record R# { }", 64);
    // 64 functions in one file and 64 records in the other reach 128 together.
    const std::vector<Src> at_limit = {
        {"main.vorlan", "module main; use lib as l; " + numbered("fn f#() -> Int effects [pure] { }", 64)},
        {"lib.vorlan", "module lib; " + lib_records},
    };
    EXPECT_TRUE(link(at_limit, "main").has_value());
    std::vector<Src> over = at_limit;
    // Now 64 + 65 = 129. Neither file passes the limit by itself, so only a count over the whole
    // project can refuse this.
    over[1].text += " record Extra { }";
    EXPECT_EQ(link(over, "main").error(), ast::diagnostic(ast::codes::module, 0, "project declaration limit 128"));
}

// Errors found while parsing one module keep their code and offset, and the message gains the path
// of the source. The offset counts from the start of that module's text, not from the start of the
// project.
TEST(ProjectLinking, ModuleFailuresCarryThePath) {
    struct Case {
        std::vector<Src> sources;
        ast::Diagnostic expected;
    };
    // One byte over the limit for a single source but well within the project total, so the
    // refusal comes from the module and carries its path.
    const std::string big = pad_to("module big; record R { }", 262145);
    // In the first case the closing brace stands at byte 52 of lib.vorlan, where a semicolon was
    // expected. In the last one, 12 is the length of "module main;", the end of the text.
    const std::vector<Case> cases = {
        {{{"src/main.vorlan", "module main; use lib as l; record R { }"}, {"src/lib.vorlan", "module lib; fn f() -> Int effects [pure] { return 1 }"}},
         ast::diagnostic(ast::codes::syntax, 52, "src/lib.vorlan: expected ;")},
        {{{"src/main.vorlan", "module main; use big as b; record R { }"}, {"src/big.vorlan", big}},
         ast::diagnostic(ast::codes::limit, 0, "src/big.vorlan: source exceeds 256 KiB")},
        {{{"src/main.vorlan", "module main;"}},
         ast::diagnostic(ast::codes::syntax, 12, "src/main.vorlan: at least one declaration required")},
    };
    for (const Case& c : cases) {
        auto app = link(c.sources, "main");
        ASSERT_FALSE(app.has_value());
        EXPECT_EQ(app.error(), c.expected);
    }
    const std::vector<Src> lexing = {{"src/main.vorlan", "module main; record R { } #"}};
    auto lexed = link(lexing, "main");
    ASSERT_FALSE(lexed.has_value());
    EXPECT_EQ(lexed.error().code, ast::codes::lex);
    EXPECT_EQ(lexed.error().offset, 0u);
    // The expected text comes from running the lexer with the same path, since the diagnostic also
    // names the file itself. The linker's prefix is added in front of that.
    EXPECT_EQ(lexed.error().message,
              "src/main.vorlan: " + lx::lex(lx::SourceInput{"src/main.vorlan", lexing[0].text}).diagnostics.front().text());
}

// Refusals that arise between modules. They share one code and offset 0, with no path in front,
// because the fault lies in how the modules fit together.
TEST(ProjectLinking, Refusals) {
    struct Case {
        const char* what;
        std::vector<Src> sources;
        const char* entry;
        const char* message;
    };
    // Holds a record Task, a record f and a function make, so that rows can ask for an existing
    // name of the wrong kind.
    const std::string models = "module app.models; record Task { id: Int } record f { } fn make() -> Int effects [pure] { return 1; }";
    // Gives the two-source project used by most rows. The main module imports app.models under the
    // alias `models`, and `rest` supplies the declarations under test.
    const auto main_with = [&](const std::string& rest) {
        return std::vector<Src>{{"main.vorlan", "module app.main; use app.models as models; " + rest},
                                {"models.vorlan", models}};
    };
    // Imports are followed in alias order: a stands for x and b for y, so x is reported missing
    // although y is written first. A cycle is named after the module that is entered again: a, b,
    // c, b gives b. Records and functions are looked up separately, so a call to models.f fails
    // although a record f exists. A module that nobody imports is an error and is not silently
    // ignored.
    const std::vector<Case> cases = {
        {"two sources, one module",
         {{"a.vorlan", "module a; record R { }"}, {"b.vorlan", "module a; record S { }"}},
         "a",
         "duplicate module"},
        {"entry not among the sources", {{"a.vorlan", "module a; record R { }"}}, "nope", "missing module nope"},
        {"import of a missing module",
         {{"a.vorlan", "module a; use app.gone as g; record R { }"}},
         "a",
         "missing module app.gone"},
        {"imports are walked by alias order",
         {{"a.vorlan", "module a; use y as b; use x as a; record R { }"}},
         "a",
         "missing module x"},
        {"self import", {{"a.vorlan", "module a; use a as me; record R { }"}}, "a", "import cycle at a"},
        {"two-module cycle",
         {{"a.vorlan", "module a; use b as b; record R { }"}, {"b.vorlan", "module b; use a as a; record S { }"}},
         "a",
         "import cycle at a"},
        {"cycle below the entry",
         {{"a.vorlan", "module a; use b as b; record R { }"},
          {"b.vorlan", "module b; use c as c; record S { }"},
          {"c.vorlan", "module c; use b as b; record T { }"}},
         "a",
         "import cycle at b"},
        {"unreachable module",
         {{"a.vorlan", "module a; record R { }"}, {"b.vorlan", "module b; use a as a; record S { }"}},
         "a",
         "project contains a module unreachable from its entry"},
        {"parameter named like an alias",
         main_with("fn f(x: Int, models: Int) -> Int effects [pure] { return x; }"),
         "app.main",
         "parameter shadows import alias"},
        {"let named like an alias, nested",
         main_with("fn f() -> Int effects [pure] { if (c) { } else { while (c) { let models: Int = 1; } } return 1; }"),
         "app.main",
         "binding shadows import alias"},
        {"let mut named like an alias",
         main_with("fn f() -> Int effects [pure] { let mut models: Int = 1; return 1; }"),
         "app.main",
         "binding shadows import alias"},
        {"type through an unknown alias",
         main_with("fn f(t: nomodel.Task) -> Int effects [pure] { return 1; }"),
         "app.main",
         "undeclared import alias nomodel"},
        {"record literal through an unknown alias",
         main_with("fn f() -> Int effects [pure] { return other.Task { }; }"),
         "app.main",
         "undeclared import alias other"},
        {"call through an unknown alias",
         main_with("fn f() -> Int effects [pure] { return x.make(); }"),
         "app.main",
         "undeclared import alias x"},
        {"missing record type",
         main_with("fn f() -> List<models.Missing> effects [pure] { return []; }"),
         "app.main",
         "module app.models has no symbol Missing"},
        {"record field of a missing type",
         main_with("record Holder { t: Result<models.Missing> }"),
         "app.main",
         "module app.models has no symbol Missing"},
        {"a call needs a function, not a record of that name",
         main_with("fn g() -> Int effects [pure] { return models.f(1); }"),
         "app.main",
         "module app.models has no symbol f"},
        {"a record literal needs a record, not a function",
         main_with("fn g() -> Int effects [pure] { return models.make { }; }"),
         "app.main",
         "module app.models has no symbol make"},
        {"a type needs a record, not a function",
         main_with("fn g(m: models.make) -> Int effects [pure] { return 1; }"),
         "app.main",
         "module app.models has no symbol make"},
        {"deep reference inside an argument",
         main_with("fn g() -> Int effects [pure] { return [1][models.make() + models.nope()]; }"),
         "app.main",
         "module app.models has no symbol nope"},
    };
    for (const Case& c : cases) {
        auto app = link(c.sources, c.entry);
        // Stops the test on an unexpected success, because the next line reads the error.
        ASSERT_FALSE(app.has_value()) << c.what;
        EXPECT_EQ(app.error(), ast::diagnostic(ast::codes::module, 0, c.message)) << c.what;
    }
}

// An alias counts only as the qualifier of a type, record literal or call. An assignment to a
// variable called models and a field called models are left as they are, though a parameter or let
// of that name would be refused.
TEST(ProjectLinking, WhatTheLinkerLeavesAlone) {
    const std::vector<Src> sources = {
        {"main.vorlan",
         "module main; use lib as models;\n"
         "fn f(p: Int) -> Int effects [pure] { models = 1; let q: Int = p.models; return len([models.g(q)]); }\n"
         "fn h() -> Ghost effects [pure] { return Ghost { a: nothing(1) }; }"},
        {"lib.vorlan", "module lib; fn g(x: Int) -> Int effects [pure] { return f(x); }"},
    };
    auto app = link(sources, "main");
    ASSERT_TRUE(app.has_value()) << app.error().text();
    // Names that the using module does not declare pass through unchanged: Ghost and nothing in
    // the entry, and f inside lib. Only the qualified call models.g is rewritten, to lib::g.
    EXPECT_EQ(describe(app->program),
              "module main\n"
              "fn f(p: Int ) -> Int pure { models = 1; let q: Int = p.models; return len([lib::g(q)]); }\n"
              "fn h() -> Record(\"Ghost\") pure { return Ghost{a: nothing(1)}; }\n"
              "fn lib::g(x: Int ) -> Int pure { return f(x); }\n");
}

}  // namespace

namespace {

// Benchmark, not a test: run with --gtest_also_run_disabled_tests
// --gtest_filter='*Benchmark*' on a Release build. 32 modules of 32 KiB.
TEST(ProjectLinking, DISABLED_BenchmarkOneMebibyteProject) {
    std::vector<Src> sources;
    // Appends one function to `t`. `q` is the prefix for the record type, "part1." when it is used
    // from main and empty inside a module that declares Order itself. `loops` sets how much code
    // the body holds.
    const auto function = [](std::string& t, const std::string& q, int index, int loops) {
        t += "\n// Running total of the open orders.\nfn total" + std::to_string(index) + "(orders: List<" + q +
             "Order>, limit: Int) -> Result<Int> effects [pure] {\n    let mut total: Int = 0;\n    let mut i: Int = 0;\n";
        for (int k = 0; k < loops; ++k) {
            t += "    while (i < len(orders)) {\n        let order: " + q +
                 "Order = orders[i];\n        if (order.quantity > 0 && order.price <= limit) {\n"
                 "            total = total + order.quantity * order.price;\n        } else {\n"
                 "            total = total - 1;\n        }\n        i = i + 1;\n    }\n    i = 0;\n";
        }
        t += "    if (total > limit) { return err(\"total above the limit\"); }\n    return ok(total);\n}\n";
    };
    std::string main = "module shop.main;\n" + numbered("use shop.part# as part#;", 31, "\n") + "\n";
    // Together with one record and three functions in each of the 31 parts, these four make 128
    // declarations, so the benchmark also runs at that limit.
    for (int f = 0; f < 4; ++f) function(main, "part1.", f, 24);
    sources.push_back({"main.vorlan", pad_to(main, 32768)});
    // The loop counts leave room below 32768 bytes, and pad_to fills the rest with a comment. The
    // measured text is therefore mostly real code and not filler.
    for (int m = 0; m < 31; ++m) {
        std::string t = "module shop.part" + std::to_string(m) + ";\nrecord Order { quantity: Int, price: Int }\n";
        for (int f = 0; f < 3; ++f) function(t, "", f, 33);
        sources.push_back({"part" + std::to_string(m) + ".vorlan", pad_to(t, 32768)});
    }
    // Starts far above any plausible time, so the first round replaces it.
    double best = 1e9;
    // The fastest of 20 rounds is kept because other work on the machine can only make a round
    // slower.
    for (int round = 0; round < 20; ++round) {
        const auto start = std::chrono::steady_clock::now();
        auto app = link(sources, "shop.main");
        // Taken before the result is checked and before `app` is destroyed at the end of the
        // round, so neither is part of the measured time.
        const auto stop = std::chrono::steady_clock::now();
        ASSERT_TRUE(app.has_value()) << app.error().text();
        best = std::min(best, std::chrono::duration<double, std::milli>(stop - start).count());
    }
    // The time is only printed. No bound is asserted, so a slow machine does not make the run
    // fail.
    std::printf("parse_project, 32 modules / 1 MiB: best of 20 %.2f ms\n", best);
}

}  // namespace
