// Parser of whole sources and the project linker.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlan_ast/ast.hpp"
#include "vorlan_syntax/lexer.hpp"

namespace vorlan_parser::application02 {

using vorlan_ast::application02::Diagnostic;
using vorlan_ast::application02::Program;

// The parser's output and the checker's input.
struct ValidApplication {
    Program program;
    std::string source;  // identity text: the source itself, or the project's text
};

// Told of each record and function right after it is parsed, in source
// order, with the program read so far, so that later work on it can run
// while its nodes are still in cache. It must not change the parse.
class DeclarationObserver {
public:
    virtual void record_declared(Program& program, std::string_view name) = 0;
    virtual void function_declared(Program& program, std::string_view name) = 0;

protected:
    ~DeclarationObserver() = default;
};

// One module, no import rules applied.
std::expected<ValidApplication, Diagnostic> parse_unlinked(const vorlan_syntax::lexer::SourceInput& input,
                                                           DeclarationObserver* observer = nullptr);
// A single-source application.
std::expected<ValidApplication, Diagnostic> parse(const vorlan_syntax::lexer::SourceInput& input,
                                                  DeclarationObserver* observer = nullptr);
// A project: sources in the caller's order, linked from the entry module.
std::expected<ValidApplication, Diagnostic> parse_project(std::span<const vorlan_syntax::lexer::SourceInput> sources,
                                                          std::string_view entry);

// Fixed prefix of every project's identity text (26 ASCII characters).
inline constexpr std::string_view project_identity_tag = "vorlan-app-project-link-02";
static_assert(project_identity_tag.size() == 26);

// Recursive-descent parser over the comment-free tokens of one source.
// Blocks, types and expressions share one nesting counter (limit 64), checked
// before every recursion, and no expression node deeper than 64 is built, so
// the C++ stack stays bounded whatever the input.
class Parser {
public:
    static constexpr std::size_t nesting_limit = 64;
    static constexpr std::size_t depth_limit = 64;

    // `tokens` must end with the end-of-input token (added when missing).
    Parser(std::vector<vorlan_syntax::lexer::Token> tokens, std::string_view source);

    const vorlan_syntax::lexer::Token& current() const { return tokens_[pos_]; }
    // Raw text of the current token (empty off character boundaries).
    std::string_view raw() const { return raw_at(pos_); }
    bool at_end() const { return pos_ + 1 == tokens_.size(); }
    // Start offset of the current token.
    std::size_t offset() const { return tokens_[pos_].start; }

    bool eat(std::string_view text) {
        if (at_end() || raw_at(pos_) != text) return false;
        ++pos_;
        return true;
    }
    std::expected<void, Diagnostic> expect(std::string_view text);
    std::expected<std::string_view, Diagnostic> name();
    Diagnostic error(std::string message) const;
    std::expected<vorlan_ast::application02::Expr, Diagnostic> node(std::size_t start,
                                                                    vorlan_ast::application02::ExprKind kind);

    std::expected<vorlan_ast::application02::Type, Diagnostic> ty();
    std::expected<vorlan_ast::application02::Expr, Diagnostic> expr(int min_level);
    std::expected<vorlan_ast::application02::Block, Diagnostic> block();

private:
    // The workers build nodes in place and leave the first failure in
    // `failure_`; the public operations wrap them.
    bool fail(std::string message);
    bool need(std::string_view text);
    // Keywords and punctuation are matched on the token's kind, which the
    // lexer gives exactly the tokens spelled so; `text` is for the message.
    bool eat(vorlan_syntax::lexer::TokenKind kind) {
        if (tokens_[pos_].kind != kind) return false;
        ++pos_;
        return true;
    }
    bool need(vorlan_syntax::lexer::TokenKind kind, std::string_view text) { return eat(kind) || expected(text); }
    bool expected(std::string_view text);
    std::string_view raw_at(std::size_t i) const {
        if (i + 1 == tokens_.size()) return {};  // the end of input matches no text
        return tokens_[i].raw(source_).value_or(std::string_view{});
    }
    bool read_name(std::string_view& out);
    bool enter();
    void leave() { --depth_; }
    std::size_t last_end() const;
    bool finish(vorlan_ast::application02::Expr& e, std::size_t start, std::size_t depth);
    bool parse_type(vorlan_ast::application02::Type& out);
    bool parse_block(vorlan_ast::application02::Block& out);
    bool parse_statement(vorlan_ast::application02::Block& list);
    bool parse_expr(int min_level, vorlan_ast::application02::Expr& out);
    bool parse_primary(std::size_t start, vorlan_ast::application02::Expr& out);
    bool parse_record(std::size_t start, std::string record_name, vorlan_ast::application02::Expr& out);

    std::vector<vorlan_syntax::lexer::Token> tokens_;
    std::string_view source_;
    std::size_t pos_ = 0;  // never past the end-of-input token
    std::size_t depth_ = 0;
    Diagnostic failure_;
};

// Parsed modules of a project, by module name.
using Modules = std::map<std::string, ValidApplication, std::less<>>;
using NameSet = std::set<std::string, std::less<>>;

// Depth-first walk of the imports from module `name`; refuses missing modules
// and cycles.
std::expected<void, Diagnostic> visit_module(std::string_view name, const Modules& modules, NameSet& visiting,
                                             NameSet& finished);

// Context for linking one module of a project: resolves record and function
// references to the project's unique names, in place.
struct Linker {
    std::string_view module;
    std::string_view entry;
    const std::map<std::string, std::string>* imports = nullptr;
    const Program* application = nullptr;
    const Modules* modules = nullptr;

    std::string local_name(std::string_view name) const;
    std::expected<std::string, Diagnostic> symbol(std::string_view name, bool record) const;
    std::expected<void, Diagnostic> ty(vorlan_ast::application02::Type& type) const;
    std::expected<void, Diagnostic> expr(vorlan_ast::application02::Expr& expr) const;
    std::expected<void, Diagnostic> block(vorlan_ast::application02::Block& block) const;

private:
    bool is_alias(std::string_view name) const;
    std::expected<void, Diagnostic> relink(std::string& name, bool record) const;
};

}  // namespace vorlan_parser::application02
