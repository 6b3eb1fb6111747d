// Passing an error value up: every front-end and runtime step returns
// std::expected, and most callers only hand a failure on.
#pragma once

#include <expected>
#include <utility>

// Returns the error of `result` (an lvalue std::expected) from the enclosing
// function when there is one.
#define VORLAN_PROPAGATE(result) \
    if (!(result)) return std::unexpected(std::move((result).error()))
