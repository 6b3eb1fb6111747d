/*
 * Runs one function of a verified application by name, on JSON arguments and optional storage. The
 * request is checked first, and only then is a Machine built, which takes over the storage map and
 * the limits. That one Machine loads the storage, decodes the arguments by the parameter types and
 * makes the call, in that order. A step that fails returns false and leaves its error for
 * take_error, which ends the run.
 */
#include "vorlan_runtime/runtime.hpp"

#include "vorlan_runtime/machine.hpp"

namespace vorlan_runtime::application02 {

namespace ast = vorlan_ast::application02;

// The enum and this array expand the same VORLAN_ERROR_KINDS list, so a kind's value is its index:
// StepLimit is 0 and gives STEP_LIMIT.
std::string_view error_kind_text(ErrorKind kind) {
#define VORLAN_ERROR_TEXT(name, text) text,
    static constexpr std::string_view texts[] = {VORLAN_ERROR_KINDS(VORLAN_ERROR_TEXT)};
#undef VORLAN_ERROR_TEXT
    return texts[static_cast<std::size_t>(kind)];
}

// The two extra bytes reserved are the separator, as in "ENTRY: unknown function".
ast::Diagnostic err(ErrorKind error_kind, std::string_view detail) {
    const std::string_view kind = error_kind_text(error_kind);
    std::string message;
    message.reserve(kind.size() + detail.size() + 2);
    message += kind;
    message += ": ";
    message += detail;
    return ast::diagnostic(ast::codes::runtime, 0, std::move(message));
}

namespace {
bool valid_limits(const ExecutionLimits& limits) {
    return limits.steps >= 1 && limits.steps <= 1000000 && limits.calls >= 1 && limits.calls <= 64 &&
           limits.work >= 1 && limits.work <= 64000000;
}
}  // namespace

std::expected<Execution, ast::Diagnostic> execute(
    const vorlan_verifier::application02::VerifiedApplication& application, std::string_view entry,
    const Json& arguments, std::optional<StorageMap> storage, ExecutionLimits limits) {
    const auto found = application.functions.find(std::string(entry));
    if (found == application.functions.end()) return std::unexpected(err(ErrorKind::Entry, "unknown function"));
    const ast::Function& function = found->second;
    if (function.storage && !storage) {
        return std::unexpected(err(ErrorKind::Capability, "--data-dir is required for storage effects"));
    }
    const auto* values = arguments.get_ptr<const Json::array_t*>();
    if (!values) return std::unexpected(err(ErrorKind::Input, "arguments must be a JSON array"));
    if (values->size() != function.params.size()) return std::unexpected(err(ErrorKind::Input, "argument count mismatch"));
    // Both ends of each range are allowed, so 64 calls pass, while 0 or 65 are refused before any
    // work starts.
    if (!valid_limits(limits)) return std::unexpected(err(ErrorKind::Limit, "invalid execution limits"));

    Machine machine(application, std::move(storage), limits);
    if (!machine.load_storage()) return std::unexpected(machine.take_error());
    std::vector<Value> decoded;
    decoded.reserve(values->size());
    for (std::size_t i = 0; i < values->size(); ++i) {
        Value v;
        if (!machine.decode((*values)[i], function.params[i].ty, 0, v)) return std::unexpected(machine.take_error());
        decoded.push_back(std::move(v));
    }
    Value result;
    if (!machine.call(entry, std::move(decoded), result)) return std::unexpected(machine.take_error());

    Execution execution;
    execution.value = result.json();
    execution.steps = machine.steps();
    // An error Result saves nothing.
    if (!(result.is(Kind::Result) && !result.result_ok())) execution.storage = std::move(machine.storage());
    return execution;
}

}  // namespace vorlan_runtime::application02
