// Password hashing, random tokens and digests.
#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "database/crypto.hpp"

namespace vorlan_app::database {

namespace {

// Hashes and checks passwords with Argon2id, draws random tokens, and derives hex digests from
// text. A stored password is a fixed prefix, then salt and output in unpadded Base64 with "$"
// between; verification decodes that form, repeats the hash with the decoded salt and compares.
// Both directions run through one Argon2 wrapper, whose last argument decides whether the working
// memory may be kept for a later call. That kept block is the only state that calls change and
// share, and it passes between threads by atomic exchange.
constexpr std::uint32_t argon_passes = 2;
// Verification takes its costs from these constants, not from the stored text, so a hash made
// under other values no longer matches.
constexpr std::uint32_t argon_memory_kib = 19456;
constexpr std::uint32_t argon_lanes = 1;
constexpr std::size_t salt_bytes = 16;
constexpr std::size_t output_bytes = 32;
constexpr std::size_t password_min = 12;
constexpr std::size_t password_max = 256;
// Bounds the text before any decoding. With the sizes above, 16 salt bytes become 22 characters
// and 32 output bytes 43, so 66 follow the prefix, "$" included.
constexpr std::size_t stored_max = 256;
// Names the purpose and version of the CSRF digest (15 ASCII bytes).
constexpr std::string_view csrf_domain = "vorlan-csrf-v01";
static_assert(csrf_domain.size() == 15);

// The 19 MiB of a hash come straight from mmap and go back at once: from
// malloc, concurrent hashes on the workers' arenas would all stay resident.
// Huge pages where the kernel offers them: the hash reads blocks at random
// across all 19 MiB, and with 4 KiB pages it waits on TLB misses (about half
// of its time here). Only advice: without it the hash is the same, slower.
int map_blocks(std::uint8_t** memory, std::size_t bytes) {
    void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, not null. The code returned here makes the whole hash
    // fail.
    if (mapped == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
    (void)::madvise(mapped, bytes, MADV_HUGEPAGE);
    *memory = static_cast<std::uint8_t*>(mapped);
    return ARGON2_OK;
}

void unmap_blocks(std::uint8_t* memory, std::size_t bytes) { ::munmap(memory, bytes); }

// Verification, the costly step of every login, reuses one kept block:
// fresh pages cost about a quarter of the hash. Registration and the
// start-up hash keep none, so an idle server holds no block.
constexpr std::size_t block_bytes = std::size_t{argon_memory_kib} * 1024;
// Null, or one mapped block of exactly block_bytes. Whoever swaps the pointer out owns the block.
std::atomic<std::uint8_t*> spare_block{nullptr};

int reuse_blocks(std::uint8_t** memory, std::size_t bytes) {
    if (bytes == block_bytes) {
        // Taking the pointer and leaving null is one atomic step, so two verifications at once
        // never share a block: the second finds null and maps its own.
        if (std::uint8_t* kept = spare_block.exchange(nullptr)) {
            *memory = kept;
            return ARGON2_OK;
        }
    }
    return map_blocks(memory, bytes);
}

void keep_blocks(std::uint8_t* memory, std::size_t bytes) {
    std::uint8_t* none = nullptr;
    // Succeeds only while the slot is empty. If two verifications each mapped a block, the first
    // to finish parks its own and the other is unmapped, so at most one stays.
    if (bytes == block_bytes && spare_block.compare_exchange_strong(none, memory)) return;
    unmap_blocks(memory, bytes);
}

// argon2id_hash_raw with the allocation above.
int argon2id(std::string_view password, const unsigned char* salt, std::size_t salt_size, void* out,
             std::size_t out_size, bool keep) {
    // Zeroing leaves the optional secret and associated data null with length 0, so they add
    // nothing to the hash.
    argon2_context context{};
    context.out = static_cast<std::uint8_t*>(out);
    context.outlen = static_cast<std::uint32_t>(out_size);
    // The field is not const, but with the default flags Argon2 does not clear the password, so
    // the caller's bytes stay as they were.
    context.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
    context.pwdlen = static_cast<std::uint32_t>(password.size());
    context.salt = const_cast<std::uint8_t*>(salt);
    context.saltlen = static_cast<std::uint32_t>(salt_size);
    context.t_cost = argon_passes;
    context.m_cost = argon_memory_kib;
    context.lanes = argon_lanes;
    context.threads = argon_lanes;
    // The two callbacks must be chosen together: these blocks come from mmap and have to end in
    // munmap or the spare slot, never in free.
    context.allocate_cbk = keep ? reuse_blocks : map_blocks;
    context.free_cbk = keep ? keep_blocks : unmap_blocks;
    context.flags = ARGON2_DEFAULT_FLAGS;
    context.version = ARGON2_VERSION_NUMBER;
    return argon2_ctx(&context, Argon2_id);
}

constexpr char hex_digits[] = "0123456789abcdef";
constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string to_hex(const unsigned char* bytes, std::size_t size) {
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = hex_digits[bytes[i] >> 4];
        out[2 * i + 1] = hex_digits[bytes[i] & 0x0f];
    }
    return out;
}

// getrandom may be interrupted or return fewer bytes than asked, hence the loop. After false the
// buffer may be partly filled and must not be used.
bool fill_random(unsigned char* buffer, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t n = ::getrandom(buffer + filled, size - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<std::size_t>(n);
    }
    return true;
}

std::string base64(const unsigned char* bytes, std::size_t size) {
    std::string out;
    // The exact unpadded length, rounded up: 16 bytes give (64 + 2) / 3 = 22.
    out.reserve((size * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += base64_alphabet[(n >> 18) & 63];
        out += base64_alphabet[(n >> 12) & 63];
        out += base64_alphabet[(n >> 6) & 63];
        out += base64_alphabet[n & 63];
    }
    // One byte left over fills two characters, whose last four bits are zero; two bytes fill
    // three, with two zero bits. unbase64 insists on those zeros.
    if (size - i == 1) {
        const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        out += base64_alphabet[(n >> 18) & 63];
        out += base64_alphabet[(n >> 12) & 63];
    } else if (size - i == 2) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += base64_alphabet[(n >> 18) & 63];
        out += base64_alphabet[(n >> 12) & 63];
        out += base64_alphabet[(n >> 6) & 63];
    }
    return out;
}

// "=" also yields -1, so padded text is refused.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Unpadded standard Base64 in its one canonical spelling (unused bits zero).
std::optional<std::string> unbase64(std::string_view text) {
    // A single leftover character holds 6 bits, less than a byte, so no input encodes to such a
    // length.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const int v = base64_value(c);
        if (v < 0) return std::nullopt;
        // Old bits are never masked off; they shift out at the top, and only the low `count` bits
        // still matter.
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    // "QQ" leaves four zero bits and decodes to "A"; "QR" would give the same byte but leaves
    // 0001, so it is refused.
    if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;
    return out;
}

const EVP_MD* sha256() {
    // Fetched once; the process starts OpenSSL without its configuration.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md ? md : EVP_sha256();
}

}  // namespace

std::expected<std::string, vorlan_app::Error> password_hash(std::string_view password) {
    // Counts bytes, not characters: six two-byte characters reach the minimum.
    if (password.size() < password_min || password.size() > password_max) {
        return fail(Category::Input, "password must be 12-256 UTF-8 bytes");
    }
    std::array<unsigned char, salt_bytes> salt{};
    std::array<unsigned char, output_bytes> output{};
    // A fresh salt each time, so equal passwords get different stored texts.
    if (!fill_random(salt.data(), salt.size())) return fail(Category::Auth, "password hashing failed");
    const int code = argon2id(password, salt.data(), salt.size(), output.data(), output.size(), false);
    if (code != ARGON2_OK) return fail(Category::Auth, "password hashing failed");
    std::string text(phc_prefix);
    text += base64(salt.data(), salt.size());
    text += '$';
    text += base64(output.data(), output.size());
    OPENSSL_cleanse(output.data(), output.size());
    return text;
}

// Malformed text, an Argon2 error and a wrong password all give false; the caller cannot tell them
// apart.
bool verify_password(std::string_view password, std::string_view stored) {
    if (password.size() > password_max) return false;
    if (stored.size() < phc_prefix.size() || stored.size() > stored_max) return false;
    if (stored.substr(0, phc_prefix.size()) != phc_prefix) return false;
    const std::string_view rest = stored.substr(phc_prefix.size());
    // Splits at the first "$"; a further one lands in the output part, where decoding refuses it.
    const std::size_t dollar = rest.find('$');
    if (dollar == std::string_view::npos) return false;
    const auto salt = unbase64(rest.substr(0, dollar));
    const auto expected = unbase64(rest.substr(dollar + 1));
    if (!salt || !expected) return false;
    if (salt->size() < ARGON2_MIN_SALT_LENGTH || expected->size() < ARGON2_MIN_OUTLEN) return false;
    // Sized from the stored output because Argon2 mixes the requested length into its result: a
    // shorter output is not a prefix of a longer one.
    std::string computed(expected->size(), '\0');
    const int code = argon2id(password, reinterpret_cast<const unsigned char*>(salt->data()), salt->size(),
                              computed.data(), computed.size(), true);
    if (code != ARGON2_OK) return false;
    // Takes the same time wherever the bytes differ, unlike memcmp.
    const bool equal = CRYPTO_memcmp(computed.data(), expected->data(), computed.size()) == 0;
    OPENSSL_cleanse(computed.data(), computed.size());
    return equal;
}

std::expected<std::string, vorlan_app::Error> random_token() {
    std::array<unsigned char, 32> bytes{};
    if (!fill_random(bytes.data(), bytes.size())) {
        return fail(Category::RandomSource, "operating system randomness unavailable");
    }
    return to_hex(bytes.data(), bytes.size());
}

// Checks only the form that random_token produces, 64 lower-case hex digits; "A" to "F" are
// refused.
bool token_text(std::string_view text) {
    return text.size() == 64 && text.find_first_not_of(hex_digits) == std::string_view::npos;
}

std::string hash(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, sha256(), nullptr) != 1) size = 0;
    return to_hex(digest.data(), size);
}

std::string csrf(std::string_view token) {
    std::string input(csrf_domain);
    // Appended as a char, since a "\0" literal would add nothing. It marks where the domain ends
    // and the token begins.
    input += '\0';
    input += token;
    return hash(input);
}

bool same(std::string_view a, std::string_view b) {
    // The size test must come first: CRYPTO_memcmp reads a.size() bytes from both sides.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vorlan_app::database
