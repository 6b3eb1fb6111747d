/*
 * Runs a blocking HTTP server on a single thread, so a slow call delays every later connection.
 * serve binds the port, opens the store once to check it, prints one JSON line and then loops over
 * accept, answer, write and drain. handle does the real work: it reads and checks the header, then
 * the body, and lets invoke run only after all checks have passed. Its errors travel as plain
 * text, which answer turns into a 400 reply. One deadline, taken right after accept, bounds all
 * reads of a request.
 */
#include "web/web.hpp"

#include <cerrno>
#include <cstdio>
#include <map>
#include <utility>

#include "invoke/invoke.hpp"
#include "json/json.hpp"
#include "store/store.hpp"

namespace vorlan_app::web {

namespace {

// Tested before each further byte is read, so a header of exactly 8192 bytes, empty line included,
// still passes.
constexpr std::size_t header_limit = 8192;
constexpr std::uint64_t body_limit = 65536;

// Ends after its last header line; Reply::head adds the empty line. 'unsafe-inline' lets the page
// carry its own script and style, since this server has no second path to load them from, and
// connect-src 'self' lets that script post its calls.
constexpr std::string_view fixed_headers =
    "Connection: close\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'\r\n";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Each status other than 200 and 422 reads "Bad Request", so a new status needs its own line here.
std::string_view reason(std::uint16_t status) {
    if (status == 200) return "OK";
    if (status == 422) return "Unprocessable Content";
    return "Bad Request";
}

bool name_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Names were put in lower case when stored, so the name asked for must be lower case too. The
// pointer is valid as long as the map is.
const std::string* header(const std::map<std::string, std::string>& headers, const char* name) {
    const auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
}

Reply failure(std::uint16_t status, std::string text) {
    return Reply::json(status, Json{{"error", std::move(text)}, {"ok", false}});
}

// Every check up to the call; the reply of a request that passes them.
std::expected<Reply, std::string> handle(net::Stream& connection, const Site& site, Clock::time_point deadline) {
    std::string head;
    head.reserve(1024);
    // One byte per read, so that the loop stops exactly behind the empty line and the body is
    // still in the connection for the later read.
    while (!head.ends_with("\r\n\r\n")) {
        if (head.size() >= header_limit) return fail("header limit 8 KiB");
        char byte = 0;
        if (auto got = read_before(connection, std::span<char>(&byte, 1), deadline); !got) {
            return std::unexpected(std::move(got.error()));
        }
        head.push_back(byte);
    }
    if (!json::valid_utf8(head)) return fail("invalid HTTP header");

    // The views below point into head, which must not change from here on. The loop above
    // guarantees a line end, so this first search succeeds.
    const std::string_view block = head;
    std::size_t line_end = block.find("\r\n");
    const std::string_view request_line = block.substr(0, line_end);
    std::map<std::string, std::string> headers;
    // For "GET / HTTP/1.1", "Host: a" and the empty line, the pieces are "Host: a", then an empty
    // one for the empty line and another for the end of the block; both empty ones are skipped.
    while (line_end != std::string_view::npos) {
        const std::size_t start = line_end + 2;
        line_end = block.find("\r\n", start);
        const std::string_view piece =
            block.substr(start, line_end == std::string_view::npos ? line_end : line_end - start);
        if (piece.empty()) continue;
        const std::size_t colon = piece.find(':');
        if (colon == std::string_view::npos) return fail("invalid header");
        const std::string_view name = piece.substr(0, colon);
        if (name.empty()) return fail("invalid header name");
        // Lower case makes "Host" and "host" the same key, so the duplicate check below catches
        // both spellings.
        std::string lower(name);
        for (char& c : lower) {
            if (!name_byte(c)) return fail("invalid header name");
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (!headers.emplace(std::move(lower), std::string(net::trim(piece.substr(colon + 1)))).second) {
            return fail("duplicate header");
        }
    }

    const std::string* host = header(headers, "host");
    // The match is exact: "localhost" with the right port is refused, and so is a page reached
    // under another name that resolves to this machine.
    if (host == nullptr || *host != site.address) return fail("loopback Host mismatch");
    if (headers.contains("transfer-encoding")) return fail("Transfer-Encoding is unsupported");
    // A request without Origin passes, as clients other than browsers often send none; one that is
    // sent must match.
    if (const std::string* origin = header(headers, "origin"); origin != nullptr && *origin != site.origin) {
        return fail("cross-origin request denied");
    }
    // Stays 0 when the header is absent, which the GET below requires and the POST refuses.
    std::uint64_t length = 0;
    if (const std::string* text = header(headers, "content-length")) {
        if (!net::decimal_u64(*text, length)) return fail("invalid Content-Length");
    }

    // The whole line is compared, so "GET /?x=1 HTTP/1.1" ends as an unsupported request.
    if (request_line == "GET / HTTP/1.1" && length == 0) {
        return Reply{site.page, "text/html; charset=utf-8", 200};
    }
    if (request_line != "POST /api/call HTTP/1.1") return fail("unsupported request");

    const std::string* type = header(headers, "content-type");
    const std::string* local = header(headers, "x-vorlan-local");
    // A browser page from another origin cannot send this type or this extra header without a
    // preflight, and an OPTIONS request is refused above. The type is compared whole, so one with
    // a charset parameter fails.
    if (type == nullptr || *type != "application/json" || local == nullptr || *local != "1") {
        return fail("JSON and X-Vorlan-Local: 1 required");
    }
    // Must come before the body is allocated, because the length is the sender's own number.
    if (length == 0 || length > body_limit) return fail("body limit 64 KiB");
    std::string body(static_cast<std::size_t>(length), '\0');
    if (auto got = read_before(connection, std::span<char>(body.data(), body.size()), deadline); !got) {
        return std::unexpected(std::move(got.error()));
    }
    auto value = json::parse(body);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!value->is_object()) return fail("request object required");
    const auto entry = value->find("entry");
    const auto args = value->find("args");
    // Exactly two members with both names found leaves no room for an extra field.
    if (value->size() != 2 || entry == value->end() || args == value->end()) {
        return fail("entry and args required; extra fields rejected");
    }
    if (!entry->is_string()) return fail("entry must be String");

    auto result = invoke(site.application, entry->get_ref<const std::string&>(), *args, site.data_dir);
    // From here on the request was well formed and the call itself failed, hence 422 and not the
    // 400 of the checks above.
    if (!result) return failure(422, std::move(result.error()));
    return Reply::json(200, *result);
}

// A failed write need not set errno; EIO then stands in. serve clears errno before writing, so an
// older value is not reported.
std::string stdout_error() { return fs::os_error(errno == 0 ? EIO : errno); }

}  // namespace

Reply Reply::json(std::uint16_t status, const Json& value) {
    return Reply{json::write(value), "application/json", status};
}

// States the size of the body as it is now, so the body must be final before this is called.
std::string Reply::head() const {
    std::string out = net::reply_head(status, reason(status), content_type, body.size());
    out += fixed_headers;
    out += "\r\n";
    return out;
}

std::expected<void, std::string> read_before(net::Stream& connection, std::span<char> buffer,
                                             Clock::time_point deadline) {
    // A read may return only part of the buffer. The time-out is set anew to what is left each
    // round, so a sender that trickles bytes cannot stretch the deadline.
    while (!buffer.empty()) {
        const auto now = Clock::now();
        if (now >= deadline) return fail("request deadline exceeded");
        if (auto set = connection.set_read_timeout(deadline - now); !set) return set;
        auto n = connection.read(buffer);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) return fail("incomplete request");
        buffer = buffer.subspan(*n);
    }
    return {};
}

