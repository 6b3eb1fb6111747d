/*
 * Turns source text into tokens and diagnostics in one forward pass. The text is first checked as
 * UTF-8 and refused with a single diagnostic if it fails, so the scanners can decode characters
 * without testing for errors. The main loop handles common ASCII tokens itself through tables
 * built at compile time, and hands harder cases to member scanners that share the position pos_.
 * Their errors meet in one method that records the diagnostic, adds an error token where one is
 * given, and stops the scan at the 32nd diagnostic.
 */
#include "vorlan_syntax/lexer.hpp"

#include <array>
#include <cstdint>
#include <iterator>
#include <utility>

#include "vorlan_syntax/utf8.hpp"

namespace vorlan_syntax::lexer {

namespace {

// One less than the 32 named in the limit message, because the limit diagnostic itself takes the
// last place.
constexpr std::size_t ordinary_diagnostic_limit = 31;

// The reserved words: each keyword is spelled as its name with the first
// letter in lower case ("Module" is spelled "module"); the prohibited words
// as given. Spellings are made at compile time.
struct Word {
    // The checks below require size to be less than 16, so at least one zero byte follows each
    // spelling.
    char text[16] = {};
    std::uint8_t size = 0;
    TokenKind kind = TokenKind::Identifier;
};

// Runs at compile time, where a name longer than the buffer would be an out-of-range write and so
// fail to compile. Only the first letter is lowered; the check on the finished table catches a
// capital further in.
constexpr Word make_word(std::string_view name, TokenKind kind) {
    Word w;
    w.size = static_cast<std::uint8_t>(name.size());
    w.kind = kind;
    for (std::size_t i = 0; i < name.size(); ++i) w.text[i] = name[i];
    if (w.text[0] >= 'A' && w.text[0] <= 'Z') w.text[0] = static_cast<char>(w.text[0] - 'A' + 'a');
    return w;
}

#define VORLAN_WORD(name) make_word(#name, TokenKind::name),
// 36 keywords and three prohibited words. The latter get their own token kinds instead of being
// plain identifiers, so that later stages can tell them apart.
constexpr Word words[] = {VORLAN_KEYWORD_NAMES(VORLAN_WORD) make_word("func", TokenKind::ProhibitedFunc),
                          make_word("import", TokenKind::ProhibitedImport),
                          make_word("var", TokenKind::ProhibitedVar)};
#undef VORLAN_WORD

// Every spelling is lower-case ASCII and fits its buffer.
static_assert([] {
    for (const Word& w : words) {
        if (w.size == 0 || w.size >= sizeof w.text) return false;
        for (std::size_t i = 0; i < w.size; ++i) {
            if (w.text[i] < 'a' || w.text[i] > 'z') return false;
        }
    }
    return true;
}());

// Words by a hash of their first, second and last letters and length: no
// two words share a slot (checked below), so a word costs one compare.
constexpr std::size_t word_slots = 128;

// Needs at least two bytes, since it reads the second one. For "fn" the sum is 102 + 20 * 110 + 15
// * 110 + 2 = 3954, which is slot 114 of 128.
constexpr std::size_t word_hash(const char* text, std::size_t size) {
    const auto at = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(text[i])); };
    return (at(0) + 20 * at(1) + 15 * at(size - 1) + size) % word_slots;
}

struct WordTable {
    // A signed byte holds every index as long as there are at most 128 words; -1 marks a free
    // slot.
    std::int8_t slot[word_slots] = {};  // index into `words`, or -1
    bool collision = false;
};

constexpr WordTable make_word_table() {
    WordTable table;
    // The zero initialiser would make each slot point at word 0, so all are set to free before
    // filling.
    for (auto& s : table.slot) s = -1;
    for (std::size_t i = 0; i < std::size(words); ++i) {
        auto& s = table.slot[word_hash(words[i].text, words[i].size)];
        // The later word overwrites the earlier one, which is harmless because the assert below
        // refuses to compile a table with any collision. If a new keyword trips it, the hash
        // factors or the slot count must change.
        if (s >= 0) table.collision = true;
        s = static_cast<std::int8_t>(i);
    }
    return table;
}
constexpr WordTable word_table = make_word_table();
static_assert(!word_table.collision);
// Must cover the longest spelling, or that word would be taken for an identifier; the assert below
// enforces this.
constexpr std::size_t longest_word = 12;  // "capabilities"
static_assert([] {
    for (const Word& w : words) {
        if (w.size < 2 || w.size > longest_word) return false;
    }
    return true;
}());

