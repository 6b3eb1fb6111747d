/*
 * Turns syntax diagnostics and their enum values into text. Each enum has a table of names
 * expanded from its list macro, and the name overloads index it through lookup.
 * SyntaxDiagnostic::text writes the whole diagnostic as one nested line, using those names for
 * enums and append_quoted for free text. append_quoted escapes whatever would be invisible, break
 * the line or end the quotes early, so the output keeps its shape whatever the source contained.
 */
#include "vorlan_syntax/diagnostics.hpp"

#include <unicode/uchar.h>

#include <array>

#include "vorlan_syntax/utf8.hpp"

namespace vorlan_syntax::lexer {

namespace {

// Yields the entry's spelling as a string with a trailing comma, so a list macro expands to a
// complete array initialiser and the array's size is deduced from it.
#define VORLAN_NAME_ITEM(name) std::string_view{#name},

template <typename Enum, std::size_t N>
std::string_view lookup(const std::array<std::string_view, N>& names, Enum value) {
    // The name is found by position, so enum values must run from 0 in table order. A value
    // outside the table, including a negative one, which wraps to a huge index, gives "?".
    const auto index = static_cast<std::size_t>(value);
    return index < N ? names[index] : std::string_view{"?"};
}

constexpr std::array rule_names{VORLAN_RULE_IDS(VORLAN_NAME_ITEM)};
constexpr std::array fix_names{VORLAN_FIX_KINDS(VORLAN_NAME_ITEM)};
constexpr std::array code_names{VORLAN_DIAGNOSTIC_CODES(VORLAN_NAME_ITEM)};
constexpr std::array action_names{VORLAN_RECOVERY_ACTIONS(VORLAN_NAME_ITEM)};
constexpr std::array boundary_names{VORLAN_RECOVERY_BOUNDARIES(VORLAN_NAME_ITEM)};
constexpr std::array expectation_names{VORLAN_DIAGNOSTIC_EXPECTATIONS(VORLAN_NAME_ITEM)};
constexpr std::array actual_names{VORLAN_DIAGNOSTIC_ACTUAL_KINDS(VORLAN_NAME_ITEM)};

#undef VORLAN_NAME_ITEM

// Adding or removing a list entry stops the build until the count here is changed as well. With 17
// rule names the valid indexes are 0 to 16.
static_assert(rule_names.size() == 17);
static_assert(fix_names.size() == 2);
static_assert(code_names.size() == 25);
static_assert(action_names.size() == 6);
static_assert(boundary_names.size() == 16);
static_assert(expectation_names.size() == 53);
static_assert(actual_names.size() == 90);

bool needs_unicode_escape(char32_t c) {
    const auto u = static_cast<UChar32>(c);
    switch (u_charType(u)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        case U_SPACE_SEPARATOR:
            // Other spaces look like a plain one, so U+00A0, for example, is escaped.
            return c != U' ';
        default:
            // Combining marks such as U+0301 would attach to the character before them, even to
            // the opening quote, so they are escaped.
            return u_hasBinaryProperty(u, UCHAR_GRAPHEME_EXTEND) != 0;
    }
}

void append_hex_escape(std::string& out, char32_t c) {
    static constexpr char digits[] = "0123456789abcdef";
    char buffer[8];
    std::size_t n = 0;
    do {
        buffer[n++] = digits[c & 0xF];
        c >>= 4;
    } while (c != 0);
    out += "\\u{";
    while (n > 0) out += buffer[--n];
    out += '}';
}

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x20 && b < 0x7F) {
            if (b == '\\' || b == '"') out += '\\';
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        const utf8::Decoded d = utf8::decode(text, i);
        if (!d.valid) {
            // These bytes are U+FFFD, the replacement character, so the output stays valid UTF-8
            // when the input is not.
            out += "\xEF\xBF\xBD";
        } else if (d.code == U'\t') {
            out += "\\t";
        } else if (d.code == U'\r') {
            out += "\\r";
        } else if (d.code == U'\n') {
            out += "\\n";
        } else if (d.code == 0) {
            out += "\\0";
        } else if (needs_unicode_escape(d.code)) {
            append_hex_escape(out, d.code);
        } else {
            out.append(text.substr(i, d.length));
        }
        // An invalid sequence is skipped by its reported length too, so decode must give a nonzero
        // length there or the loop would not end.
        i += d.length;
    }
    out += '"';
}

