// Types, blocks and expressions of one source.
#include "vorlan_parser/parser.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>
#include <type_traits>
#include <utility>

namespace vorlan_parser::application02 {

namespace ast = vorlan_ast::application02;
namespace lx = vorlan_syntax::lexer;
using ast::Expr;
using ast::ExprKind;

// Returns the error of a failed std::expected from the enclosing function.
#define VORLAN_PROPAGATE(result) \
    if (!(result)) return std::unexpected(std::move((result).error()))

namespace {

std::size_t deepest(const std::vector<Expr>& items) {
    std::size_t d = 0;
    for (const Expr& e : items) d = std::max(d, e.depth);
    return d;
}

// Greatest depth among the direct sub-expressions (0 when there are none).
std::size_t child_depth(const ExprKind& kind) {
    return std::visit(
        [](const auto& k) -> std::size_t {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, ast::expr::List>) {
                return deepest(k.items);
            } else if constexpr (std::is_same_v<K, ast::expr::Record>) {
                std::size_t d = 0;
                for (const auto& [_, e] : k.fields) d = std::max(d, e.depth);
                return d;
            } else if constexpr (std::is_same_v<K, ast::expr::Unary>) {
                return k.operand->depth;
            } else if constexpr (std::is_same_v<K, ast::expr::Binary>) {
                return std::max(k.lhs->depth, k.rhs->depth);
            } else if constexpr (std::is_same_v<K, ast::expr::Call>) {
                return deepest(k.args);
            } else if constexpr (std::is_same_v<K, ast::expr::Field>) {
                return k.base->depth;
            } else if constexpr (std::is_same_v<K, ast::expr::Index>) {
                return std::max(k.base->depth, k.index->depth);
            } else {
                return 0;
            }
        },
        kind);
}

constexpr std::string_view int64_min_digits = "9223372036854775808";

}  // namespace

Parser::Parser(std::vector<lx::Token> tokens, std::string_view source)
    : tokens_(std::move(tokens)), source_(source) {
    if (tokens_.empty() || tokens_.back().kind != lx::TokenKind::Eof) {
        tokens_.push_back(lx::Token{lx::TokenKind::Eof, source_.size(), source_.size(), {}});
    }
}

const lx::Token& Parser::current() const { return tokens_[std::min(pos_, tokens_.size() - 1)]; }

std::string_view Parser::raw_at(std::size_t index) const {
    const lx::Token& t = tokens_[std::min(index, tokens_.size() - 1)];
    return t.raw(source_).value_or(std::string_view{});
}

std::string_view Parser::raw() const { return raw_at(pos_); }

bool Parser::at_end() const { return current().kind == lx::TokenKind::Eof; }

bool Parser::eat(std::string_view text) {
    if (at_end() || raw() != text) return false;
    ++pos_;
    return true;
}

std::expected<void, Diagnostic> Parser::expect(std::string_view text) {
    if (eat(text)) return {};
    std::string message = "expected ";
    message += text;
    return std::unexpected(error(std::move(message)));
}

std::expected<std::string_view, Diagnostic> Parser::name() {
    if (current().kind != lx::TokenKind::Identifier) return std::unexpected(error("identifier required"));
    std::string_view text = raw();
    ++pos_;
    return text;
}

Diagnostic Parser::error(std::string message) const {
    return ast::diagnostic(ast::codes::syntax, offset(), std::move(message));
}

std::size_t Parser::last_end() const {
    const std::size_t index = pos_ == 0 ? 0 : std::min(pos_ - 1, tokens_.size() - 1);
    return tokens_[index].end;
}

std::expected<Expr, Diagnostic> Parser::node(std::size_t start, ExprKind kind) {
    const std::size_t depth = 1 + child_depth(kind);
    if (depth > depth_limit) return std::unexpected(error("expression tree depth limit 64"));
    Expr e;
    e.kind = std::move(kind);
    e.depth = depth;
    e.start = start;
    e.end = last_end();
    return e;
}

std::expected<void, Diagnostic> Parser::enter() {
    if (depth_ + 1 > nesting_limit) return std::unexpected(error("nesting limit 64"));
    ++depth_;
    return {};
}

std::expected<ast::Type, Diagnostic> Parser::ty() {
    auto entered = enter();
    VORLAN_PROPAGATE(entered);
    auto first = name();
    VORLAN_PROPAGATE(first);
    std::string text(*first);
    if (eat(".")) {
        auto second = name();
        VORLAN_PROPAGATE(second);
        text += '.';
        text += *second;
    }
    ast::Type result;
    if (text == "Int") {
        result = ast::Type::int_();
    } else if (text == "Bool") {
        result = ast::Type::bool_();
    } else if (text == "String") {
        result = ast::Type::string();
    } else if (text == "Unit") {
        result = ast::Type::unit();
    } else if (text == "List" || text == "Result") {
        auto open = expect("<");
        VORLAN_PROPAGATE(open);
        auto inner = ty();
        VORLAN_PROPAGATE(inner);
        auto close = expect(">");
        VORLAN_PROPAGATE(close);
        result = text == "List" ? ast::Type::list(std::move(*inner)) : ast::Type::result(std::move(*inner));
    } else {
        result = ast::Type::record(std::move(text));
    }
    leave();
    return result;
}

