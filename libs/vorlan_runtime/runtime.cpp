#include "vorlan_runtime/runtime.hpp"

namespace vorlan_runtime::application02 {

namespace ast = vorlan_ast::application02;

ast::Diagnostic err(std::string_view kind, std::string_view detail) {
    std::string message;
    message.reserve(kind.size() + detail.size() + 2);
    message += kind;
    message += ": ";
    message += detail;
    return ast::diagnostic(ast::codes::runtime, 0, std::move(message));
}

std::expected<Execution, ast::Diagnostic> execute(const vorlan_verifier::application02::VerifiedApplication&,
                                                  std::string_view, const Json&, std::optional<StorageMap>,
                                                  ExecutionLimits) {
    return std::unexpected(err("INVARIANT", "interpreter not built"));
}

}  // namespace vorlan_runtime::application02