TokenKind word_kind(std::string_view w) {
    // The lower bound keeps the hash from reading past a one-byte word, and the upper one skips
    // the hash for names too long to be reserved. A lone underscore has its own kind, while "_a"
    // and "__" are ordinary identifiers.
    if (w.size() < 2 || w.size() > longest_word) {
        return w.size() == 1 && w[0] == '_' ? TokenKind::StandaloneUnderscore : TokenKind::Identifier;
    }
    const std::int8_t at = word_table.slot[word_hash(w.data(), w.size())];
    if (at < 0) return TokenKind::Identifier;
    const Word& candidate = words[static_cast<std::size_t>(at)];
    // Many names hash to an occupied slot, so the length and then every byte must match before the
    // word counts as reserved. The length test comes first and keeps the loop inside both
    // spellings.
    if (candidate.size != w.size()) return TokenKind::Identifier;
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (candidate.text[i] != w[i]) return TokenKind::Identifier;
    }
    return candidate.kind;
}

// The two-character spellings, tried before any single character.
constexpr std::optional<TokenKind> two_char_kind(char first, char second) {
    using K = TokenKind;
    // Comment openers are absent here because the callers deal with a slash themselves. A pair
    // such as "=>" gets a prohibited kind so that it stays one token instead of splitting into two
    // valid ones.
    switch (first) {
        case '-':
            if (second == '>') return K::Arrow;
            if (second == '-') return K::ProhibitedDecrement;
            break;
        case '=':
            if (second == '=') return K::EqualEqual;
            if (second == '>') return K::ProhibitedFatArrow;
            break;
        case '!':
            if (second == '=') return K::BangEqual;
            break;
        case '<':
            if (second == '=') return K::LessEqual;
            break;
        case '>':
            if (second == '=') return K::GreaterEqual;
            break;
        case '&':
            if (second == '&') return K::AmpAmp;
            break;
        case '|':
            if (second == '|') return K::PipePipe;
            break;
        case ':':
            if (second == ':') return K::ProhibitedDoubleColon;
            break;
        case '?':
            if (second == '.') return K::ProhibitedOptionalMember;
            if (second == '?') return K::ProhibitedNullCoalesce;
            break;
        case '+':
            if (second == '+') return K::ProhibitedIncrement;
            break;
        default:
            break;
    }
    return std::nullopt;
}

constexpr std::optional<TokenKind> single_char_kind(char c) {
    switch (c) {
        case '(': return TokenKind::LeftParen;
        case ')': return TokenKind::RightParen;
        case '{': return TokenKind::LeftBrace;
        case '}': return TokenKind::RightBrace;
        case '[': return TokenKind::LeftBracket;
        case ']': return TokenKind::RightBracket;
        case '<': return TokenKind::Less;
        case '>': return TokenKind::Greater;
        case ',': return TokenKind::Comma;
        case ';': return TokenKind::Semicolon;
        case ':': return TokenKind::Colon;
        case '.': return TokenKind::Dot;
        case '=': return TokenKind::Equal;
        case '+': return TokenKind::Plus;
        case '-': return TokenKind::Minus;
        case '*': return TokenKind::Star;
        case '/': return TokenKind::Slash;
        case '%': return TokenKind::Percent;
        case '!': return TokenKind::Bang;
        // A single & or | still gives a token, of a prohibited kind, without a lexer diagnostic. A
        // lone ? has no entry and ends up as an unknown character.
        case '&': return TokenKind::ProhibitedSingleAmp;
        case '|': return TokenKind::ProhibitedSinglePipe;
        default: return std::nullopt;
    }
}

bool is_ascii_letter(unsigned char b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }
bool is_digit(unsigned char b) { return b >= '0' && b <= '9'; }
// One table lookup per byte in the identifier loop.
constexpr auto ascii_word_table = [] {
    std::array<bool, 256> table{};
    for (int b = 0; b < 256; ++b) {
        table[static_cast<std::size_t>(b)] =
            (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_';
    }
    return table;
}();
bool is_ascii_word(unsigned char b) { return ascii_word_table[b]; }
// What the scan loop does with a byte that starts a token: the common
// ASCII cases are handled in the loop itself; everything else (and every
// case that can report a diagnostic) goes through scan_one.
enum class Lead : std::uint8_t { Other, Space, Word, Digit, Quote, Single, Pair, Dot, Slash };

struct LeadTable {
    Lead lead[256] = {};
    TokenKind single[256] = {};  // the one-character kind of Single and Pair bytes
};

constexpr LeadTable lead_table = [] {
    LeadTable table;
    for (int b = 0; b < 256; ++b) {
        const auto c = static_cast<char>(b);
        Lead& lead = table.lead[b];
        if (b == ' ' || b == '\t' || b == '\n') {
            lead = Lead::Space;
        } else if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_') {
            lead = Lead::Word;
        } else if (b >= '0' && b <= '9') {
            lead = Lead::Digit;
        } else if (b == '"') {
            lead = Lead::Quote;
        } else if (b == '.') {
            lead = Lead::Dot;
        } else if (b == '/') {
            lead = Lead::Slash;
        } else if (const auto kind = single_char_kind(c)) {
            table.single[b] = *kind;
            bool pairs = false;
            // Pair is derived by trying every second byte, so a spelling added to two_char_kind is
            // picked up here without another edit. For example '<' becomes Pair through "<=", and
            // ',' stays Single.
            for (int second = 0; second < 256; ++second) {
                if (two_char_kind(c, static_cast<char>(second))) pairs = true;
            }
            lead = pairs ? Lead::Pair : Lead::Single;
        }
    }
    return table;
}();