Reply answer(net::Stream& connection, const Site& site, Clock::time_point deadline) {
    auto reply = handle(connection, site, deadline);
    if (!reply) return failure(400, std::move(reply.error()));
    return std::move(*reply);
}

std::string serve(const vorlan_verifier::application02::VerifiedApplication& application, std::string_view data_dir,
                  std::string_view page, std::uint16_t port) {
    auto listener = net::Listener::loopback(port);
    if (!listener) return listener.error();
    auto address = listener->address();
    if (!address) return address.error();
    {
        // Creates the directory and checks store.json; released at once.
        auto store = store::Store::open(data_dir, application.module);
        if (!store) return store.error();
    }
    // Holds the application by reference, so the caller's object must live as long as serve runs.
    const Site site{application, std::string(data_dir), std::string(page), *address, "http://" + *address};

    const std::string line =
        json::write(Json{{"local_only", true}, {"ok", true}, {"profile", profile}, {"url", site.origin}}) + "\n";
    errno = 0;
    // The flush matters when stdout is a pipe, where the line would otherwise sit in the buffer
    // while the loop below runs.
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
        return stdout_error();
    }

    for (;;) {
        auto connection = listener->accept();
        if (!connection) return connection.error();
        const auto deadline = Clock::now() + request_time;
        // A connection whose time-outs cannot be set is dropped, not the server.
        if (!connection->set_read_timeout(io_timeout) || !connection->set_write_timeout(io_timeout)) continue;
        Reply reply = answer(*connection, site, deadline);
        // A failed write ends only this connection; the loop goes on to the next.
        if (connection->write_all(reply.head(), !reply.body.empty())) (void)connection->write_all(reply.body);
        // A refused request may leave bytes unread; without this the peer
        // could see a reset instead of the reply.
        net::drain(*connection, std::chrono::milliseconds(100), 65536);
    }
}

}  // namespace vorlan_app::web
