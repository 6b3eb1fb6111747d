// How register code goes from one instruction's handler to the next.
//
// Threaded: every handler ends in its own indirect jump through a table of
// label addresses, so each jump is predicted from its own site. Where the
// compiler has no labels as values, or VORLAN_SWITCH_DISPATCH is defined
// (the CMake option of the same name), one switch in a loop instead.
//
// A dispatching function is laid out as
//     VORLAN_DISPATCH_TABLE(LIST)      LIST: the X-macro of every opcode
//     VORLAN_DISPATCH_BEGIN(next)      next: fetches the first opcode
//     VORLAN_TARGET(name) handler; VORLAN_DISPATCH(next)   for each opcode
//     VORLAN_DISPATCH_END
// where `next` is an expression that fetches the next instruction and gives
// its opcode, an enumerator of `Op`.
#pragma once

#if defined(__GNUC__) && !defined(VORLAN_SWITCH_DISPATCH)
#define VORLAN_THREADED_DISPATCH 1
#endif

#ifdef VORLAN_THREADED_DISPATCH
#define VORLAN_TARGET_ADDRESS(name) &&vorlan_target_##name,
#define VORLAN_DISPATCH_TABLE(LIST) static const void* const vorlan_targets[] = {LIST(VORLAN_TARGET_ADDRESS)};
#define VORLAN_DISPATCH(next) goto* vorlan_targets[static_cast<int>(next)]
#define VORLAN_DISPATCH_BEGIN(next) VORLAN_DISPATCH(next);
#define VORLAN_TARGET(name) vorlan_target_##name:
#define VORLAN_DISPATCH_END
#else
#define VORLAN_DISPATCH_TABLE(LIST)
#define VORLAN_DISPATCH(next) continue
#define VORLAN_DISPATCH_BEGIN(next) \
    for (;;) {                      \
        switch (next) {
#define VORLAN_TARGET(name) case Op::name:
#define VORLAN_DISPATCH_END \
    }                       \
    }
#endif