bool is_hex(unsigned char b) { return is_digit(b) || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F'); }

// The byte must have passed is_hex; anything else falls through to the last line and gives a
// meaningless number.
int hex_value(unsigned char b) {
    if (is_digit(b)) return b - '0';
    if (b >= 'a' && b <= 'f') return b - 'a' + 10;
    return b - 'A' + 10;
}

// Spaces that are refused outside strings and comments.
bool is_forbidden_space(char32_t c) {
    return c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Covers C0 controls, DEL and C1 controls. Tab and line feed match as well, so outside strings
// they have to be consumed as white space before this test is reached.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// A non-ASCII character that may appear in an identifier candidate.
bool is_wide_word(char32_t c) { return c >= 0xA1 && !is_forbidden_space(c); }

SourcePosition advance_position(std::string_view text, std::size_t from, SourcePosition position,
                                std::size_t to) {
    if (to > text.size()) to = text.size();
    for (std::size_t i = from; i < to; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == '\n') {
            ++position.line;
            position.column = 1;
        } else if (!utf8::is_continuation(b)) {
            ++position.column;
        }
    }
    return position;
}

std::string_view slice(std::string_view text, Span span) {
    // A reversed or overlong span gives an empty view, so substr is not asked for a start beyond
    // the text, which would throw.
    if (span.start > span.end || span.end > text.size()) return {};
    return text.substr(span.start, span.end - span.start);
}

// Fills the parts common to the lexer's errors and uses one span for both the reported range and
// the quoted text. Callers change the returned value when they need a fix, another action or a
// recorded span.
DiagnosticContent simple_content(std::string_view message, Span range, RuleId cause, DiagnosticCode code,
                                 std::optional<DiagnosticExpectation> expected,
                                 DiagnosticActualKind actual, RecoveryBoundary boundary) {
    DiagnosticContent c;
    c.message = message;
    c.range = range;
    c.lexeme = range;
    c.cause = cause;
    c.code = code;
    c.expected = expected;
    c.actual = actual;
    c.boundary = boundary;
    return c;
}

constexpr std::string_view message_bom = "A UTF-8 BOM is forbidden.";
constexpr std::string_view message_bare_cr = "A bare carriage return is forbidden; use LF or CRLF.";
constexpr std::string_view message_control =
    "This control or whitespace character is forbidden outside strings and comments.";
constexpr std::string_view message_block_comment = "Block comments are not supported in VORLAN 0.1.";
constexpr std::string_view message_unknown = "The source character is not part of VORLAN 0.1.";
constexpr std::string_view message_non_ascii = "Identifiers are ASCII-only in VORLAN 0.1.";
constexpr std::string_view message_leading_zero = "Decimal integers cannot contain a leading zero.";
constexpr std::string_view message_not_canonical = "The numeric run is not a canonical decimal integer.";
constexpr std::string_view message_unterminated =
    "The string reaches a line boundary or EOF before its closing quote.";
constexpr std::string_view message_escape = "The string escape is not defined in VORLAN 0.1.";
constexpr std::string_view message_string_control = "A raw control scalar is forbidden in a VORLAN string.";
constexpr std::string_view message_limit = "The source reached the 32-diagnostic limit.";
constexpr std::string_view message_invalid_utf8 = "The source is not valid UTF-8.";

}  // namespace

// Walks from the beginning each time, so its cost grows with the offset. Inside a scan,
// position_at does the same job from a remembered place.
SourcePosition source_position(std::string_view text, std::size_t offset) {
    return advance_position(text, 0, SourcePosition{}, offset);
}

LexOutput invalid_utf8_output(const SourceInput& input, Span bad) {
    // The end is clamped first, then the start against the end, so even a span wholly outside the
    // text becomes an empty one and the loop below reads nothing.
    if (bad.end > input.text.size()) bad.end = input.text.size();
    if (bad.start > bad.end) bad.start = bad.end;
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string lexeme;
    // Each byte takes four characters and a separating space. Bytes C3 28 become "0xC3 0x28".
    lexeme.reserve((bad.end - bad.start) * 5);
    for (std::size_t i = bad.start; i < bad.end; ++i) {
        const auto b = static_cast<unsigned char>(input.text[i]);
        if (i > bad.start) lexeme += ' ';
        lexeme += "0x";
        lexeme += hex[b >> 4];
        lexeme += hex[b & 0xF];
    }
    SyntaxDiagnostic d;
    d.code = DiagnosticCode::InvalidUtf8;
    d.file = std::string(input.path);
    // Start and end share one position, since characters cannot be counted reliably across bytes
    // that do not form any.
    const SourcePosition at = source_position(input.text, bad.start);
    d.span = SourceRange{at, at};
    d.message = std::string(message_invalid_utf8);
    d.expected = {DiagnosticExpectation::ValidUtf8};
    d.actual = DiagnosticActual{DiagnosticActualKind::InvalidByte, std::move(lexeme), bad};
    d.cause = RuleId::Lex001;
    d.byte_span = bad;
    d.recovery = Recovery{RecoveryAction::Stop, RecoveryBoundary::SourceLoader, std::nullopt};
    LexOutput out;
    out.diagnostics.push_back(std::move(d));
    // Tells this outcome from an ordinary scan: there are no tokens at all, not even Eof.
    out.rejected = true;
    return out;
}

