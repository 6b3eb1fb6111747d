#include "vorlan_verifier/verifier.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>

#include "vorlan_ast/propagate.hpp"

namespace vorlan_verifier::application02 {

namespace ast = vorlan_ast::application02;

std::expected<std::string, ast::Diagnostic> sha256_hex(std::string_view bytes) {
    // Neither the system OpenSSL configuration nor the legacy name tables of
    // every cipher and digest are needed for one SHA-256; setting them up
    // costs a short `check` or `call` most of a millisecond. (Later users of
    // libcrypto must fetch algorithms explicitly, not look them up by name.)
    OPENSSL_init_crypto(
        OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS, nullptr);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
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

std::expected<VerifiedApplication, ast::Diagnostic> verify(vorlan_ir::application02::ApplicationIr application, bool with_digest) {
    if (application.functions.size() > 128) {
        return std::unexpected(ast::diagnostic(ast::codes::verify, 0, "function limit"));
    }
    if (!with_digest) return VerifiedApplication{std::move(application), std::string()};
    auto digest = sha256_hex(application.source);
    VORLAN_PROPAGATE(digest);
    return VerifiedApplication{std::move(application), std::move(*digest)};
}

}  // namespace vorlan_verifier::application02
