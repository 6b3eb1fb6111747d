// Syntax tree, static types and the front end's error value.
//
// Every type here is a plain value: it owns its parts and copies deeply.
// The checker fills in the resolution fields (static types, variable slots,
// call targets, field positions) so that the interpreter never looks a name
// up at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vorlan_ast::application02 {

// Block chain the syntax tree's nodes are carved from while a source is
// parsed: one bump per node instead of a heap allocation, and the blocks are
// released together when the last function holding the arena goes. Not
// thread-safe; a compile owns its arena and fills it on one thread.
class TreeArena {
public:
    TreeArena() = default;
    TreeArena(const TreeArena&) = delete;
    TreeArena& operator=(const TreeArena&) = delete;
    ~TreeArena();

    void* allocate(std::size_t size, std::size_t align) {
        const std::uintptr_t at = (next_ + (align - 1)) & ~(std::uintptr_t{align} - 1);
        if (at + size > end_ || at < next_) return grow(size, align);
        next_ = at + size;
        return reinterpret_cast<void*>(at);
    }
    // Bytes of the blocks taken from the heap so far.
    std::size_t reserved() const { return reserved_; }

    // The arena new nodes go to on this thread, or null (then the heap).
    static TreeArena* current() { return current_; }

private:
    friend class TreeArenaScope;
    void* grow(std::size_t size, std::size_t align);

    struct Chunk {
        Chunk* next;
    };
    Chunk* chunks_ = nullptr;
    std::uintptr_t next_ = 0;
    std::uintptr_t end_ = 0;
    std::size_t reserved_ = 0;
    static inline thread_local TreeArena* current_ = nullptr;
};

// While alive, nodes built on this thread go to `arena`; the previous
// arena (or none) comes back when it ends. The arena must outlive every
// node made under the scope.
class TreeArenaScope {
public:
    explicit TreeArenaScope(TreeArena* arena) : previous_(TreeArena::current_) { TreeArena::current_ = arena; }
    TreeArenaScope(const TreeArenaScope&) = delete;
    TreeArenaScope& operator=(const TreeArenaScope&) = delete;
    ~TreeArenaScope() { TreeArena::current_ = previous_; }

private:
    TreeArena* previous_;
};

// An owned, deeply copied node (exclusive ownership, value semantics). It
// lives in the current thread's arena when one is in scope at construction,
// else on the heap; the low pointer bit says which, so destroying an arena
// node runs its destructor but frees nothing.
template <typename T>
class Box {
public:
    Box() : bits_(make()) {}
    // Implicit by design; by reference, so a node is moved once, into place.
    Box(T&& value) : bits_(make(std::move(value))) {}  // NOLINT
    Box(const T& value) : bits_(make(value)) {}       // NOLINT
    Box(const Box& other) : bits_(make(*other)) {}
    Box(Box&& other) noexcept : bits_(std::exchange(other.bits_, 0)) {}
    Box& operator=(const Box& other) {
        if (this != &other) {
            Box copy(other);
            std::swap(bits_, copy.bits_);
        }
        return *this;
    }
    Box& operator=(Box&& other) noexcept {
        if (this != &other) {
            release();
            bits_ = std::exchange(other.bits_, 0);
        }
        return *this;
    }
    ~Box() { release(); }

    T& operator*() { return *get(); }
    const T& operator*() const { return *get(); }
    T* operator->() { return get(); }
    const T* operator->() const { return get(); }
    T* get() { return reinterpret_cast<T*>(bits_ & ~in_arena); }
    const T* get() const { return reinterpret_cast<const T*>(bits_ & ~in_arena); }

private:
    static constexpr std::uintptr_t in_arena = 1;

    template <typename... Args>
    static std::uintptr_t make(Args&&... args) {
        static_assert(alignof(T) > 1, "the arena mark needs the low pointer bit");
        if (TreeArena* arena = TreeArena::current()) {
            void* at = arena->allocate(sizeof(T), alignof(T));
            return reinterpret_cast<std::uintptr_t>(::new (at) T(std::forward<Args>(args)...)) | in_arena;
        }
        return reinterpret_cast<std::uintptr_t>(new T(std::forward<Args>(args)...));
    }
    void release() noexcept {
        if (bits_ == 0) return;
        T* node = get();
        if (bits_ & in_arena) {
            node->~T();
        } else {
            delete node;
        }
        bits_ = 0;
    }