LexOutput lex(const SourceInput& input, Comments comments) {
    // Must come before any scanning. The scanners step by the length that decode reports and do
    // not look at whether decoding succeeded.
    if (const auto bad = utf8::first_invalid(input.text)) {
        return invalid_utf8_output(input, Span{bad->offset, bad->offset + bad->length});
    }
    // run is callable only on a temporary because it moves the token and diagnostic lists out of
    // the object.
    return Lexer(input, comments).run();
}

Lexer::Lexer(const SourceInput& input, Comments comments)
    : path_(input.path), text_(input.text), keep_comments_(comments == Comments::keep) {}

LexOutput Lexer::run() && {
    // Most tokens span a few bytes; a rough guess saves regrowth.
    tokens_.reserve(text_.size() / 3 + 1);
    const std::string_view t = text_;
    const char* s = t.data();
    const std::size_t n = t.size();
    std::size_t p = 0;
    // The position lives in `p`; the scanners called below read and advance
    // `pos_`, so it is handed over around each call. Only they can report a
    // diagnostic, and so stop the scan.
    const auto slow = [&](void (Lexer::*scan)()) {
        pos_ = p;
        (this->*scan)();
        p = pos_;
        return !stopped_;
    };
    while (p < n) {
        const auto b = static_cast<unsigned char>(s[p]);
        // In each case below, continue goes on to the next token, while break leaves the switch
        // and reaches the break after it, which ends the scan.
        switch (lead_table.lead[b]) {
            case Lead::Space:
                // Indentation comes in runs: one loop, not one dispatch a byte.
                do {
                    ++p;
                } while (p < n && lead_table.lead[static_cast<unsigned char>(s[p])] == Lead::Space);
                continue;
            case Lead::Word: {
                std::size_t end = p + 1;
                while (end < n && is_ascii_word(static_cast<unsigned char>(s[end]))) ++end;
                // The whole word is scanned again from its start, since a wide letter turns all of
                // it into one error token. If the next character is a no-break space instead,
                // scan_identifier still yields the plain word.
                if (end < n && static_cast<unsigned char>(s[end]) >= 0x80) {
                    // May go on with a wide character.
                    if (slow(&Lexer::scan_identifier)) continue;
                    break;
                }
                push_token(word_kind(t.substr(p, end - p)), p, end);
                p = end;
                continue;
            }
            case Lead::Digit: {
                std::size_t end = p + 1;
                while (end < n && is_digit(static_cast<unsigned char>(s[end]))) ++end;
                // Canonical: a lone 0 or no leading 0, and no letter after the digits.
                if ((end - p == 1 || s[p] != '0') &&
                    (end == n || !is_ascii_word(static_cast<unsigned char>(s[end])))) {
                    push_token(TokenKind::Integer, p, end);
                    p = end;
                    continue;
                }
                if (slow(&Lexer::scan_number)) continue;
                break;
            }
            case Lead::Quote:
                if (slow(&Lexer::scan_string)) continue;
                break;
            case Lead::Single:
                push_token(lead_table.single[b], p, p + 1);
                ++p;
                continue;
            case Lead::Pair:
                // The longest spelling wins: "===" becomes EqualEqual and then Equal. At the last
                // byte there is no partner to read, so the single kind applies.
                if (p + 1 < n) {
                    if (const auto kind = two_char_kind(s[p], s[p + 1])) {
                        push_token(*kind, p, p + 2);
                        p += 2;
                        continue;
                    }
                }
                push_token(lead_table.single[b], p, p + 1);
                ++p;
                continue;
            case Lead::Dot:
                // Only three dots form an ellipsis; ".." gives two Dot tokens.
                if (p + 2 < n && s[p + 1] == '.' && s[p + 2] == '.') {
                    push_token(TokenKind::ProhibitedEllipsis, p, p + 3);
                    p += 3;
                } else {
                    push_token(TokenKind::Dot, p, p + 1);
                    ++p;
                }
                continue;
            case Lead::Slash:
                if (p + 1 < n && s[p + 1] == '*') {
                    if (slow(&Lexer::scan_block_comment)) continue;
                    break;
                } else if (p + 1 < n && s[p + 1] == '/') {
                    std::size_t end = p + 2;
                    while (end < n && s[end] != '\n' && s[end] != '\r') ++end;
                    if (keep_comments_) push_token(TokenKind::LineComment, p, end);
                    p = end;
                } else {
                    push_token(TokenKind::Slash, p, p + 1);
                    ++p;
                }
                continue;
            case Lead::Other:
                if (slow(&Lexer::scan_one)) continue;
                break;
        }
        break;  // stopped at the diagnostic limit
    }
    pos_ = p;
    // A scan that ran to the end closes with an empty Eof token, even for empty text. A stopped
    // scan has none, so its consumers must check stopped before relying on Eof.
    if (!stopped_) push_token(TokenKind::Eof, text_.size(), text_.size());
    LexOutput out;
    out.tokens = std::move(tokens_);
    out.diagnostics = std::move(diagnostics_);
    out.stopped = stopped_;
    return out;
}

