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

#include <cstdint>
#include <map>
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
#define VORLAN_BINARY_OPS(X) X(Add) X(Sub) X(Mul) X(Div) X(Rem) X(Lt) X(Gt) X(Le) X(Ge) X(Eq) X(Ne)
#define VORLAN_BINARY_FORMS(X, name)                                                              \
    X(name##RR) X(name##RI) X(name##SI) X(name##SS) X(name##SR) X(name##RS) X(name##RRs) X(name##RIs) \
    X(name##SIs) X(name##SSs) X(name##SRs) X(name##RSs) X(name##RRt) X(name##RIt) X(name##SIt)       \
    X(name##SSt) X(name##SRt) X(name##RSt)
inline constexpr int binary_forms = 18;

// Every opcode in order: X is applied to each plain opcode and B to each
// binary operator (which B expands into its six forms).
#define VORLAN_OPCODES(X, B)                                                                     \
    X(Imm)      /* r[dst] = imm */                                                            \
    X(Slot)     /* r[dst] = payload of slot a */                                              \
    X(Path)     /* r[dst] = borrowed field path `expr` */                                     \
    X(Index)    /* r[dst] = borrowed list item of the Index expression `expr` */              \
    X(Len)      /* r[dst] = length of the borrowed list `expr` */                             \
    X(Neg)      /* r[dst] = -r[dst] */                                                        \
    X(Not)      /* r[dst] = !r[dst] */                                                        \
    VORLAN_BINARY_OPS(B)                                                                      \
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
    X(End)

#define VORLAN_ENUMERATOR(name) name,
#define VORLAN_ENUMERATORS(name) VORLAN_BINARY_FORMS(VORLAN_ENUMERATOR, name)
enum class Op : std::uint8_t { VORLAN_OPCODES(VORLAN_ENUMERATOR, VORLAN_ENUMERATORS) };
#undef VORLAN_ENUMERATORS
#undef VORLAN_ENUMERATOR

struct Ins {
    Op op = Op::End;
    Kind kind = Kind::Int;    // operand kind of slots and items; result kind of Store/Return/Value
    std::uint16_t steps = 0;  // counted when the instruction runs
    std::uint16_t work = 0;
    std::uint8_t pass = 0;    // tests: steps counted when the test holds; Call: nesting of the call
    std::uint8_t group = 0;   // binary instructions: the operator (Add 0 ... Ne 10)
    std::uint32_t dst = 0;
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::int64_t imm = 0;
    const vorlan_ast::application02::Expr* expr = nullptr;
};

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
enum class NodeOp : std::uint8_t {
    Int, Bool, String, Unit, Name, List, Record, Neg, Not,
    And, Or, Eq, Ne, Lt, Gt, Le, Ge, Add, Sub, Mul, Div, Rem,
    CallFunction,  // a = function position, args in kids
    CallBuiltin,   // builtin, args in kids
    CallUnknown,   // a name that is neither: args are evaluated, then INVARIANT
    Field,         // a = base, b = field position
    Index,         // a = base, b = index
    Invalid,
};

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
    std::size_t frame = 0;  // slots of a call
    std::size_t params = 0;
    bool returns_unit = false;
};

// `functions` is the application's functions in map order, for resolving
// calls by name when the checker left them unresolved.
Plan make_plan(const vorlan_ast::application02::Function& function,
               const std::map<std::string, vorlan_ast::application02::Function>& functions);

}  // namespace vorlan_runtime::application02
