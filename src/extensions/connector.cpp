// Connector fetch: one GET over a fresh libcurl handle whose only
// addresses are the ones the public resolver checked.
#include <arpa/inet.h>
#include "extensions/curl.hpp"
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "extensions/extensions.hpp"
#include "extensions/internal.hpp"

namespace vorlan_app::extensions {
namespace {

constexpr std::string_view connection_failed = "connection failed";
// Covers the whole call, not each phase: what name resolution uses up is taken off the transfer's
// time.
constexpr auto call_timeout = std::chrono::milliseconds(3000);

// State that libcurl hands back to the callbacks as an untyped pointer. `addresses` must be filled
// before the transfer starts, since an empty list makes `open_socket` refuse every target.
struct Transfer {
    PublicResolver resolver;
    std::vector<SocketAddress> addresses;
    std::string body;
    bool too_large = false;
};

// Compares family, address and port; ports are in network byte order on both sides, so they need
// no conversion. The IPv6 scope and flow fields take no part. Families other than IPv4 and IPv6
// never match.
bool same_address(const sockaddr& a, const sockaddr& b) {
    if (a.sa_family != b.sa_family) return false;
    if (a.sa_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_addr.s_addr == y.sin_addr.s_addr && x.sin_port == y.sin_port;
    }
    if (a.sa_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0 && x.sin6_port == y.sin6_port;
    }
    return false;
}

// The last gate before connect(): only an address that the resolver
// accepted for this call gets a socket.
curl_socket_t open_socket(void* context, curlsocktype purpose, curl_sockaddr* address) {
    auto* transfer = static_cast<Transfer*>(context);
    if (purpose != CURLSOCKTYPE_IPCXN || address == nullptr) return CURL_SOCKET_BAD;
    const sockaddr& target = address->addr;
    // Two tests must both pass: the resolver's rule for the address itself, then membership in
    // this call's list. The second also ties the port, as `same_address` compares it.
    if (!transfer->resolver.allowed(target)) return CURL_SOCKET_BAD;
    bool checked = false;
    for (const SocketAddress& known : transfer->addresses) checked = checked || same_address(known.get(), target);
    if (!checked) return CURL_SOCKET_BAD;
    // Close-on-exec is set at creation, so a program started by another thread cannot inherit the
    // socket.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// libcurl calls this once per piece of the body. Returning less than `length` makes it abort the
// transfer; `too_large` lets `fetch` tell this abort from a broken connection. A body of exactly
// the limit is still accepted.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    std::size_t length = size * count;
    // One byte past the limit is enough to know the answer is too large.
    if (transfer->body.size() + length > max_response_bytes) {
        transfer->too_large = true;
        return 0;
    }
    transfer->body.append(data, length);
    return length;
}

// Set by `fetch` before any helper here runs; one per thread, as up to
// four workers fetch at once.
thread_local const curl::Api* lib = nullptr;

// `host` keeps the brackets of an IPv6 literal; `literal` is true when the host is an IP address,
// not a name.
struct Url {
    std::string host;
    std::uint16_t port = 0;
    bool literal = false;
};

std::optional<Url> split_url(std::string_view text) {
    // The deleter is read from `lib`, so `lib` must already be set on this thread.
    std::unique_ptr<CURLU, decltype(lib->url_cleanup)> url(lib->url(), lib->url_cleanup);
    if (!url || lib->url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    char* host = nullptr;
    // Asks for the punycode form first and takes the host as written if that conversion fails.
    if (lib->url_get(url.get(), CURLUPART_HOST, &host, CURLU_PUNYCODE) != CURLUE_OK &&
        lib->url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
        return std::nullopt;
    Url out;
    out.host = host;
    // The string belongs to libcurl, so it is copied first and then released with libcurl's own
    // free.
    lib->free(host);
    char* port = nullptr;
    // With the default-port flag, an https URL that names no port yields 443.
    if (lib->url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
    std::string port_text = port;
    lib->free(port);
    unsigned long number = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<unsigned long>(c - '0');
        // Checked at each digit, so a long run of digits cannot overflow: "65536" stops at 6553 *
        // 10 + 6.
        if (number > 65535) return std::nullopt;
    }
    out.port = static_cast<std::uint16_t>(number);
    std::string bare = out.host;
    // inet_pton takes no brackets: "[::1]" is tested as "::1".
    if (bare.size() >= 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
    unsigned char scratch[sizeof(in6_addr)];
    out.literal = ::inet_pton(AF_INET, bare.c_str(), scratch) == 1 || ::inet_pton(AF_INET6, bare.c_str(), scratch) == 1;
    return out;
}

// A libcurl string list, wiped before it is freed: the header list may
// hold the Authorization line.
struct StringList {
    curl_slist* list = nullptr;
    ~StringList() {
        for (curl_slist* item = list; item != nullptr; item = item->next)
            OPENSSL_cleanse(item->data, std::strlen(item->data));
        lib->slist_free_all(list);
    }
    bool add(const std::string& line) {
        curl_slist* grown = lib->slist_append(list, line.c_str());
        // A failed append leaves the old list intact and still owned here, so the destructor wipes
        // and frees it.
        if (grown == nullptr) return false;
        list = grown;
        return true;
    }
};

}  // namespace

std::expected<Json, Error> fetch(std::string_view url_text, bool loopback_test, std::string_view bearer_env) {
    auto started = std::chrono::steady_clock::now();
    lib = curl::api();
    if (lib == nullptr) return fail(Category::Upstream, connection_failed);
    auto url = split_url(url_text);
    std::unique_ptr<CURL, decltype(lib->easy_cleanup)> curl(lib->easy_init(), lib->easy_cleanup);
    if (!url || !curl) return fail(Category::Upstream, connection_failed);

    StringList headers;
    if (!headers.add("Accept: application/json")) return fail(Category::Upstream, connection_failed);
    if (!bearer_env.empty()) {
        auto token = secret(bearer_env);
        VORLAN_PROPAGATE(token);
        std::string line = "Authorization: Bearer " + *token;
        OPENSSL_cleanse(token->data(), token->size());
        bool added = headers.add(line);
        OPENSSL_cleanse(line.data(), line.size());
        if (!added) return fail(Category::Upstream, connection_failed);
    }

    Transfer transfer;
    transfer.resolver.loopback = loopback_test;
    auto addresses = transfer.resolver.resolve(url->host, url->port, call_timeout);
    if (!addresses) return fail(Category::Upstream, connection_failed);
    transfer.addresses = std::move(*addresses);

    // Named hosts get exactly the checked addresses, so libcurl never looks
    // the name up a second time.
    StringList pinned;
    if (!url->literal) {
        std::string entry = url->host + ":" + std::to_string(url->port) + ":";
        for (std::size_t i = 0; i < transfer.addresses.size(); ++i)
            entry += (i == 0 ? "" : ",") + transfer.addresses[i].text();
        if (!pinned.add(entry)) return fail(Category::Upstream, connection_failed);
    }

    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    long remaining = static_cast<long>((call_timeout - spent).count());
    if (remaining < 1) return fail(Category::Upstream, connection_failed);

    CURL* h = curl.get();
    std::string target(url_text);
    bool configured =
        lib->easy_setopt(h, CURLOPT_URL, target.c_str()) == CURLE_OK &&
        lib->easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
        lib->easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK &&
        lib->easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK &&
        lib->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        lib->easy_setopt(h, CURLOPT_FAILONERROR, 0L) == CURLE_OK &&
        lib->easy_setopt(h, CURLOPT_PROTOCOLS_STR, loopback_test ? "http,https" : "https") == CURLE_OK &&
        lib->easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
        lib->easy_setopt(h, CURLOPT_TIMEOUT_MS, remaining) == CURLE_OK &&
        lib->easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        lib->easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        lib->easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        lib->easy_setopt(h, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
        lib->easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED)) == CURLE_OK &&
        lib->easy_setopt(h, CURLOPT_HTTPHEADER, headers.list) == CURLE_OK &&
        lib->easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket) == CURLE_OK &&
        lib->easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer) == CURLE_OK &&
        lib->easy_setopt(h, CURLOPT_WRITEFUNCTION, collect) == CURLE_OK &&
        lib->easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
        (pinned.list == nullptr || lib->easy_setopt(h, CURLOPT_RESOLVE, pinned.list) == CURLE_OK);
    if (!configured) return fail(Category::Upstream, connection_failed);

    CURLcode result = lib->easy_perform(h);
    long status = 0;
    lib->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Without a status line nothing usable came back.
    if (status == 0) return fail(Category::Upstream, connection_failed);
    if (status < 200 || status > 299)
        return fail(Category::Upstream, "non-success response; redirects are not followed");
    if (transfer.too_large) return fail(Category::Upstream, "response exceeds 64 KiB");
    if (result != CURLE_OK) return fail(Category::Upstream, "incomplete response");
    auto value = json::parse(transfer.body);
    if (!value) return fail(Category::Upstream, "invalid JSON response");
    return std::move(*value);
}

}  // namespace vorlan_app::extensions