char32_t Lexer::current_char() const {
    // Zero stands for the end of the text, but a NUL character in the source gives zero too; only
    // pos_ tells them apart.
    if (pos_ >= text_.size()) return 0;
    return utf8::decode(text_, pos_).code;
}

SourcePosition Lexer::position_at(std::size_t offset) {
    if (offset < cursor_offset_) {
        cursor_offset_ = 0;
        cursor_position_ = SourcePosition{};
    }
    cursor_position_ = advance_position(text_, cursor_offset_, cursor_position_, offset);
    // Clamped like the walk itself, so the stored offset and position keep describing the same
    // place.
    cursor_offset_ = offset < text_.size() ? offset : text_.size();
    return cursor_position_;
}

void Lexer::push_error(std::optional<ErrorToken> token, DiagnosticContent content) {
    // Nothing may follow the limit diagnostic, which must stay the last one.
    if (stopped_) return;
    SyntaxDiagnostic d;
    d.file = path_;
    d.actual.kind = content.actual;
    // Copied from the source here, for the limit diagnostic as well, so that one still shows what
    // text was met when the scan stopped.
    d.actual.lexeme = std::string(slice(text_, content.lexeme));
    if (content.actual_has_span) d.actual.byte_span = content.lexeme;
    const SourcePosition start = position_at(content.range.start);
    if (diagnostics_.size() < ordinary_diagnostic_limit) {
        // The token is added only with an ordinary diagnostic. The error that hits the limit
        // leaves none, and a block comment passes no token in the first place.
        if (token) tokens_.push_back(Token{token->kind, token->span.start, token->span.end, {}});
        d.code = content.code;
        // The end is walked from the start just found, without moving the shared cursor, so a
        // following error inside this range would not force a restart.
        d.span = SourceRange{start, advance_position(text_, content.range.start, start, content.range.end)};
        d.message = std::string(content.message);
        if (content.expected) d.expected.push_back(*content.expected);
        d.cause = content.cause;
        d.fixes = std::move(content.fixes);
        d.byte_span = content.range;
        d.recovery = Recovery{content.action, content.boundary, std::nullopt};
    } else {
        // With 31 diagnostics stored, the next error is replaced: its own code, message and fixes
        // are dropped, and a point at its start is reported as the place where scanning stopped.
        d.code = DiagnosticCode::DiagnosticLimit;
        d.span = SourceRange{start, start};
        d.message = std::string(message_limit);
        d.cause = RuleId::Rec001;
        d.byte_span = Span{content.range.start, content.range.start};
        d.recovery = Recovery{RecoveryAction::Stop, RecoveryBoundary::BeforeCurrentToken, std::nullopt};
        stopped_ = true;
    }
    diagnostics_.push_back(std::move(d));
}

void Lexer::push_token(TokenKind kind, std::size_t start, std::size_t end) {
    tokens_.emplace_back(kind, start, end);
}

