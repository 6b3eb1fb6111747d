#include "vorlan_compiler/compiler.hpp"

#include "vorlan_hir/hir.hpp"
#include "vorlan_ast/propagate.hpp"
#include "vorlan_parser/parser.hpp"

namespace vorlan_compiler::application02 {

namespace parser = vorlan_parser::application02;
namespace hir = vorlan_hir::application02;
namespace verifier = vorlan_verifier::application02;

namespace {
std::expected<VerifiedApplication, vorlan_ast::application02::Diagnostic> check_and_verify(
    parser::ValidApplication parsed, Identity identity, const hir::EarlyChecker* early = nullptr) {
    auto checked = hir::analyze(std::move(parsed), early);
    VORLAN_PROPAGATE(checked);
    return verifier::verify(std::move(*checked), identity == Identity::digest);
}
}  // namespace

std::expected<VerifiedApplication, vorlan_ast::application02::Diagnostic> compile(
    const vorlan_syntax::lexer::SourceInput& input, Identity identity) {
    // Functions are checked as they are parsed, while their nodes are in
    // cache (a second walk of a large tree misses on nearly every node).
    hir::EarlyChecker early;
    auto parsed = parser::parse(input, &early);
    VORLAN_PROPAGATE(parsed);
    return check_and_verify(std::move(*parsed), identity, &early);
}

std::expected<VerifiedApplication, vorlan_ast::application02::Diagnostic> compile_project(
    std::span<const vorlan_syntax::lexer::SourceInput> sources, std::string_view entry) {
    auto parsed = parser::parse_project(sources, entry);
    VORLAN_PROPAGATE(parsed);
    return check_and_verify(std::move(*parsed), Identity::digest);
}

}  // namespace vorlan_compiler::application02