std::expected<ast::Block, Diagnostic> Parser::block() {
    auto entered = enter();
    VORLAN_PROPAGATE(entered);
    auto open = expect("{");
    VORLAN_PROPAGATE(open);
    ast::Block list;
    while (!eat("}")) {
        auto s = statement();
        VORLAN_PROPAGATE(s);
        list.push_back(std::move(*s));
    }
    leave();
    return list;
}

std::expected<ast::Statement, Diagnostic> Parser::statement() {
    if (eat("let")) {
        ast::stmt::Let let;
        let.mutable_ = eat("mut");
        auto n = name();
        VORLAN_PROPAGATE(n);
        let.name = std::string(*n);
        auto colon = expect(":");
        VORLAN_PROPAGATE(colon);
        auto t = ty();
        VORLAN_PROPAGATE(t);
        let.ty = std::move(*t);
        auto eq = expect("=");
        VORLAN_PROPAGATE(eq);
        auto v = expr(0);
        VORLAN_PROPAGATE(v);
        let.value = std::move(*v);
        auto semi = expect(";");
        VORLAN_PROPAGATE(semi);
        return ast::Statement{std::move(let)};
    }
    if (eat("return")) {
        auto v = expr(0);
        VORLAN_PROPAGATE(v);
        auto semi = expect(";");
        VORLAN_PROPAGATE(semi);
        return ast::Statement{ast::stmt::Return{std::move(*v)}};
    }
    if (eat("if")) {
        auto open = expect("(");
        VORLAN_PROPAGATE(open);
        auto cond = expr(0);
        VORLAN_PROPAGATE(cond);
        auto close = expect(")");
        VORLAN_PROPAGATE(close);
        auto then = block();
        VORLAN_PROPAGATE(then);
        ast::Block otherwise;
        if (eat("else")) {
            auto b = block();
            VORLAN_PROPAGATE(b);
            otherwise = std::move(*b);
        }
        return ast::Statement{ast::stmt::If{std::move(*cond), std::move(*then), std::move(otherwise)}};
    }
    if (eat("while")) {
        auto open = expect("(");
        VORLAN_PROPAGATE(open);
        auto cond = expr(0);
        VORLAN_PROPAGATE(cond);
        auto close = expect(")");
        VORLAN_PROPAGATE(close);
        auto body = block();
        VORLAN_PROPAGATE(body);
        return ast::Statement{ast::stmt::While{std::move(*cond), std::move(*body)}};
    }
    auto e = expr(0);
    VORLAN_PROPAGATE(e);
    if (eat("=")) {
        auto* target = std::get_if<ast::expr::Name>(&e->kind);
        if (target == nullptr) return std::unexpected(error("assignment target must be a mutable variable"));
        auto v = expr(0);
        VORLAN_PROPAGATE(v);
        auto semi = expect(";");
        VORLAN_PROPAGATE(semi);
        ast::stmt::Assign assign;
        assign.name = std::move(target->name);
        assign.value = std::move(*v);
        return ast::Statement{std::move(assign)};
    }
    auto semi = expect(";");
    VORLAN_PROPAGATE(semi);
    return ast::Statement{ast::stmt::ExprStmt{std::move(*e)}};
}

std::expected<Expr, Diagnostic> Parser::integer(std::size_t start) {
    const std::string_view text = raw();
    std::int64_t value = 0;
    const char* first = text.data();
    const char* last = first + text.size();
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (text.empty() || text.front() == '-' || ec != std::errc{} || ptr != last) {
        return std::unexpected(error("signed int64 literal required"));
    }
    ++pos_;
    return node(start, ast::expr::Int{value});
}

