// The checked program handed from the checker to the verifier (which adds
// its digest and hands it on as VerifiedApplication).
#pragma once

#include <map>
#include <string>

#include "vorlan_ast/ast.hpp"

namespace vorlan_ir::application02 {

struct ApplicationIr {
    std::string module;
    std::map<std::string, std::string> imports;
    std::map<std::string, vorlan_ast::application02::Fields> records;
    std::map<std::string, vorlan_ast::application02::Function> functions;  // every expression typed
    std::string source;  // identity text, unchanged
};

}  // namespace vorlan_ir::application02