void append_number(std::string& out, std::size_t value) { out += std::to_string(value); }

void append_span(std::string& out, const Span& span) {
    out += "Span { start: ";
    append_number(out, span.start);
    out += ", end: ";
    append_number(out, span.end);
    out += " }";
}

void append_position(std::string& out, const SourcePosition& position) {
    out += "SourcePosition { line: ";
    append_number(out, position.line);
    out += ", column: ";
    append_number(out, position.column);
    out += " }";
}

}  // namespace

// The views refer to string literals, so they stay valid for the whole run.
std::string_view name(RuleId value) { return lookup(rule_names, value); }
std::string_view name(FixKind value) { return lookup(fix_names, value); }
std::string_view name(DiagnosticCode value) { return lookup(code_names, value); }
std::string_view name(RecoveryAction value) { return lookup(action_names, value); }
std::string_view name(RecoveryBoundary value) { return lookup(boundary_names, value); }
std::string_view name(DiagnosticExpectation value) { return lookup(expectation_names, value); }
std::string_view name(DiagnosticActualKind value) { return lookup(actual_names, value); }

std::string quoted_text(std::string_view text) {
    std::string out;
    // Room for the text and its two quotes; escapes can make the result longer, and the string
    // then grows.
    out.reserve(text.size() + 2);
    append_quoted(out, text);
    return out;
}

std::string SyntaxDiagnostic::text() const {
    std::string out;
    // A starting size for the fixed labels and names, not a limit: messages and fixes may go
    // beyond it.
    out.reserve(512 + file.size() + actual.lexeme.size());
    out += "SyntaxDiagnostic { code: ";
    out += name(code);
    out += ", file: ";
    append_quoted(out, file);
    out += ", span: SourceRange { start: ";
    append_position(out, span.start);
    out += ", end: ";
    append_position(out, span.end);
    out += " }, message: ";
    append_quoted(out, message);
    out += ", expected: [";
    // The separator goes before each entry but the first, so an empty list prints as [].
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i > 0) out += ", ";
        out += name(expected[i]);
    }
    out += "], actual: DiagnosticActual { kind: ";
    out += name(actual.kind);
    out += ", lexeme: ";
    append_quoted(out, actual.lexeme);
    out += ", byte_span: ";
    // The span of the actual token may be absent and prints as None; the diagnostic's own
    // byte_span further down is always written.
    if (actual.byte_span) {
        out += "Some(";
        append_span(out, *actual.byte_span);
        out += ')';
    } else {
        out += "None";
    }
    out += " }, cause: ";
    out += name(cause);
    out += ", fixes: [";
    for (std::size_t i = 0; i < fixes.size(); ++i) {
        if (i > 0) out += ", ";
        const DiagnosticFix& fix = fixes[i];
        out += "DiagnosticFix { kind: ";
        out += name(fix.kind);
        out += ", description: ";
        append_quoted(out, fix.description);
        out += ", replacement: ";
        append_quoted(out, fix.replacement);
        out += ", requires_approval: ";
        out += fix.requires_approval ? "true" : "false";
        out += " }";
    }
    out += "], byte_span: ";
    append_span(out, byte_span);
    out += ", recovery: Recovery { action: ";
    out += name(recovery.action);
    out += ", boundary: ";
    out += name(recovery.boundary);
    out += ", token: ";
    // The token is dereferenced only when present, and its name is wrapped in Some(...) to tell it
    // from None.
    if (recovery.token) {
        out += "Some(";
        out += name(*recovery.token);
        out += ')';
    } else {
        out += "None";
    }
    out += " } }";
    return out;
}

}  // namespace vorlan_syntax::lexer
