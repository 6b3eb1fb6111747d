// Types, blocks and expressions of one source.
//
// Nodes are built in place (the workers write into the Expr, Type or Block
// they are given) so that a node is moved at most once, into its parent's
// heap box; the first failure is kept in `failure_`.
#include "vorlan_parser/parser.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

namespace vorlan_parser::application02 {

namespace ast = vorlan_ast::application02;
namespace lx = vorlan_syntax::lexer;
using ast::BinaryOp;
using ast::Expr;
using ast::ExprKind;
using K = lx::TokenKind;

namespace {

// The magnitude 2^63, one more than the largest int64. It is a valid literal only directly after a
// minus sign, which parse_primary handles as a special case.
constexpr std::string_view int64_min_digits = "9223372036854775808";

// Reads the depths stored in the items and does not walk into them. An empty list gives 0, so a
// node built on it gets depth 1.
std::size_t deepest(const std::vector<Expr>& items) {
    std::size_t d = 0;
    for (const Expr& e : items) d = std::max(d, e.depth);
    return d;
}

// Greatest depth among the direct sub-expressions (0 when there are none).
std::size_t child_depth(const ExprKind& kind) {
    // Relies on the children having gone through finish(), which stores their depth. One level is
    // enough, as each stored depth already covers everything below it.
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

// The operator a token kind spells.
std::optional<BinaryOp> binary_of(K kind) {
    // An empty result ends the operator loop in parse_expr. A single `=` is not an operator here,
    // so an expression stops before it and parse_statement can recognise an assignment.
    switch (kind) {
        case K::PipePipe: return BinaryOp::Or;
        case K::AmpAmp: return BinaryOp::And;
        case K::EqualEqual: return BinaryOp::Eq;
        case K::BangEqual: return BinaryOp::Ne;
        case K::Less: return BinaryOp::Lt;
        case K::Greater: return BinaryOp::Gt;
        case K::LessEqual: return BinaryOp::Le;
        case K::GreaterEqual: return BinaryOp::Ge;
        case K::Plus: return BinaryOp::Add;
        case K::Minus: return BinaryOp::Sub;
        case K::Star: return BinaryOp::Mul;
        case K::Slash: return BinaryOp::Div;
        case K::Percent: return BinaryOp::Rem;
        default: return std::nullopt;
    }
}

}  // namespace

Parser::Parser(std::vector<lx::Token> tokens, std::string_view source)
    : tokens_(std::move(tokens)), source_(source) {
    // The list must end with Eof, since the parser reads tokens_[pos_] without a bounds check. An
    // empty list becomes a single Eof placed at the end of the source.
    if (tokens_.empty() || tokens_.back().kind != lx::TokenKind::Eof) {
        tokens_.push_back(lx::Token{lx::TokenKind::Eof, source_.size(), source_.size(), {}});
    }
}

// ---------------------------------------------------------------- tokens

bool Parser::fail(std::string message) {
    // Returns false so that a worker can record the failure and leave in one statement, `return
    // fail(...)`.
    failure_ = error(std::move(message));
    return false;
}

Diagnostic Parser::error(std::string message) const {
    // Leaves the parser's state alone, so the declaration readers can use it to report their own
    // rules at the current position.
    return ast::diagnostic(ast::codes::syntax, offset(), std::move(message));
}

// expected() runs only when the token does not match, and its result is false, so the whole
// expression is true exactly when the token was consumed.
bool Parser::need(std::string_view text) { return eat(text) || expected(text); }

bool Parser::expected(std::string_view text) {
    std::string message;
    message.reserve(9 + text.size());
    message += "expected ";
    message += text;
    return fail(std::move(message));
}

std::expected<void, Diagnostic> Parser::expect(std::string_view text) {
    // Moving the diagnostic out is fine at this point: need() has just set it, and the caller
    // takes it over.
    if (!need(text)) return std::unexpected(std::move(failure_));
    return {};
}

bool Parser::read_name(std::string_view& out) {
    // On a mismatch the position does not move, so the error points at the token that should have
    // been an identifier.
    if (tokens_[pos_].kind != lx::TokenKind::Identifier) return fail("identifier required");
    out = raw_at(pos_);
    ++pos_;
    return true;
}

std::expected<std::string_view, Diagnostic> Parser::name() {
    std::string_view out;
    if (!read_name(out)) return std::unexpected(std::move(failure_));
    return out;
}

// End of the last token consumed, or of the first token when nothing has been consumed yet. Node
// ranges therefore leave out the whitespace and the token that follow.
std::size_t Parser::last_end() const { return tokens_[pos_ == 0 ? 0 : pos_ - 1].end; }

// Bounds the recursion of types, blocks and expressions together, so deeply nested input gives an
// error instead of exhausting the stack. Callers pair it with leave() on success only; after a
// failure the parse ends and the count is not restored.
bool Parser::enter() {
    if (depth_ + 1 > nesting_limit) return fail("nesting limit 64");
    ++depth_;
    return true;
}

// Call it after the last token of the node is consumed, because the end comes from last_end(). The
// depth limit is separate from enter(): in `a + b + c + d` the tree grows one level per operator
// to the left, while the recursion stays shallow.
bool Parser::finish(Expr& e, std::size_t start, std::size_t depth) {
    if (depth > depth_limit) return fail("expression tree depth limit 64");
    e.depth = depth;
    e.start = start;
    e.end = last_end();
    return true;
}

std::expected<Expr, Diagnostic> Parser::node(std::size_t start, ExprKind kind) {
    // Computed before `kind` is moved into the node, while the children can still be read through
    // it.
    const std::size_t depth = 1 + child_depth(kind);
    Expr e;
    e.kind = std::move(kind);
    if (!finish(e, start, depth)) return std::unexpected(std::move(failure_));
    return e;
}

// ---------------------------------------------------------------- public operations

std::expected<ast::Type, Diagnostic> Parser::ty() {
    ast::Type t;
    if (!parse_type(t)) return std::unexpected(std::move(failure_));
    return t;
}

std::expected<Expr, Diagnostic> Parser::expr(int min_level) {
    Expr e;
    if (!parse_expr(min_level, e)) return std::unexpected(std::move(failure_));
    return e;
}

std::expected<ast::Block, Diagnostic> Parser::block() {
    ast::Block b;
    if (!parse_block(b)) return std::unexpected(std::move(failure_));
    return b;
}

// ---------------------------------------------------------------- types

bool Parser::parse_type(ast::Type& out) {
    // Each `List<` or `Result<` takes one nesting level, so a long chain of them stops at the
    // limit.
    if (!enter()) return false;
    std::string_view first;
    if (!read_name(first)) return false;
    std::string_view second;
    // The dot is looked for before the built-in names are compared. `m.Int` is therefore a record
    // type from another module, and only a bare `Int` is the built-in one.
    const bool dotted = eat(K::Dot);
    if (dotted && !read_name(second)) return false;
    if (!dotted && (first == "Int" || first == "Bool" || first == "String" || first == "Unit")) {
        out = first == "Int"    ? ast::Type::int_()
              : first == "Bool" ? ast::Type::bool_()
              : first == "String" ? ast::Type::string()
                                  : ast::Type::unit();
    } else if (!dotted && (first == "List" || first == "Result")) {
        ast::Type inner;
        if (!need(K::Less, "<") || !parse_type(inner) || !need(K::Greater, ">")) return false;
        out = first == "List" ? ast::Type::list(std::move(inner)) : ast::Type::result(std::move(inner));
    } else {
        // Any other name becomes a record type, kept as "Name" or "alias.Name". Whether such a
        // record exists is not checked here; the linker resolves the alias later.
        std::string name;
        name.reserve(first.size() + (dotted ? 1 + second.size() : 0));
        name += first;
        if (dotted) {
            name += '.';
            name += second;
        }
        out = ast::Type::record(std::move(name));
    }
    leave();
    return true;
}

// ---------------------------------------------------------------- statements

bool Parser::parse_block(ast::Block& out) {
    if (!enter() || !need(K::LeftBrace, "{")) return false;
    // An unclosed block cannot loop for ever: at Eof parse_statement finds no expression and fails
    // with "identifier required".
    while (!eat(K::RightBrace)) {
        if (!parse_statement(out)) return false;
    }
    leave();
    return true;
}

bool Parser::parse_statement(ast::Block& list) {
    // The statement is added first and filled in place. `kind` refers into `list`, so nothing else
    // may be appended to that list until this statement is complete; nested blocks write to lists
    // of their own. After a failure a half-filled statement stays behind, and block() discards it
    // with the rest.
    ast::StatementKind& kind = list.emplace_back().kind;
    if (eat(K::Let)) {
        auto& let = kind.emplace<ast::stmt::Let>();
        let.mutable_ = eat("mut");
        std::string_view n;
        if (!read_name(n)) return false;
        let.name = std::string(n);
        return need(K::Colon, ":") && parse_type(let.ty) && need(K::Equal, "=") && parse_expr(0, let.value) &&
               need(K::Semicolon, ";");
    }
    if (eat(K::Return)) {
        auto& ret = kind.emplace<ast::stmt::Return>();
        return parse_expr(0, ret.value) && need(K::Semicolon, ";");
    }
    if (eat(K::If)) {
        auto& s = kind.emplace<ast::stmt::If>();
        if (!need(K::LeftParen, "(") || !parse_expr(0, s.cond) || !need(K::RightParen, ")") || !parse_block(s.then)) {
            return false;
        }
        // `else` must be followed by a block, so `else if (...)` is refused for want of a `{`.
        // Without `else`, the second block stays empty.
        return !eat(K::Else) || parse_block(s.otherwise);
    }
    if (eat(K::While)) {
        auto& s = kind.emplace<ast::stmt::While>();
        return need(K::LeftParen, "(") && parse_expr(0, s.cond) && need(K::RightParen, ")") && parse_block(s.body);
    }
    // Assignments and expression statements begin alike, so an expression is read first and the
    // next token decides: `x = 1;` turns the Name just read into a target, `f(x);` keeps the whole
    // expression.
    Expr e;
    if (!parse_expr(0, e)) return false;
    if (eat(K::Equal)) {
        // Only a plain name can be assigned to; `a.b = 1` and `a[0] = 1` are refused. Whether the
        // variable was declared `mut` is not known at this stage.
        auto* target = std::get_if<ast::expr::Name>(&e.kind);
        if (target == nullptr) return fail("assignment target must be a mutable variable");
        auto& assign = kind.emplace<ast::stmt::Assign>();
        assign.name = std::move(target->name);
        return parse_expr(0, assign.value) && need(K::Semicolon, ";");
    }
    kind.emplace<ast::stmt::ExprStmt>(std::move(e));
    return need(K::Semicolon, ";");
}

// ---------------------------------------------------------------- expressions

bool Parser::parse_expr(int min_level, Expr& out) {
    // Precedence climbing: reads a primary, then keeps wrapping `out` in calls, field accesses,
    // indexes and binary operators. `min_level` is the lowest operator level this call may
    // consume; 0 is used where a whole expression is wanted.
    if (!enter()) return false;
    // Nodes wrapped around the primary in this loop share its start, so in `a.b[0]` both the field
    // access and the index begin at `a`.
    const std::size_t start = offset();
    if (!parse_primary(start, out)) return false;
    while (!at_end()) {
        const lx::TokenKind kind = tokens_[pos_].kind;
        if (kind == K::LeftParen) {
            ++pos_;
            std::string name;
            // What can be called is a name or `alias.name`. `f(1)(2)` fails because `out` is then
            // a call, and `a.b.c(1)` because the base of its field access is not a plain name.
            if (auto* n = std::get_if<ast::expr::Name>(&out.kind)) {
                name = std::move(n->name);
            } else if (auto* f = std::get_if<ast::expr::Field>(&out.kind)) {
                auto* base = std::get_if<ast::expr::Name>(&f->base->kind);
                if (base == nullptr) return fail("import alias required");
                name.reserve(base->name.size() + 1 + f->name.size());
                name += base->name;
                name += '.';
                name += f->name;
            } else {
                return fail("named function call required");
            }
            // This destroys the Name or Field that `n` and `f` point into, so the name has to be
            // moved out beforehand.
            auto& call = out.kind.emplace<ast::expr::Call>();
            call.name = std::move(name);
            // Accepts no arguments, and a comma before the closing parenthesis, as in `f(1,)`.
            while (!eat(K::RightParen)) {
                if (!parse_expr(0, call.args.emplace_back())) return false;
                if (eat(K::RightParen)) break;
                if (!need(K::Comma, ",")) return false;
            }
            // The callee adds no level of its own: `f()` has depth 1 and `f(x)` depth 2.
            if (!finish(out, start, 1 + deepest(call.args))) return false;
        } else if (kind == K::Dot) {
            ++pos_;
            std::string_view field;
            if (!read_name(field)) return false;
            // `out` is about to become the child and is then rebuilt as the parent, so the child's
            // depth is read first. The index and binary branches follow the same order.
            const std::size_t depth = out.depth + 1;
            ast::Box<Expr> base(std::move(out));
            out.kind.emplace<ast::expr::Field>(std::move(base), std::string(field));
            if (!finish(out, start, depth)) return false;
        } else if (kind == K::LeftBracket) {
            ++pos_;
            Expr index;
            if (!parse_expr(0, index) || !need(K::RightBracket, "]")) return false;
            const std::size_t depth = 1 + std::max(out.depth, index.depth);
            ast::Box<Expr> base(std::move(out));
            out.kind.emplace<ast::expr::Index>(std::move(base), ast::Box<Expr>(std::move(index)));
            if (!finish(out, start, depth)) return false;
        } else if (const auto op = binary_of(kind)) {
            const int level = ast::binary_level(*op);
            // The operator is left unread for an outer call with a lower `min_level`. Calls,
            // fields and indexes skip this test and so bind tighter than binary operators.
            if (level < min_level) break;
            ++pos_;
            Expr rhs;
            // Asking for level + 1 makes operators group to the left. In `a - b - c` the right
            // side takes just `b`; the loop then meets the second minus with `a - b` as its left
            // side, giving `(a - b) - c`.
            if (!parse_expr(level + 1, rhs)) return false;
            const std::size_t depth = 1 + std::max(out.depth, rhs.depth);
            ast::Box<Expr> lhs(std::move(out));
            out.kind.emplace<ast::expr::Binary>(*op, std::move(lhs), ast::Box<Expr>(std::move(rhs)));
            if (!finish(out, start, depth)) return false;
        } else {
            break;
        }
    }
    leave();
    return true;
}

bool Parser::parse_primary(std::size_t start, Expr& out) {
    const lx::Token& token = tokens_[pos_];
    const lx::TokenKind kind = token.kind;
    if (kind == K::Minus || kind == K::Bang) {
        ++pos_;
        // The digits 9223372036854775808 do not fit an int64, so reading them as an ordinary
        // operand would fail. Together with the minus they form a single Int node of depth 1, not
        // a negation.
        if (kind == K::Minus && raw_at(pos_) == int64_min_digits) {
            ++pos_;
            out.kind.emplace<ast::expr::Int>(std::numeric_limits<std::int64_t>::min());
            return finish(out, start, 1);
        }
        Expr operand;
        // The operand takes in calls, fields and indexes but leaves binary operators of a level
        // below 7 to the caller. `-a.b` thus negates the field, not `a`.
        if (!parse_expr(7, operand)) return false;
        const std::size_t depth = operand.depth + 1;
        out.kind.emplace<ast::expr::Unary>(kind == K::Minus ? ast::UnaryOp::Neg : ast::UnaryOp::Not,
                                           ast::Box<Expr>(std::move(operand)));
        return finish(out, start, depth);
    }
    if (kind == K::LeftParen) {
        ++pos_;
        if (eat(K::RightParen)) {
            out.kind.emplace<ast::expr::Unit>();
            return finish(out, start, 1);
        }
        // The parenthesised expression is the inner node itself.
        return parse_expr(0, out) && need(K::RightParen, ")");
    }
    if (kind == K::LeftBracket) {
        ++pos_;
        auto& list = out.kind.emplace<ast::expr::List>();
        // `[]` and a comma before the closing bracket are both accepted.
        while (!eat(K::RightBracket)) {
            if (!parse_expr(0, list.items.emplace_back())) return false;
            if (eat(K::RightBracket)) break;
            if (!need(K::Comma, ",")) return false;
        }
        return finish(out, start, 1 + deepest(list.items));
    }
    if (kind == K::True || kind == K::False) {
        ++pos_;
        out.kind.emplace<ast::expr::Bool>(kind == K::True);
        return finish(out, start, 1);
    }
    if (kind == K::StringLiteral) {
        // The token gives up its text. Nothing reads this token's text again, because the parser
        // does not go back over consumed tokens.
        out.kind.emplace<ast::expr::String>(std::move(tokens_[pos_].text));
        ++pos_;
        return finish(out, start, 1);
    }
    if (kind == K::Integer) {
        // Literals may be very long; from_chars scans them once and never throws.
        const std::string_view text = raw_at(pos_);
        std::int64_t value = 0;
        const char* first = text.data();
        const char* last = first + text.size();
        const auto [ptr, ec] = std::from_chars(first, last, value);
        // from_chars would accept a minus sign and stops quietly at the first character it cannot
        // use, so both are tested as well as overflow. 9223372036854775807 passes;
        // 9223372036854775808 without a minus is out of range.
        if (text.empty() || text.front() == '-' || ec != std::errc{} || ptr != last) {
            return fail("signed int64 literal required");
        }
        ++pos_;
        out.kind.emplace<ast::expr::Int>(value);
        return finish(out, start, 1);
    }

    std::string_view first;
    // Tokens that cannot start an expression, Eof among them, are refused here with "identifier
    // required".
    if (!read_name(first)) return false;
    // "alias.Name {" is a qualified record literal; "a.b" alone stays a field access.
    if (tokens_[pos_].kind == K::Dot && tokens_[std::min(pos_ + 2, tokens_.size() - 1)].kind == K::LeftBrace) {
        // The two-token lookahead is clamped to the last token, so it stays in range near the end.
        // It does not examine the token after the dot, which read_name checks next.
        ++pos_;
        std::string_view second;
        if (!read_name(second)) return false;
        std::string name;
        name.reserve(first.size() + 1 + second.size());
        name += first;
        name += '.';
        name += second;
        return parse_record(start, std::move(name), out);
    }
    // A name directly before `{` starts a record literal. This does not clash with the block of an
    // `if` or `while`, because their conditions end with a parenthesis.
    if (tokens_[pos_].kind == K::LeftBrace) return parse_record(start, std::string(first), out);
    out.kind.emplace<ast::expr::Name>(std::string(first));
    return finish(out, start, 1);
}

bool Parser::parse_record(std::size_t start, std::string record_name, Expr& out) {
    // The callers have already seen the brace, so it is skipped without a check.
    ++pos_;  // "{"
    auto& record = out.kind.emplace<ast::expr::Record>();
    record.name = std::move(record_name);
    std::size_t depth = 0;
    while (!eat(K::RightBrace)) {
        std::string_view field;
        if (!read_name(field) || !need(K::Colon, ":")) return false;
        Expr value;
        if (!parse_expr(0, value)) return false;
        // The depth is gathered as the values are read, because each one is then moved into the
        // map.
        depth = std::max(depth, value.depth);
        // A repeat is noticed after its value has been parsed, so the error is placed behind that
        // value. The first value stays in the map.
        if (!record.fields.try_emplace(std::string(field), std::move(value)).second) {
            return fail("duplicate record field");
        }
        if (eat(K::RightBrace)) break;
        if (!need(K::Comma, ",")) return false;
    }
    // `Name {}` has depth 1; a record whose deepest value has depth 3 gets 4.
    return finish(out, start, 1 + depth);
}

}  // namespace vorlan_parser::application02