// One step from pos_, which must be inside the text. White space and dropped comments move the
// position without adding a token. It accepts any first byte, not only those the main loop sends
// here.
void Lexer::scan_one() {
    const std::string_view t = text_;
    const std::size_t p = pos_;
    const std::size_t left = t.size() - p;
    const auto b = static_cast<unsigned char>(t[p]);

    // Most tokens are words: straight to the identifier scan.
    if (is_ascii_letter(b) || b == '_') {
        scan_identifier();
        return;
    }
    // Tested ahead of the general path, where U+FEFF would count as a forbidden space and get the
    // wrong diagnostic. The mark is refused at the start of the text too; only the recovery
    // boundary differs there.
    if (b == 0xEF && left >= 3 && static_cast<unsigned char>(t[p + 1]) == 0xBB &&
        static_cast<unsigned char>(t[p + 2]) == 0xBF) {
        DiagnosticContent c = simple_content(
            message_bom, Span{p, p + 3}, RuleId::Lex001, DiagnosticCode::ForbiddenBom,
            DiagnosticExpectation::SourceWithoutBom, DiagnosticActualKind::Bom,
            p == 0 ? RecoveryBoundary::BeforeFirstToken : RecoveryBoundary::AfterInvalidScalar);
        c.actual_has_span = true;
        pos_ = p + 3;
        push_error(ErrorToken{TokenKind::Bom, Span{p, p + 3}}, std::move(c));
        return;
    }
    if (b == ' ' || b == '\t' || b == '\n') {
        pos_ = p + 1;
        return;
    }
    if (b == '\r') {
        // CRLF is taken as one line ending. Only the LF advances the line count in
        // advance_position, so the pair counts as a single line.
        if (left >= 2 && t[p + 1] == '\n') {
            pos_ = p + 2;
            return;
        }
        DiagnosticContent c = simple_content(message_bare_cr, Span{p, p + 1}, RuleId::Lex002,
                                             DiagnosticCode::ForbiddenControl, std::nullopt,
                                             DiagnosticActualKind::ForbiddenControl,
                                             RecoveryBoundary::AfterInvalidScalar);
        c.fixes.push_back(DiagnosticFix{FixKind::Replace, "Replace the bare carriage return with LF.", "\n", false});
        pos_ = p + 1;
        push_error(ErrorToken{TokenKind::ForbiddenControl, Span{p, p + 1}}, std::move(c));
        return;
    }
    if (b == '/' && left >= 2 && t[p + 1] == '/') {
        std::size_t end = p + 2;
        while (end < t.size() && t[end] != '\n' && t[end] != '\r') ++end;
        if (keep_comments_) push_token(TokenKind::LineComment, p, end);
        pos_ = end;
        return;
    }
    if (b == '/' && left >= 2 && t[p + 1] == '*') {
        scan_block_comment();
        return;
    }
    if (is_digit(b)) {
        scan_number();
        return;
    }
    if (b == '"') {
        scan_string();
        return;
    }
    scan_other();
}

void Lexer::scan_block_comment() {
    const std::size_t p = pos_;
    const std::size_t close = text_.find("*/", p + 2);
    pos_ = close == std::string_view::npos ? text_.size() : close + 2;
    // Only the two opening bytes are reported, so a long comment does not mark the whole skipped
    // region.
    DiagnosticContent c = simple_content(message_block_comment, Span{p, p + 2}, RuleId::Lex003,
                                         DiagnosticCode::ProhibitedComment, DiagnosticExpectation::LineComment,
                                         DiagnosticActualKind::ProhibitedBlockComment,
                                         RecoveryBoundary::FirstBlockCommentCloseOrEof);
    c.action = RecoveryAction::SkipRegion;
    push_error(std::nullopt, std::move(c));
}

void Lexer::scan_number() {
    const std::string_view t = text_;
    const std::size_t p = pos_;
    std::size_t end = p;
    bool all_digits = true;
    // Takes letters and underscores along with digits, so "0x1F" or "1_000" becomes one malformed
    // token and not a number followed by a name.
    while (end < t.size() && is_ascii_word(static_cast<unsigned char>(t[end]))) {
        if (!is_digit(static_cast<unsigned char>(t[end]))) all_digits = false;
        ++end;
    }
    pos_ = end;
    const std::size_t length = end - p;
    if (all_digits && (length == 1 || t[p] != '0')) {
        push_token(TokenKind::Integer, p, end);
        return;
    }
    // "007" gets the leading-zero message; "00a" holds a letter and gets the general one, although
    // it also starts with zero.
    const bool leading_zero = all_digits;  // all digits, longer than one, starting with 0
    push_error(ErrorToken{TokenKind::MalformedInteger, Span{p, end}},
               simple_content(leading_zero ? message_leading_zero : message_not_canonical, Span{p, end},
                              RuleId::Lex006, DiagnosticCode::MalformedInteger,
                              DiagnosticExpectation::CanonicalInteger, DiagnosticActualKind::MalformedInteger,
                              RecoveryBoundary::EndOfNumericRun));
}