    std::uintptr_t bits_;
};

// ---------------------------------------------------------------- Type

struct Type {
    enum class Tag : std::uint8_t { Int = 0, Bool = 1, String = 2, Unit = 3, List = 4, Result = 5, Record = 6 };

    Tag tag = Tag::Unit;
    std::unique_ptr<Type> inner;  // List and Result only
    std::string name;             // Record only

    Type() = default;
    explicit Type(Tag t) : tag(t) {}
    Type(const Type& other) : tag(other.tag), name(other.name) {
        if (other.inner) copy_chain(other);
    }
    Type(Type&&) noexcept = default;
    Type& operator=(const Type& other);
    Type& operator=(Type&&) noexcept = default;
    // Inline for the common chain-less type; chains go out of line.
    ~Type() {
        if (inner) drop_chain();
    }

    static Type int_() { return Type(Tag::Int); }
    static Type bool_() { return Type(Tag::Bool); }
    static Type string() { return Type(Tag::String); }
    static Type unit() { return Type(Tag::Unit); }
    static Type list(Type element);
    static Type result(Type success);
    static Type record(std::string record_name);

    bool is(Tag t) const { return tag == t; }
    // Text form: Int, List(Int), Result(Record("m::Task")), no blanks.
    std::string text() const;
    void append_text(std::string& out) const;

    friend bool operator==(const Type& a, const Type& b);

private:
    void copy_chain(const Type& other);
    void drop_chain() noexcept;
};

// ---------------------------------------------------------------- Diagnostic

namespace codes {
inline constexpr std::string_view lex = "VOR-E-APP-LEX";
inline constexpr std::string_view syntax = "VOR-E-APP-SYNTAX";
inline constexpr std::string_view module = "VOR-E-APP-MODULE";
inline constexpr std::string_view limit = "VOR-E-APP-LIMIT";
inline constexpr std::string_view type = "VOR-E-APP-TYPE";
inline constexpr std::string_view effect = "VOR-E-APP-EFFECT";
inline constexpr std::string_view verify = "VOR-E-APP-VERIFY";
inline constexpr std::string_view runtime = "VOR-E-APP-RUNTIME";
}  // namespace codes

struct Diagnostic {
    std::string message;
    std::string_view code;  // one of the constants in `codes`
    std::size_t offset = 0;

