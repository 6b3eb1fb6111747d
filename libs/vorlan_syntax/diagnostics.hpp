// Structured lexer diagnostics and their single-line text form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlan_syntax {

// Byte offsets in the source, end exclusive.
struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const Span&) const = default;
};

namespace lexer {

// Each list below is the whole vocabulary in its fixed order; the order is
// the numbering and the names are what the text form prints.
#define VORLAN_RULE_IDS(X)                                                                           \
    X(Lex001) X(Lex002) X(Lex003) X(Lex004) X(Lex005) X(Lex006) X(Lex007) X(Lex008) X(Syn001)        \
    X(Syn002) X(Syn003) X(Syn004) X(Syn005) X(Syn006) X(Syn007) X(Rec001) X(Rec003)

#define VORLAN_FIX_KINDS(X) X(Insert) X(Replace)

#define VORLAN_DIAGNOSTIC_CODES(X)                                                                   \
    X(InvalidUtf8) X(ForbiddenBom) X(UnknownCharacter) X(NonAsciiIdentifier) X(UnterminatedString)   \
    X(InvalidEscape) X(MalformedInteger) X(ForbiddenControl) X(ProhibitedComment) X(UnexpectedToken) \
    X(UnexpectedEof) X(ExpectedIdentifier) X(ExpectedExpression) X(ExpectedDeclaration)              \
    X(MissingDelimiter) X(MismatchedDelimiter) X(InvalidModulePath) X(InvalidImportPath)             \
    X(ReservedKeywordIdentifier) X(MissingSemicolon) X(NonAssociativeChain) X(InvalidSourceUnit)     \
    X(ProhibitedSpelling) X(UnsupportedSyntax) X(DiagnosticLimit)

#define VORLAN_RECOVERY_ACTIONS(X)                                                                   \
    X(InsertToken) X(Synchronize) X(ConsumeMismatchedCloser) X(Stop) X(ConsumeErrorToken) X(SkipRegion)

#define VORLAN_RECOVERY_BOUNDARIES(X)                                                                \
    X(BeforeCurrentToken) X(NextDeclarationOrEof) X(Semicolon) X(Statement) X(NextStatement)         \
    X(ExpressionStatement) X(SemicolonAndNextStatement) X(Eof) X(SourceLoader) X(BeforeFirstToken)   \
    X(AfterInvalidScalar) X(FirstBlockCommentCloseOrEof) X(EndOfIdentifierCandidate)                 \
    X(AfterStringCandidate) X(LineEndOrEof) X(EndOfNumericRun)

// Shared by the expectation and actual-kind lists below, so one new name here shifts every later
// value in both enums and breaks the asserts on their last members.
#define VORLAN_PUNCTUATION_NAMES(X)                                                                  \
    X(LeftParen) X(RightParen) X(LeftBrace) X(RightBrace) X(LeftBracket) X(RightBracket) X(Less)     \
    X(Greater) X(Comma) X(Semicolon) X(Colon) X(Dot) X(Equal) X(Plus) X(Minus) X(Star) X(Slash)      \
    X(Percent) X(Bang) X(EqualEqual) X(BangEqual) X(LessEqual) X(GreaterEqual) X(AmpAmp) X(PipePipe) \
    X(Arrow)

// The nested list expands in place: 13 names come first, so LeftParen is 13, the 26 punctuation
// names run to 38, and ValidUtf8 is 39.
#define VORLAN_DIAGNOSTIC_EXPECTATIONS(X)                                                            \
    X(Eof) X(Identifier) X(Integer) X(Module) X(Use) X(Const) X(Fn) X(Effects) X(Let) X(Return)      \
    X(True) X(False) X(Pure) VORLAN_PUNCTUATION_NAMES(X) X(ValidUtf8) X(SourceWithoutBom) X(Token)   \
    X(AsciiIdentifier) X(CanonicalInteger) X(ValidEscape) X(String) X(LineComment) X(Expression)     \
    X(Declaration) X(Statement) X(EffectName) X(ModulePath) X(ImportPath)

// Besides feeding the actual-kind list, the lexer builds its reserved-word table from these names,
// so each one must also be a TokenKind member and must become all lower-case letters once its
// first letter is lowered.
#define VORLAN_KEYWORD_NAMES(X)                                                                      \
    X(Module) X(Use) X(Const) X(Fn) X(Effects) X(Let) X(Return) X(True) X(False) X(Pure) X(Record)   \
    X(Enum) X(Type) X(If) X(Else) X(Match) X(Loop) X(For) X(While) X(Break) X(Continue) X(Agent)     \
    X(Mission) X(Policy) X(Capabilities) X(Allow) X(Deny) X(Domains) X(Test) X(Requires) X(Ensures)  \
    X(Invariant) X(Async) X(Await) X(Spawn) X(Class)

// Four names, 36 keywords and 26 punctuation names put InvalidByte at 66. Appending at the end
// leaves the existing numbers alone, while an insertion renumbers whatever follows it.
#define VORLAN_DIAGNOSTIC_ACTUAL_KINDS(X)                                                            \
    X(Eof) X(Identifier) X(Integer) X(StringLiteral) VORLAN_KEYWORD_NAMES(X)                         \
    VORLAN_PUNCTUATION_NAMES(X) X(InvalidByte) X(Bom) X(UnknownCharacter) X(NonAsciiIdentifier)      \
    X(UnterminatedString) X(InvalidEscape) X(MalformedInteger) X(ForbiddenControl)                   \
    X(ProhibitedBlockComment) X(ProhibitedImport) X(ProhibitedFunc) X(ProhibitedVar)                 \
    X(ProhibitedEllipsis) X(ProhibitedDoubleColon) X(ProhibitedFatArrow) X(ProhibitedOptionalMember) \
    X(ProhibitedNullCoalesce) X(ProhibitedIncrement) X(ProhibitedDecrement) X(ProhibitedSingleAmp)   \
    X(ProhibitedSinglePipe) X(ReservedIntentAttribute) X(StandaloneUnderscore) X(MisplacedLineComment)

// The comma after the last name is legal in an enum, so the lists need no special last entry.
#define VORLAN_ENUM_ITEM(name) name,
enum class RuleId : std::uint8_t { VORLAN_RULE_IDS(VORLAN_ENUM_ITEM) };
enum class FixKind : std::uint8_t { VORLAN_FIX_KINDS(VORLAN_ENUM_ITEM) };
enum class DiagnosticCode : std::uint8_t { VORLAN_DIAGNOSTIC_CODES(VORLAN_ENUM_ITEM) };
enum class RecoveryAction : std::uint8_t { VORLAN_RECOVERY_ACTIONS(VORLAN_ENUM_ITEM) };
enum class RecoveryBoundary : std::uint8_t { VORLAN_RECOVERY_BOUNDARIES(VORLAN_ENUM_ITEM) };
enum class DiagnosticExpectation : std::uint8_t { VORLAN_DIAGNOSTIC_EXPECTATIONS(VORLAN_ENUM_ITEM) };
enum class DiagnosticActualKind : std::uint8_t { VORLAN_DIAGNOSTIC_ACTUAL_KINDS(VORLAN_ENUM_ITEM) };
#undef VORLAN_ENUM_ITEM

// These asserts pin the number of the last member of five of the lists. They catch a name added or
// dropped before it, but not two earlier names that swap places.
static_assert(static_cast<int>(RuleId::Rec003) == 16);
static_assert(static_cast<int>(DiagnosticCode::DiagnosticLimit) == 24);
static_assert(static_cast<int>(RecoveryAction::SkipRegion) == 5);
static_assert(static_cast<int>(RecoveryBoundary::EndOfNumericRun) == 15);
static_assert(static_cast<int>(DiagnosticExpectation::ImportPath) == 52);
// The largest value in any of these enums, well within the std::uint8_t they are stored in.
static_assert(static_cast<int>(DiagnosticActualKind::MisplacedLineComment) == 89);

// Names as the text form prints them.
std::string_view name(RuleId value);
std::string_view name(FixKind value);
std::string_view name(DiagnosticCode value);
std::string_view name(RecoveryAction value);
std::string_view name(RecoveryBoundary value);
std::string_view name(DiagnosticExpectation value);
std::string_view name(DiagnosticActualKind value);

// Line and column both count from 1. The lexer counts a column per character, not per byte, so a
// two-byte letter moves the column by one.
struct SourcePosition {
    std::size_t line = 1;
    std::size_t column = 1;
    bool operator==(const SourcePosition&) const = default;
};

// The end is the position just after the last character, matching the exclusive end of Span. Equal
// start and end mark a point, as in the diagnostic for reaching the limit.
struct SourceRange {
    SourcePosition start;
    SourcePosition end;
    bool operator==(const SourceRange&) const = default;
};

// What was found in the source, as opposed to what was expected there.
struct DiagnosticActual {
    DiagnosticActualKind kind = DiagnosticActualKind::Eof;
    // For input that is not UTF-8 the lexer stores a hex listing here, such as "0xC3 0x28",
    // because the raw bytes could not be kept as valid text.
    std::string lexeme;  // source text of the offending piece
    // Set by the lexer for a byte order mark and for invalid UTF-8; absent means no separate
    // location was recorded, not an empty one.
    std::optional<Span> byte_span;
    bool operator==(const DiagnosticActual&) const = default;
};

// A suggested edit. The lexer attaches one to a bare carriage return, with LF as the replacement.
struct DiagnosticFix {
    FixKind kind = FixKind::Replace;
    std::string description;
    std::string replacement;
    bool requires_approval = false;
    bool operator==(const DiagnosticFix&) const = default;
};

// Tells how scanning went on after the error: what was done, and the place where normal reading
// resumes or stops.
struct Recovery {
    RecoveryAction action = RecoveryAction::ConsumeErrorToken;
    RecoveryBoundary boundary = RecoveryBoundary::AfterInvalidScalar;
    // Empty in the diagnostics built by the lexer, whose recoveries skip or consume text and
    // insert no token.
    std::optional<DiagnosticExpectation> token;
    bool operator==(const Recovery&) const = default;
};

// One reported problem, located twice: by line and column for readers and by byte offsets for
// tools.
struct SyntaxDiagnostic {
    DiagnosticCode code = DiagnosticCode::InvalidUtf8;
    std::string file;
    // Normally covers the same text as byte_span. For invalid UTF-8 it is a point at the first bad
    // byte, while byte_span still covers the bad bytes.
    SourceRange span;
    std::string message;
    // May be empty: a forbidden control character has no single thing that should stand in its
    // place.
    std::vector<DiagnosticExpectation> expected;
    DiagnosticActual actual;
    RuleId cause = RuleId::Lex001;
    std::vector<DiagnosticFix> fixes;
    Span byte_span;
    Recovery recovery;

    // Compares every field, message and fixes included, so two diagnostics with the same code at
    // the same place can still differ.
    bool operator==(const SyntaxDiagnostic&) const = default;

    // The single-line debug text form users see after "VOR-E-APP-LEX at byte 0: ".
    std::string text() const;
};

// A text as the text form writes it: quoted, with the debug escapes.
// Bytes that are not UTF-8 (possible only in a path) are written as U+FFFD.
std::string quoted_text(std::string_view text);

}  // namespace lexer
}  // namespace vorlan_syntax