// Scans from the opening quote and builds the decoded value as it goes. Scanning continues past a
// bad escape or control character to find the real end of the string, so one string yields at most
// one diagnostic.
void Lexer::scan_string() {
    const std::string_view t = text_;
    const std::size_t n = t.size();
    const std::size_t open = pos_;
    std::size_t i = open + 1;
    std::string decoded;

    struct Problem {
        TokenKind kind;
        Span span;
    };
    std::optional<Problem> problem;
    const auto note = [&](TokenKind kind, std::size_t start, std::size_t end) {
        // Keeps the first problem only. Once it is set, decoding stops adding text, because the
        // value will not be used.
        if (!problem) problem = Problem{kind, Span{start, end}};
    };

    for (;;) {
        // Strings cannot span lines. The line ending is not consumed, so the next line is scanned
        // normally after a missing quote.
        if (i >= n || t[i] == '\n' || t[i] == '\r') {
            // A cut string is reported as such, whatever came before.
            pos_ = i;
            push_error(ErrorToken{TokenKind::UnterminatedString, Span{open, i}},
                       simple_content(message_unterminated, Span{open, i}, RuleId::Lex007,
                                      DiagnosticCode::UnterminatedString, DiagnosticExpectation::String,
                                      DiagnosticActualKind::UnterminatedString, RecoveryBoundary::LineEndOrEof));
            return;
        }
        const auto b = static_cast<unsigned char>(t[i]);
        if (b == '"') {
            ++i;
            break;
        }
        if (b == '\\') {
            const std::size_t backslash = i;
            if (i + 1 >= n) {
                note(TokenKind::InvalidEscape, backslash, i + 1);
                // Moves to the end of the text, where the top of the loop reports the string as
                // unterminated in place of this escape.
                i = n;
                continue;
            }
            const auto e = static_cast<unsigned char>(t[i + 1]);
            char simple = 0;
            switch (e) {
                case '"': simple = '"'; break;
                case '\\': simple = '\\'; break;
                case '0': simple = '\0'; break;
                case 'n': simple = '\n'; break;
                case 'r': simple = '\r'; break;
                case 't': simple = '\t'; break;
                default: break;
            }
            // The extra test is needed because the NUL escape decodes to zero, the same value that
            // means no simple escape matched.
            if (simple != 0 || e == '0') {
                if (!problem) decoded += simple;
                i += 2;
                continue;
            }
            if (e == '\n' || e == '\r') {
                note(TokenKind::InvalidEscape, backslash, backslash + 1);
                // Steps past the backslash alone, so the line break is seen at the top of the loop
                // and ends the string as unterminated.
                i = backslash + 1;
                continue;
            }
            if (e != 'u') {
                // Uses the full length of the escaped character, so a backslash before a two-byte
                // letter covers three bytes and the scan does not resume in the middle of a
                // character.
                const std::size_t end = i + 1 + utf8::decode(t, i + 1).length;
                note(TokenKind::InvalidEscape, backslash, end);
                i = end;
                continue;
            }
            const std::size_t brace = i + 2;
            if (brace >= n || t[brace] != '{') {
                note(TokenKind::InvalidEscape, backslash, brace);
                // Resumes at the byte where the brace was missing, since that may be the closing
                // quote.
                i = brace;
                continue;
            }
            std::size_t k = brace + 1;
            std::size_t count = 0;
            bool hex_only = true;
            std::uint32_t value = 0;
            // A quote or line ending also stops the loop, so an unclosed brace cannot swallow the
            // rest of the source. The main loop then treats that byte in its usual way.
            while (k < n && t[k] != '}' && t[k] != '\n' && t[k] != '\r' && t[k] != '"') {
                const auto h = static_cast<unsigned char>(t[k]);
                if (!is_hex(h)) {
                    hex_only = false;
                } else if (count < 6) {
                    value = value * 16 + static_cast<std::uint32_t>(hex_value(h));
                }
                ++count;
                ++k;
            }
            if (k >= n || t[k] != '}') {
                note(TokenKind::InvalidEscape, backslash, k);
                i = k;
                continue;
            }
            const bool scalar = value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
            if (hex_only && count >= 1 && count <= 6 && scalar) {
                if (!problem) utf8::append(decoded, static_cast<char32_t>(value));
            } else {
                note(TokenKind::InvalidEscape, backslash, k + 1);
            }
            i = k + 1;
            continue;
        }
        if (b >= 0x20 && b < 0x7F) {
            // Plain ASCII: take the whole run at once.
            std::size_t end = i + 1;
            while (end < n) {
                const auto c = static_cast<unsigned char>(t[end]);
                if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
                ++end;
            }
            if (!problem) decoded.append(t.substr(i, end - i));
            i = end;
            continue;
        }
        // What remains is a control byte, DEL or a multi-byte character. A raw tab is refused
        // here, though it is white space outside strings; a no-break space is allowed and kept.
        const utf8::Decoded d = utf8::decode(t, i);
        if (is_control(d.code)) note(TokenKind::ForbiddenControl, i, i + d.length);
        if (!problem) decoded.append(t.substr(i, d.length));
        i += d.length;
    }

    pos_ = i;
    if (!problem) {
        // The span includes both quotes, while the text holds the decoded value without them.
        tokens_.push_back(Token{TokenKind::StringLiteral, open, i, std::move(decoded)});
        return;
    }
    const bool escape = problem->kind == TokenKind::InvalidEscape;
    // The token covers the whole literal but the diagnostic points at the fault. For "a\qb" with
    // its quotes at offset 0, the token is 0 to 6 and the reported range 2 to 4.
    push_error(ErrorToken{problem->kind, Span{open, i}},
               escape ? simple_content(message_escape, problem->span, RuleId::Lex007, DiagnosticCode::InvalidEscape,
                                       DiagnosticExpectation::ValidEscape, DiagnosticActualKind::InvalidEscape,
                                       RecoveryBoundary::AfterStringCandidate)
                      : simple_content(message_string_control, problem->span, RuleId::Lex007,
                                       DiagnosticCode::ForbiddenControl, std::nullopt,
                                       DiagnosticActualKind::ForbiddenControl,
                                       RecoveryBoundary::AfterStringCandidate));
}

