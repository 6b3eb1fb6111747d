// Per-function execution plan: the statement lists of a function body laid
// out flat, and register code for its scalar parts.
//
// A scalar expression is an Int or Bool tree of literals, variables, field
// paths, list reads and `len` through the borrowing fast paths, and
// operators. Its largest possible cost in steps, work and nesting is known in
// advance, so when the remaining budgets cover that cost no budget check
// inside it can fail: it then runs as straight register code that only
// counts what it uses, and the only errors it can raise are value errors
// (arithmetic, negation, index) in the order the checked walk meets them.
// Statements made only of scalar parts (assignments, returns, ifs) and loops
// whose passes are made only of them are compiled the same way; a loop checks
// the cost of one pass before each pass. Whatever does not fit runs on the
// checked walk over the syntax tree.
//
// A scalar tree may also end in one call of a declared function on scalar
// arguments (`k + f(k - 1)`, `return f(n)`), provided nothing is evaluated
// after the call: every step and unit before it is known, so those are
// counted before the call, the call runs with its own checks, and what
// remains is arithmetic, which charges nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorlan_ast/ast.hpp"
#include "vorlan_runtime/value.hpp"

namespace vorlan_runtime::application02 {

// The binary operators; each comes in six operand forms (register or slot
// on the left, register, immediate or slot on the right: RR, RI, SI, SS, SR,
// RS), and each form with three destinations: register r[dst]; slot dst,
// which is a whole assignment ("s"); or a test that jumps to dst when false
// and otherwise counts `pass` steps, which closes a condition ("t").
// The operator groups: the one table of integer operators shared by the
// register code, the checked walk and the planner (arithmetic first, then
// comparisons). VORLAN_EACH_BINARY_OP(F, X) applies F(X, name) to each.
#define VORLAN_EACH_BINARY_OP(F, X) \
    F(X, Add) F(X, Sub) F(X, Mul) F(X, Div) F(X, Rem) F(X, Lt) F(X, Gt) F(X, Le) F(X, Ge) F(X, Eq) F(X, Ne)
#define VORLAN_APPLY_TO_OP(X, name) X(name)
#define VORLAN_BINARY_OPS(X) VORLAN_EACH_BINARY_OP(VORLAN_APPLY_TO_OP, X)
#define VORLAN_BINARY_FORMS(X, name)                                                              \
    X(name##RR) X(name##RI) X(name##SI) X(name##SS) X(name##SR) X(name##RS) X(name##RRs) X(name##RIs) \
    X(name##SIs) X(name##SSs) X(name##SRs) X(name##RSs) X(name##RRt) X(name##RIt) X(name##SIt)       \
    X(name##SSt) X(name##SRt) X(name##RSt)
inline constexpr int operand_forms = 6;                   // RR ... RS
inline constexpr int binary_forms = 3 * operand_forms;   // to a register, a slot or a test
#define VORLAN_COUNT_ONE(name) +1
static_assert(0 VORLAN_BINARY_FORMS(VORLAN_COUNT_ONE, ) == binary_forms);

#define VORLAN_GROUP_ITEM(name) name,
enum class Group : std::uint8_t { VORLAN_BINARY_OPS(VORLAN_GROUP_ITEM) };
#undef VORLAN_GROUP_ITEM
inline constexpr int group_count = 0 VORLAN_BINARY_OPS(VORLAN_COUNT_ONE);
#undef VORLAN_COUNT_ONE

// Operand forms in opcode order, and the destinations as offsets from them.
enum Form { RR, RI, SI, SS, SR, RS };
static_assert(RS + 1 == operand_forms);
enum Destination { to_register = 0, to_slot = operand_forms, to_test = 2 * operand_forms };

// Kind of a group's result: Int for arithmetic, Bool for comparisons.
constexpr Kind group_result(Group group) { return group >= Group::Lt ? Kind::Bool : Kind::Int; }

// res = x op y (0 or 1 for a comparison); false when the result overflows
// or the divisor is zero, the ARITHMETIC error.
[[gnu::always_inline]] inline bool integer_op(Group group, std::int64_t x, std::int64_t y, std::int64_t& res) {
    switch (group) {
        case Group::Add: return !__builtin_add_overflow(x, y, &res);
        case Group::Sub: return !__builtin_sub_overflow(x, y, &res);
        case Group::Mul: return !__builtin_mul_overflow(x, y, &res);
        case Group::Div:
        case Group::Rem:
            if (y == 0 || (x == INT64_MIN && y == -1)) return false;
            res = group == Group::Div ? x / y : x % y;
            return true;
        case Group::Lt: res = x < y; return true;
        case Group::Gt: res = x > y; return true;
        case Group::Le: res = x <= y; return true;
        case Group::Ge: res = x >= y; return true;
        case Group::Eq: res = x == y; return true;
        case Group::Ne: res = x != y; return true;
    }
    return false;
}

// The group of a binary operator; none for && and ||, which branch.
constexpr std::optional<Group> group_of(vorlan_ast::application02::BinaryOp op) {
    using B = vorlan_ast::application02::BinaryOp;
    switch (op) {
#define VORLAN_GROUP_CASE(name) \
    case B::name: return Group::name;
        VORLAN_BINARY_OPS(VORLAN_GROUP_CASE)
#undef VORLAN_GROUP_CASE
        case B::And:
        case B::Or: break;
    }
    return std::nullopt;
}

// Every opcode in order, the binary operators in their 18 forms each; X is
// applied to every opcode.
#define VORLAN_OPCODES(X)                                                                        \
    X(Imm)      /* r[dst] = imm */                                                            \
    X(Slot)     /* r[dst] = payload of slot a */                                              \
    X(Path)     /* r[dst] = borrowed field path `expr` */                                     \
    X(Index)    /* r[dst] = borrowed list item of the Index expression `expr` */              \
    X(Len)      /* r[dst] = length of the borrowed list `expr` */                             \
    X(Neg)      /* r[dst] = -r[dst] */                                                        \
    X(Not)      /* r[dst] = !r[dst] */                                                        \
    VORLAN_EACH_BINARY_OP(VORLAN_BINARY_FORMS, X) /* r[dst], slot dst or test = x op y */     \
    X(JumpFalse) /* if !r[dst]: pc = a */                                                     \
    X(JumpTrue)  /* if r[dst]: pc = a */                                                      \
    X(Jump)      /* pc = a */                                                                 \
    X(Store)     /* slot a = r[dst] as `kind` */                                              \
    X(Return)    /* the function returns r[dst] as `kind` */                                  \
    X(Yield)     /* the expression's value is r[dst] as `kind`; ends the code */              \
    X(LoopHead)  /* stop for the checked walk unless a pass (imm steps, b work, dst nesting) fits */ \
    X(LoopTest)  /* if !r[0]: pc = dst (loop left); else count `pass` steps */               \
    X(LoopBack)  /* as LoopHead, then pc = a */                                               \
    X(Call)      /* r[dst] = function a on b arguments from r[imm & 255] (bit 8+i: argument i is a Bool) */ \
    X(Check)     /* stop for the checked walk from statement a unless (imm steps, b work, dst nesting) fits */ \
    X(Walk)      /* run statement a of a loop body as the walk would, inside the pass's block */ \
    X(PushTry)   /* `x = list_push(x, item)`, statement a: unless it surely fits, Walk it and go to imm >> 32 */ \
    X(Push)      /* slot a = its list with r[0] as `kind` pushed, in place */ \
    X(End)

#define VORLAN_ENUMERATOR(name) name,
enum class Op : std::uint8_t { VORLAN_OPCODES(VORLAN_ENUMERATOR) };
#undef VORLAN_ENUMERATOR

// The binary instructions: group-major, then destination, then form.
constexpr Op binary_opcode(Group group, int form_and_destination) {
    return static_cast<Op>(static_cast<int>(Op::AddRR) + static_cast<int>(group) * binary_forms + form_and_destination);
}
constexpr bool is_binary(Op op) {
    const int offset = static_cast<int>(op) - static_cast<int>(Op::AddRR);
    return offset >= 0 && offset < group_count * binary_forms;
}
static_assert(binary_opcode(Group::Ne, static_cast<int>(to_test) + RS) == Op::NeRSt);

struct Ins {
    Op op = Op::End;
    Kind kind = Kind::Int;    // operand kind of slots and items; result kind of Store/Return/Value
    std::uint8_t pass = 0;    // tests: steps counted when the test holds; Call: nesting of the call
    std::uint8_t group = 0;   // binary instructions: the operator's Group
    std::uint32_t dst = 0;
    // Counted when the instruction runs; side by side, so that the machine
    // adds both with one 64-bit load (see counts).
    std::uint32_t steps = 0;
    std::uint32_t work = 0;
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::int64_t imm = 0;
    const vorlan_ast::application02::Expr* expr = nullptr;
};
static_assert(offsetof(Ins, work) == offsetof(Ins, steps) + 4);

// steps + (work << 32) of an instruction. Between two flushes of the
// machine neither sum can reach 2^32: the code runs only when both fit
// budgets below that.
[[gnu::always_inline]] inline std::uint64_t counts(const Ins& in) {
    std::uint64_t both = 0;
    std::memcpy(&both, &in.steps, sizeof both);
    return both;
}

// Jump targets are stored relative to the jumping instruction (see
// make_plan), so that code needs no base pointer.
[[gnu::always_inline]] inline const Ins* jump(const Ins* from, std::uint32_t relative) {
    return from + static_cast<std::int32_t>(relative);
}

// Index and Len: `b` flags saying the list is slot `a` and the position
// `imm` itself or the Int in slot `imm`; without them the instruction
// borrows its operands through `expr`.
inline constexpr std::uint32_t direct_base = 1;
inline constexpr std::uint32_t direct_immediate = 2;
inline constexpr std::uint32_t direct_position_slot = 4;
inline constexpr std::uint32_t direct_field_limit = 4;  // Path: see set_direct_fields

inline constexpr std::int32_t no_code = -1;
// Registers of one scalar tree: its depth plus one, and trees deeper than the
// parser allows are not compiled.
inline constexpr std::size_t register_count = 72;

struct Cost {
    std::uint64_t steps = 0;
    std::uint64_t work = 0;
    std::uint64_t depth = 0;  // nesting levels entered
};

// Expression nodes of the checked walk, one per syntax-tree node, with
// their resolution precomputed. A node heading a scalar subtree also carries
// its register code and that code's largest cost.
// The binary nodes are And, Or and the groups, in group order.
#define VORLAN_NODE_ITEM(name) name,
enum class NodeOp : std::uint8_t {
    Int, Bool, String, Unit, Name, List, Record, Neg, Not,
    And, Or, VORLAN_BINARY_OPS(VORLAN_NODE_ITEM)
    CallFunction,  // a = function position, args in kids
    CallBuiltin,   // builtin, args in kids
    CallUnknown,   // a name that is neither: args are evaluated, then INVARIANT
    Field,         // a = base, b = field position
    Index,         // a = base, b = index
    Invalid,
};
#undef VORLAN_NODE_ITEM

// The group of a binary node; none for any other node, And and Or.
constexpr std::optional<Group> group_of(NodeOp op) {
    const int at = static_cast<int>(op) - static_cast<int>(NodeOp::Add);
    if (at < 0 || at >= group_count) return std::nullopt;
    return static_cast<Group>(at);
}
constexpr NodeOp group_node(Group group) {
    return static_cast<NodeOp>(static_cast<int>(NodeOp::Add) + static_cast<int>(group));
}

struct PlanNode {
    NodeOp op = NodeOp::Invalid;
    vorlan_ast::application02::Builtin builtin = vorlan_ast::application02::Builtin::Ok;
    std::uint32_t a = 0;  // slot, child, or function position
    std::uint32_t b = 0;
    std::uint32_t first = 0;  // children in Plan::kids
    std::uint32_t count = 0;
    std::int64_t imm = 0;
    std::int32_t code = no_code;  // register code of this scalar subtree
    // The code is one binary instruction on slots and immediates (`k - 1`,
    // `i < n`) followed by Yield: the walk computes it without running code.
    bool single = false;
    Cost cost;
    const vorlan_ast::application02::Expr* expr = nullptr;
};

struct PlanStmt {
    const vorlan_ast::application02::Statement* stmt = nullptr;
    std::uint32_t value = 0;  // node of the value, returned expression or condition
    std::uint32_t slot = vorlan_ast::application02::no_slot;     // Let / Assign
    std::uint32_t release = vorlan_ast::application02::no_slot;  // `x = list_push(x, ..)`, `s = s + ..`
    // The whole statement (bounded), or the loop from the head of a pass.
    std::int32_t code = no_code;
    Cost cost;  // of the statement, or of one pass of the loop
    bool bounded = false;
    bool inlinable = false;  // bounded without a call: can be part of an if or a loop pass
    bool fast_loop = false;
    std::uint32_t body = 0, body_end = 0;    // then-list or loop body
    std::uint32_t other = 0, other_end = 0;  // else-list
};

struct Plan {
    std::vector<PlanStmt> stmts;
    std::vector<PlanNode> nodes;
    std::vector<std::uint32_t> kids;
    std::vector<Ins> code;
    std::uint32_t body = 0, body_end = 0;
    // The whole body as one piece of register code, when every statement of
    // it is bounded: a Check before the first statement and after each one
    // holding a call covers the statements up to the next call.
    std::int32_t body_code = no_code;
    std::size_t frame = 0;  // slots of a call
    std::size_t params = 0;
    bool returns_unit = false;
};

// `functions` is the application's functions in map order, for resolving
// calls by name when the checker left them unresolved.
Plan make_plan(const vorlan_ast::application02::Function& function,
               const std::map<std::string, vorlan_ast::application02::Function>& functions);

}  // namespace vorlan_runtime::application02
