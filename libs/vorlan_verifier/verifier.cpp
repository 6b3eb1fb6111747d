#include "vorlan_verifier/verifier.hpp"

// The direct SHA-256 functions: the EVP interface would first load OpenSSL's
// configuration and provider tables, which costs a `check` or `call` process
// more than the rest of its front end and run together.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <array>

namespace vorlan_verifier::application02 {

namespace ast = vorlan_ast::application02;

std::expected<std::string, ast::Diagnostic> sha256_hex(std::string_view bytes) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    constexpr unsigned int length = SHA256_DIGEST_LENGTH;
    SHA256_CTX context;
    if (SHA256_Init(&context) != 1 || SHA256_Update(&context, bytes.data(), bytes.size()) != 1 ||
        SHA256_Final(digest.data(), &context) != 1) {
        return std::unexpected(ast::diagnostic(ast::codes::verify, 0, "SHA-256 unavailable"));
    }
    constexpr char hex[] = "0123456789abcdef";
    std::string out(2 * length, '0');
    for (unsigned int i = 0; i < length; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0x0f];
    }
    return out;
}

std::expected<VerifiedApplication, ast::Diagnostic> verify(vorlan_ir::application02::ApplicationIr application) {
    if (application.functions.size() > 128) {
        return std::unexpected(ast::diagnostic(ast::codes::verify, 0, "function limit"));
    }
    auto digest = sha256_hex(application.source);
    if (!digest) return std::unexpected(std::move(digest.error()));
    VerifiedApplication out;
    out.module = std::move(application.module);
    out.imports = std::move(application.imports);
    out.records = std::move(application.records);
    out.functions = std::move(application.functions);
    out.source = std::move(application.source);
    out.source_sha256 = std::move(*digest);
    return out;
}

}  // namespace vorlan_verifier::application02
