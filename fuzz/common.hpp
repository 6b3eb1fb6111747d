// Shared checks of the fuzz targets. A broken invariant aborts the process,
// which libFuzzer records as a crash with the input that caused it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlan_ast/ast.hpp"
#include "vorlan_runtime/runtime.hpp"
#include "vorlan_verifier/verifier.hpp"

namespace vorlan_fuzz {

using vorlan_runtime::application02::Json;
using vorlan_ast::application02::Diagnostic;
using vorlan_runtime::application02::Execution;
using vorlan_runtime::application02::ExecutionLimits;
using vorlan_runtime::application02::StorageMap;
using vorlan_verifier::application02::VerifiedApplication;

// Prints the reason and aborts.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {});
inline void require(bool ok, std::string_view what, std::string_view detail = {}) {
    if (!ok) fail(what, detail);
}

std::string_view as_text(const std::uint8_t* data, std::size_t size);

// Our own UTF-8 rule (shortest forms, no surrogates, at most U+10FFFF),
// written independently of the program's to cross-check it.
bool utf8(std::string_view bytes);

std::string sha256_hex(std::string_view bytes);

// Same JSON value with the same number kinds (signed, unsigned and float
// stay apart; floats compare by their bits).
bool same_json(const Json& a, const Json& b);

// Greatest nesting of arrays and objects (0 for a scalar), without recursion.
std::size_t json_depth(const Json& value);

// A front-end rejection: a front-end code, an offset inside the sources and
// a message.
void check_front_end_error(const Diagnostic& d, std::size_t source_bytes);

// A compiled application: the digest is that of the identity text and every
// expression of every function carries its static type.
void check_application(const VerifiedApplication& app);

// A runtime rejection: code, offset 0 and "{KIND}: {detail}".
void check_runtime_error(const Diagnostic& d);

// Runs `entry` and checks what any run must satisfy (budget kept, storage
// only for a successful non-error result, JSON that can be written), runs it
// again and requires the same outcome, and, unless a budget or size limit
// ended it, requires the outcome of the reference interpreter.
std::expected<Execution, Diagnostic> run_checked(const VerifiedApplication& app, std::string_view entry, const Json& args,
                 const std::optional<StorageMap>& storage, ExecutionLimits limits);

// A JSON value that decodes as `type` (first record field values, empty
// lists), for calling any function of a compiled application.
Json sample_argument(const VerifiedApplication& app, const vorlan_ast::application02::Type& type, int depth = 0);

}  // namespace vorlan_fuzz
