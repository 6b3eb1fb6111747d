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
#pragma once

#include <cstdint>
#include <vector>

#include "vorlan_ast/ast.hpp"
#include "vorlan_runtime/value.hpp"

namespace vorlan_runtime::application02 {

// The binary operators; each comes in six operand forms: register or slot
// on the left, register, immediate or slot on the right (RR, RI, SI, SS,
// SR, RS).
#define VORLAN_BINARY_OPS(X) X(Add) X(Sub) X(Mul) X(Div) X(Rem) X(Lt) X(Gt) X(Le) X(Ge) X(Eq) X(Ne)
#define VORLAN_BINARY_FORMS(X, name) X(name##RR) X(name##RI) X(name##SI) X(name##SS) X(name##SR) X(name##RS)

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
    X(LoopTest)  /* if !r[0]: pc = a (loop left); else count the pass step */                 \
    X(LoopBack)  /* as LoopHead, then pc = a */                                               \
    X(End)

#define VORLAN_ENUMERATOR(name) name,
#define VORLAN_ENUMERATORS(name) VORLAN_BINARY_FORMS(VORLAN_ENUMERATOR, name)
enum class Op : std::uint8_t { VORLAN_OPCODES(VORLAN_ENUMERATOR, VORLAN_ENUMERATORS) };
#undef VORLAN_ENUMERATORS
#undef VORLAN_ENUMERATOR

struct Ins {
    Op op = Op::End;
    Kind kind = Kind::Int;    // operand kind of slots and items; result kind of Store/Return/Value
    std::uint8_t steps = 0;   // counted when the instruction runs
    std::uint8_t work = 0;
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

struct PlanStmt {
    const vorlan_ast::application02::Statement* stmt = nullptr;
    // The statement's value, returned expression or condition alone.
    std::int32_t expr_code = no_code;
    Cost expr_cost;
    // The whole statement (bounded), or the loop from the head of a pass.
    std::int32_t code = no_code;
    Cost cost;  // of the statement, or of one pass of the loop
    bool bounded = false;
    bool fast_loop = false;
    std::uint32_t body = 0, body_end = 0;    // then-list or loop body
    std::uint32_t other = 0, other_end = 0;  // else-list
};

struct Plan {
    std::vector<PlanStmt> stmts;
    std::vector<Ins> code;
    std::uint32_t body = 0, body_end = 0;
};

Plan make_plan(const vorlan_ast::application02::Function& function);

}  // namespace vorlan_runtime::application02