// Needs a word character at pos_, ASCII or wide; otherwise the result would be an empty token and
// no progress.
void Lexer::scan_identifier() {
    const std::string_view t = text_;
    const std::size_t p = pos_;
    std::size_t end = p;
    bool wide = false;
    while (end < t.size()) {
        const auto b = static_cast<unsigned char>(t[end]);
        if (is_ascii_word(b)) {
            ++end;
            continue;
        }
        if (b < 0x80) break;
        const utf8::Decoded d = utf8::decode(t, end);
        // A forbidden space or C1 control ends the name and stays unread, so the next step reports
        // it separately.
        if (!is_wide_word(d.code)) break;
        wide = true;
        end += d.length;
    }
    pos_ = end;
    // One wide character makes the entire run a single error, so "naïve" is reported once over its
    // six bytes. Such a name is not looked up as a reserved word.
    if (wide) {
        push_error(ErrorToken{TokenKind::NonAsciiIdentifier, Span{p, end}},
                   simple_content(message_non_ascii, Span{p, end}, RuleId::Lex004,
                                  DiagnosticCode::NonAsciiIdentifier, DiagnosticExpectation::AsciiIdentifier,
                                  DiagnosticActualKind::NonAsciiIdentifier,
                                  RecoveryBoundary::EndOfIdentifierCandidate));
        return;
    }
    push_token(word_kind(t.substr(p, end - p)), p, end);
}

// Handles two kinds: ForbiddenControl gets the control message, and any other kind passed in is
// described as an unknown character.
void Lexer::push_simple_error(TokenKind token, std::size_t start, std::size_t end) {
    const bool control = token == TokenKind::ForbiddenControl;
    push_error(ErrorToken{token, Span{start, end}},
               control ? simple_content(message_control, Span{start, end}, RuleId::Lex002,
                                        DiagnosticCode::ForbiddenControl, std::nullopt,
                                        DiagnosticActualKind::ForbiddenControl, RecoveryBoundary::AfterInvalidScalar)
                       : simple_content(message_unknown, Span{start, end}, RuleId::Lex003,
                                        DiagnosticCode::UnknownCharacter, DiagnosticExpectation::Token,
                                        DiagnosticActualKind::UnknownCharacter, RecoveryBoundary::AfterInvalidScalar));
}

void Lexer::scan_other() {
    const std::string_view t = text_;
    const std::size_t p = pos_;
    const std::size_t left = t.size() - p;
    const auto first = static_cast<unsigned char>(t[p]);
    // ASCII is its own code with length one, so decoding is needed only from 0x80 up.
    const utf8::Decoded decoded = first < 0x80 ? utf8::Decoded{first, 1, true} : utf8::decode(t, p);
    const char32_t c = decoded.code;
    const std::size_t width = decoded.length;

    // Comes first so that a name starting with a wide letter is gathered whole instead of being
    // reported character by character.
    if ((c < 0x80 && (is_ascii_letter(static_cast<unsigned char>(c)) || c == '_')) || is_wide_word(c)) {
        scan_identifier();
        return;
    }
    // After this test only ASCII remains, because every higher character is a wide word character,
    // a control or a forbidden space.
    if (is_control(c) || is_forbidden_space(c)) {
        pos_ = p + width;
        push_simple_error(TokenKind::ForbiddenControl, p, p + width);
        return;
    }
    if (left >= 3 && t[p] == '.' && t[p + 1] == '.' && t[p + 2] == '.') {
        push_token(TokenKind::ProhibitedEllipsis, p, p + 3);
        pos_ = p + 3;
        return;
    }
    if (left >= 2) {
        if (const auto kind = two_char_kind(t[p], t[p + 1])) {
            push_token(*kind, p, p + 2);
            pos_ = p + 2;
            return;
        }
    }
    if (first == '@' && left >= 7 && t.substr(p, 7) == "@intent") {
        bool continues = false;
        if (left > 7) {
            const auto next = static_cast<unsigned char>(t[p + 7]);
            // The attribute must end where its name ends. "@intent(" is reserved, but in
            // "@intents" the '@' is reported as unknown and "intents" is then read as an
            // identifier.
            continues = next < 0x80 ? is_ascii_word(next) : is_wide_word(utf8::decode(t, p + 7).code);
        }
        if (!continues) {
            push_token(TokenKind::ReservedIntentAttribute, p, p + 7);
            pos_ = p + 7;
            return;
        }
    }
    if (c < 0x80) {
        if (const auto kind = single_char_kind(static_cast<char>(c))) {
            push_token(*kind, p, p + 1);
            pos_ = p + 1;
            return;
        }
    }
    // Moving past the whole character guarantees progress, so each unknown character gives one
    // error.
    pos_ = p + width;
    push_simple_error(TokenKind::UnknownCharacter, p, p + width);
}

}  // namespace vorlan_syntax::lexer