    // "{code} at byte {offset}: {message}"
    std::string text() const;
    friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

inline Diagnostic diagnostic(std::string_view code, std::size_t offset, std::string message) {
    return Diagnostic{std::move(message), code, offset};
}

// ---------------------------------------------------------------- Builtins

// How the checker types one argument of a builtin: against String or Int,
// against nothing (Any), against the call's expected type (Context), the
// success type of an expected Result (ContextSuccess), or the inner type of
// the first argument's List or Result (Inner).
enum class BuiltinArg : std::uint8_t { String, Int, Any, Context, ContextSuccess, Inner };
// What the first argument's type must be (refused with BuiltinSpec::refusal).
enum class BuiltinNeeds : std::uint8_t { Nothing, List, Result };
// The call's type: a fixed one; Result of the first argument's type; the
// expected type, which must be a Result (else the refusal); the first or
// second argument's type; or the inner type of the first argument's.
enum class BuiltinType : std::uint8_t { Int, Bool, String, Unit, ResultOfFirst, ResultContext, First, Second, Inner };

// Every builtin once: enumerator, name, storage effect, call type, need of
// the first argument and its refusal, then the arguments. The order is the
// numbering; the runtime implements each enumerator in its builtin switch.
#define VORLAN_BUILTINS(X)                                                                                  \
    X(Ok, "ok", false, ResultOfFirst, Nothing, "", ContextSuccess)                                          \
    X(Err, "err", false, ResultContext, Nothing, "err requires a Result<T> context", String)                \
    X(Len, "len", false, Int, List, "len requires List<T>", Any)                                            \
    X(Fail, "fail", false, Unit, Nothing, "", String)                                                       \
    X(IsOk, "is_ok", false, Bool, Result, "Result<T> required", Any)                                        \
    X(ListSet, "list_set", false, First, List, "list operation requires List<T>", Context, Int, Inner)      \
    X(ListPush, "list_push", false, First, List, "list operation requires List<T>", Context, Inner)         \
    X(UnwrapOr, "unwrap_or", false, Inner, Result, "Result<T> required", Any, Inner)                        \
    X(StringLen, "string_len", false, Int, Nothing, "", String)                                             \
    X(StoreRead, "store_read", true, Second, Nothing, "", String, Context)                                  \
    X(StringTrim, "string_trim", false, String, Nothing, "", String)                                        \
    X(ListRemove, "list_remove", false, First, List, "list operation requires List<T>", Context, Int)       \
    X(StoreWrite, "store_write", true, Unit, Nothing, "", String, Any)                                      \
    X(ResultValue, "result_value", false, Inner, Result, "Result<T> required", Any)                         \
    X(StringLower, "string_lower", false, String, Nothing, "", String)                                      \
    X(IntToString, "int_to_string", false, String, Nothing, "", Int)                                        \
    X(ErrorMessage, "error_message", false, String, Result, "Result<T> required", Any)                      \
    X(StringContains, "string_contains", false, Bool, Nothing, "", String, String)

#define VORLAN_BUILTIN_ITEM(name, ...) name,
enum class Builtin : std::uint8_t { VORLAN_BUILTINS(VORLAN_BUILTIN_ITEM) };
#undef VORLAN_BUILTIN_ITEM

struct BuiltinSpec {
    std::string_view name;
    bool storage = false;  // needs effects [storage]
    BuiltinType type = BuiltinType::Unit;
    BuiltinNeeds needs = BuiltinNeeds::Nothing;
    std::string_view refusal;
    std::uint8_t arity = 0;
    BuiltinArg args[3] = {};
};

#define VORLAN_BUILTIN_SPEC(name_, text, storage_, type_, needs_, refusal_, ...)                      \
    BuiltinSpec{text, storage_, BuiltinType::type_, BuiltinNeeds::needs_, refusal_,                   \
                static_cast<std::uint8_t>(std::initializer_list<BuiltinArg>{__VA_ARGS__}.size()), \
                {__VA_ARGS__}},
namespace builtin_arg_names {
using enum BuiltinArg;
inline constexpr BuiltinSpec builtin_specs[] = {VORLAN_BUILTINS(VORLAN_BUILTIN_SPEC)};
}  // namespace builtin_arg_names
#undef VORLAN_BUILTIN_SPEC
using builtin_arg_names::builtin_specs;
inline constexpr std::size_t builtin_count = std::size(builtin_specs);
static_assert(builtin_count == 18);

constexpr const BuiltinSpec& builtin_spec(Builtin b) { return builtin_specs[static_cast<std::size_t>(b)]; }

// The storage builtins are exactly those spelled store_... (the checker
// refuses that prefix without effects [storage] before knowing the name).
static_assert([] {
    for (const BuiltinSpec& spec : builtin_specs) {
        if (spec.storage != spec.name.starts_with("store_")) return false;
    }
    return true;
}());

// Name to builtin, compared by length then bytes; nullopt for other names.
std::optional<Builtin> builtin_from_name(std::string_view name);
std::string_view builtin_name(Builtin b);

// ---------------------------------------------------------------- Expressions

enum class UnaryOp : std::uint8_t { Neg, Not };
enum class BinaryOp : std::uint8_t { Or, And, Eq, Ne, Lt, Gt, Le, Ge, Add, Sub, Mul, Div, Rem };

std::string_view unary_spelling(UnaryOp op);   // "-" or "!"
std::string_view binary_spelling(BinaryOp op);  // "||", "&&", "==", ...
int binary_level(BinaryOp op);  // 1 (||) to 6 (* / %)

// The operator a spelling names, decided on length and bytes (the parser
// asks this of every token after an operand).
constexpr std::optional<BinaryOp> binary_from_spelling(std::string_view t) {
    if (t.size() == 1) {
        switch (t[0]) {
            case '<': return BinaryOp::Lt;
            case '>': return BinaryOp::Gt;
            case '+': return BinaryOp::Add;
            case '-': return BinaryOp::Sub;
            case '*': return BinaryOp::Mul;
            case '/': return BinaryOp::Div;
            case '%': return BinaryOp::Rem;
            default: return std::nullopt;
        }
    }
    if (t.size() == 2 && (t[1] == '=' || t[1] == t[0])) {
        switch (t[0]) {
            case '|': return t[1] == '|' ? std::optional(BinaryOp::Or) : std::nullopt;
            case '&': return t[1] == '&' ? std::optional(BinaryOp::And) : std::nullopt;
            case '=': return t[1] == '=' ? std::optional(BinaryOp::Eq) : std::nullopt;
            case '!': return t[1] == '=' ? std::optional(BinaryOp::Ne) : std::nullopt;
            case '<': return t[1] == '=' ? std::optional(BinaryOp::Le) : std::nullopt;
            case '>': return t[1] == '=' ? std::optional(BinaryOp::Ge) : std::nullopt;
            default: return std::nullopt;
        }
    }
    return std::nullopt;
}

// Slot value before the checker has resolved a variable.
inline constexpr std::uint32_t no_slot = UINT32_MAX;

struct Expr;

namespace expr {
struct Int {
    std::int64_t value = 0;
};
struct Bool {
    bool value = false;
};
struct String {
    std::string value;  // escapes already decoded
};
struct Unit {};
struct Name {
    std::string name;
    std::uint32_t slot = no_slot;  // frame slot, set by the checker
};
struct List {
    std::vector<Expr> items;
};
struct Record {
    std::string name;
    std::map<std::string, Expr> fields;  // sorted by field name
};
struct Unary {
    UnaryOp op = UnaryOp::Neg;
    Box<Expr> operand;
};
struct Binary {
    BinaryOp op = BinaryOp::Add;
    Box<Expr> lhs;
    Box<Expr> rhs;
};
struct Call {
    enum class Target : std::uint8_t { Unresolved, Function, Builtin };
    std::string name;  // builtin name, or the function's (linked) name
    std::vector<Expr> args;
    // Set by the checker: a declared function (its position in the
    // application's sorted function map) or a builtin.
    Target target = Target::Unresolved;
    std::uint32_t function = 0;
    Builtin builtin = Builtin::Ok;
};
struct Field {
    Box<Expr> base;
    std::string name;
    // Set by the checker: position of the field in the record's sorted fields.
    std::uint32_t index = no_slot;
};
struct Index {
    Box<Expr> base;
    Box<Expr> index;
};
}  // namespace expr

// The twelve kinds, in tag order.
using ExprKind = std::variant<expr::Int, expr::Bool, expr::String, expr::Unit, expr::Name, expr::List,
                              expr::Record, expr::Unary, expr::Binary, expr::Call, expr::Field, expr::Index>;

// Names of the variant positions, for switching on `kind.index()`; each is
// pinned to its alternative below, so a new kind cannot take another's.
enum ExprTag : std::size_t {
    e_int, e_bool, e_string, e_unit, e_name, e_list, e_record, e_unary, e_binary, e_call, e_field, e_index,
    expr_tag_count
};

template <std::size_t Tag, typename Alternative>
inline constexpr bool expr_tag_is = std::is_same_v<std::variant_alternative_t<Tag, ExprKind>, Alternative>;
static_assert(std::variant_size_v<ExprKind> == expr_tag_count);
static_assert(expr_tag_is<e_int, expr::Int> && expr_tag_is<e_bool, expr::Bool> && expr_tag_is<e_string, expr::String>);
static_assert(expr_tag_is<e_unit, expr::Unit> && expr_tag_is<e_name, expr::Name> && expr_tag_is<e_list, expr::List>);
static_assert(expr_tag_is<e_record, expr::Record> && expr_tag_is<e_unary, expr::Unary>);
static_assert(expr_tag_is<e_binary, expr::Binary> && expr_tag_is<e_call, expr::Call>);
static_assert(expr_tag_is<e_field, expr::Field> && expr_tag_is<e_index, expr::Index>);

struct Expr {
    ExprKind kind;
    std::optional<Type> ty;  // static type, set by the checker
    std::size_t depth = 1;
    std::size_t start = 0;
    std::size_t end = 0;
};

// ---------------------------------------------------------------- Statements

struct Statement;
using Block = std::vector<Statement>;

namespace stmt {
struct Let {
    std::string name;
    Type ty;
    Expr value;
    bool mutable_ = false;
    std::uint32_t slot = no_slot;
};
struct Assign {
    std::string name;
    Expr value;
    std::uint32_t slot = no_slot;
};
struct Return {
    Expr value;
};
struct If {
    Expr cond;
    Block then;
    Block otherwise;
};
struct While {
    Expr cond;
    Block body;
};
struct ExprStmt {
    Expr value;
};
}  // namespace stmt

using StatementKind = std::variant<stmt::Let, stmt::Assign, stmt::Return, stmt::If, stmt::While, stmt::ExprStmt>;

// Variant positions of StatementKind, pinned like ExprTag.
enum StmtTag : std::size_t { s_let, s_assign, s_return, s_if, s_while, s_expr, stmt_tag_count };

template <std::size_t Tag, typename Alternative>
inline constexpr bool stmt_tag_is = std::is_same_v<std::variant_alternative_t<Tag, StatementKind>, Alternative>;
static_assert(std::variant_size_v<StatementKind> == stmt_tag_count);
static_assert(stmt_tag_is<s_let, stmt::Let> && stmt_tag_is<s_assign, stmt::Assign> && stmt_tag_is<s_return, stmt::Return>);
static_assert(stmt_tag_is<s_if, stmt::If> && stmt_tag_is<s_while, stmt::While> && stmt_tag_is<s_expr, stmt::ExprStmt>);

// The alternative of a kind whose tag the caller has already switched on.
template <typename T, typename Variant>
const T& as(const Variant& kind) {
    return *std::get_if<T>(&kind);
}
template <typename T, typename Variant>
T& as(Variant& kind) {
    return *std::get_if<T>(&kind);
}

struct Statement {
    StatementKind kind;
};

// ---------------------------------------------------------------- Declarations

struct Param {
    std::string name;
    Type ty;
};

struct Function {
    // The arena of the compile that parsed the body (shared by all its
    // functions); first, so it is released after the body's nodes.
    std::shared_ptr<TreeArena> arena;
    std::vector<Param> params;
    Type ret;
    Block body;
    bool storage = false;
    // Set by the checker: number of variable slots (parameters first).
    std::uint32_t frame_size = 0;

    Function() = default;
    Function(const Function&) = default;
    Function(Function&&) noexcept = default;
    ~Function() = default;
    // Member-wise assignment would drop the old arena before the old body;
    // these swap, and the old value dies in member order.
    Function& operator=(const Function& other) {
        if (this != &other) {
            Function copy(other);
            swap(copy);
        }
        return *this;
    }
    Function& operator=(Function&& other) noexcept {
        if (this != &other) {
            Function moved(std::move(other));
            swap(moved);
        }
        return *this;
    }

private:
    void swap(Function& other) noexcept {
        std::swap(arena, other.arena);
        std::swap(params, other.params);
        std::swap(ret, other.ret);
        std::swap(body, other.body);
        std::swap(storage, other.storage);
        std::swap(frame_size, other.frame_size);
    }
};

using Fields = std::map<std::string, Type>;  // field name to type, sorted

struct Program {
    std::string module;
    std::map<std::string, std::string> imports;  // alias to module path
    std::map<std::string, Fields> records;
    std::map<std::string, Function> functions;
};

}  // namespace vorlan_ast::application02