std::expected<Expr, Diagnostic> Parser::primary(std::size_t start) {
    const lx::Token& token = current();
    const std::string_view text = raw();  // Eof's raw text is empty
    if (token.kind != lx::TokenKind::Eof) {
        if (text == "-") {
            ++pos_;
            if (raw() == int64_min_digits) {
                ++pos_;
                return node(start, ast::expr::Int{std::numeric_limits<std::int64_t>::min()});
            }
            auto operand = expr(7);
            VORLAN_PROPAGATE(operand);
            return node(start, ast::expr::Unary{ast::UnaryOp::Neg, ast::Box<Expr>(std::move(*operand))});
        }
        if (text == "!") {
            ++pos_;
            auto operand = expr(7);
            VORLAN_PROPAGATE(operand);
            return node(start, ast::expr::Unary{ast::UnaryOp::Not, ast::Box<Expr>(std::move(*operand))});
        }
        if (text == "(") {
            ++pos_;
            if (eat(")")) return node(start, ast::expr::Unit{});
            auto inner = expr(0);
            VORLAN_PROPAGATE(inner);
            auto close = expect(")");
            VORLAN_PROPAGATE(close);
            return inner;
        }
        if (text == "[") {
            ++pos_;
            ast::expr::List list;
            while (!eat("]")) {
                auto item = expr(0);
                VORLAN_PROPAGATE(item);
                list.items.push_back(std::move(*item));
                if (eat("]")) break;
                auto comma = expect(",");
                VORLAN_PROPAGATE(comma);
            }
            return node(start, std::move(list));
        }
        if (text == "true" || text == "false") {
            ++pos_;
            return node(start, ast::expr::Bool{text == "true"});
        }
    }
    if (token.kind == lx::TokenKind::StringLiteral) {
        ast::expr::String s{std::move(tokens_[std::min(pos_, tokens_.size() - 1)].text)};
        ++pos_;
        return node(start, std::move(s));
    }
    if (token.kind == lx::TokenKind::Integer) return integer(start);

    auto first = name();
    VORLAN_PROPAGATE(first);
    std::string record_name(*first);
    // "alias.Name {" is a qualified record literal; "a.b" alone stays a field access.
    const bool qualified = raw() == "." && raw_at(pos_ + 2) == "{";
    if (qualified) {
        ++pos_;
        auto second = name();
        VORLAN_PROPAGATE(second);
        record_name += '.';
        record_name += *second;
    }
    if (raw() != "{") return node(start, ast::expr::Name{std::move(record_name)});

    ++pos_;  // "{"
    ast::expr::Record record;
    record.name = std::move(record_name);
    while (!eat("}")) {
        auto field = name();
        VORLAN_PROPAGATE(field);
        auto colon = expect(":");
        VORLAN_PROPAGATE(colon);
        auto value = expr(0);
        VORLAN_PROPAGATE(value);
        auto [it, inserted] = record.fields.try_emplace(std::string(*field), std::move(*value));
        if (!inserted) return std::unexpected(error("duplicate record field"));
        if (eat("}")) break;
        auto comma = expect(",");
        VORLAN_PROPAGATE(comma);
    }
    return node(start, std::move(record));
}

std::expected<Expr, Diagnostic> Parser::expr(int min_level) {
    auto entered = enter();
    VORLAN_PROPAGATE(entered);
    const std::size_t start = offset();
    auto first = primary(start);
    VORLAN_PROPAGATE(first);
    Expr cur = std::move(*first);
    while (!at_end()) {
        const std::string_view text = raw();
        if (text == "(") {
            ++pos_;
            ast::expr::Call call;
            if (auto* n = std::get_if<ast::expr::Name>(&cur.kind)) {
                call.name = std::move(n->name);
            } else if (auto* f = std::get_if<ast::expr::Field>(&cur.kind)) {
                auto* base = std::get_if<ast::expr::Name>(&f->base->kind);
                if (base == nullptr) return std::unexpected(error("import alias required"));
                call.name.reserve(base->name.size() + 1 + f->name.size());
                call.name += base->name;
                call.name += '.';
                call.name += f->name;
            } else {
                return std::unexpected(error("named function call required"));
            }
            while (!eat(")")) {
                auto arg = expr(0);
                VORLAN_PROPAGATE(arg);
                call.args.push_back(std::move(*arg));
                if (eat(")")) break;
                auto comma = expect(",");
                VORLAN_PROPAGATE(comma);
            }
            auto built = node(start, std::move(call));
            VORLAN_PROPAGATE(built);
            cur = std::move(*built);
        } else if (text == ".") {
            ++pos_;
            auto field = name();
            VORLAN_PROPAGATE(field);
            auto built = node(start, ast::expr::Field{ast::Box<Expr>(std::move(cur)), std::string(*field)});
            VORLAN_PROPAGATE(built);
            cur = std::move(*built);
        } else if (text == "[") {
            ++pos_;
            auto index = expr(0);
            VORLAN_PROPAGATE(index);
            auto close = expect("]");
            VORLAN_PROPAGATE(close);
            auto built = node(start, ast::expr::Index{ast::Box<Expr>(std::move(cur)), ast::Box<Expr>(std::move(*index))});
            VORLAN_PROPAGATE(built);
            cur = std::move(*built);
        } else if (const auto op = ast::binary_from_spelling(text)) {
            const int level = ast::binary_level(*op);
            if (level < min_level) break;
            ++pos_;
            auto rhs = expr(level + 1);
            VORLAN_PROPAGATE(rhs);
            auto built =
                node(start, ast::expr::Binary{*op, ast::Box<Expr>(std::move(cur)), ast::Box<Expr>(std::move(*rhs))});
            VORLAN_PROPAGATE(built);
            cur = std::move(*built);
        } else {
            break;
        }
    }
    leave();
    return cur;
}

#undef VORLAN_PROPAGATE

}  // namespace vorlan_parser::application02
