// Reading and checking one request, and writing one reply: bytes in, bytes
// out; the connection is only a stream.
#include <utility>

#include "json/json.hpp"
#include "web_project/web_project.hpp"

namespace vorlan_app::web_project {

namespace {

// Unlike a policy with 'unsafe-inline', this one blocks inline script and style, so the page must
// load both from its own origin. The text ends without the empty line, which Reply::head adds.
constexpr std::string_view security_headers =
    "Connection: close\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "base-uri 'none'; frame-ancestors 'none'; form-action 'self'\r\n";

constexpr std::string_view invalid_header = "invalid header";
constexpr std::string_view post_rules = "POST requires matching Origin, JSON and X-Vorlan-Client: 1";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

bool name_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Refuses control bytes and DEL but lets the tab through. Without the cast, bytes from 128 up
// could be negative where char is signed and would fail as control bytes; the UTF-8 check of the
// block has already covered them.
bool value_ok(std::string_view value) {
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 32 && b != '\t') || b == 127) return false;
    }
    return true;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

const std::string* header(const std::map<std::string, std::string>& headers, const char* name) {
    const auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
}

// Request line and header lines of a complete block (the final empty line
// included); fills everything of the request but the body.
std::expected<std::uint64_t, std::string> head(std::string_view block, const Checks& checks, Request& out) {
    if (!json::valid_utf8(block)) return fail(invalid_header);

    std::size_t line_end = block.find("\r\n");
    const std::string_view line = block.substr(0, line_end);
    {
        // Splits at single spaces into exactly three parts. The count is tested before each store,
        // which keeps the array in bounds: "GET  / HTTP/1.1" with two spaces gives "GET", an empty
        // part and "/", and the fourth part is refused.
        std::string_view parts[3];
        std::size_t count = 0;
        std::size_t start = 0;
        for (;;) {
            const std::size_t space = line.find(' ', start);
            if (count == 3) return fail("only GET/POST HTTP/1.1 supported");
            parts[count++] = line.substr(start, space == std::string_view::npos ? space : space - start);
            if (space == std::string_view::npos) break;
            start = space + 1;
        }
        if (count != 3 || parts[2] != "HTTP/1.1" || (parts[0] != "GET" && parts[0] != "POST")) {
            return fail("only GET/POST HTTP/1.1 supported");
        }
        out.method = std::string(parts[0]);
        // Kept as sent, with no decoding and any query still attached, so the route table compares
        // the raw text.
        out.path = std::string(parts[1]);
    }

    while (line_end != std::string_view::npos) {
        const std::size_t start = line_end + 2;
        line_end = block.find("\r\n", start);
        const std::string_view piece = block.substr(start, line_end == std::string_view::npos ? line_end : line_end - start);
        // The last header's line end and the empty line leave two empty pieces at the end of the
        // block.
        if (piece.empty()) continue;
        const std::size_t colon = piece.find(':');
        if (colon == std::string_view::npos || colon == 0) return fail(invalid_header);
        const std::string_view name = piece.substr(0, colon);
        const std::string_view value = piece.substr(colon + 1);
        // A space before the colon, as in "Host : a", fails here, since the name runs up to the
        // colon untrimmed.
        for (const char c : name) {
            if (!name_byte(c)) return fail(invalid_header);
        }
        if (!value_ok(value)) return fail(invalid_header);
        // Refusing a second header of the same name, in whatever case, leaves a single Host,
        // Origin and Content-Length for the checks below.
        if (!out.headers.emplace(lower(name), std::string(net::trim(value))).second) return fail("duplicate header");
    }

    const std::string* host = header(out.headers, "host");
    if (host == nullptr || *host != checks.host || out.headers.contains("transfer-encoding")) {
        return fail("Host mismatch or unsupported Transfer-Encoding");
    }
    const std::string* origin = header(out.headers, "origin");
    // Applies to all methods and paths when the header is sent, webhooks included. A missing one
    // is let through here and refused further down for most POSTs.
    if (origin != nullptr && *origin != checks.origin) return fail("cross-origin request denied");

    std::uint64_t length = 0;
    if (const std::string* text = header(out.headers, "content-length")) {
        if (!net::decimal_u64(*text, length)) return fail("invalid length");
    }
    // The larger limit needs both the files switch and this exact path; any other request has the
    // common one. The limit is checked before request allocates the body.
    const std::uint64_t limit = checks.files && out.path == "/ext/files/put" ? upload_limit : body_limit;
    if (length > limit || (out.method == "GET" && length != 0)) {
        return fail("body limit 64 KiB; GET bodies unsupported");
    }
    // The length is 0 here, because the check above refused a GET with a body.
    if (out.method == "GET") return length;

    const std::string* client = header(out.headers, "x-vorlan-client");
    // Calls under "/hooks/" come from other servers, which send neither Origin nor the client
    // header, so they skip those two. The type and length rules still hold for them.
    const bool trusted = out.path.starts_with("/hooks/") || (origin != nullptr && client != nullptr && *client == "1");
    const std::string* type = header(out.headers, "content-type");
    // An empty body is refused, so even a POST without arguments has to send JSON such as {}.
    if (!trusted || type == nullptr || *type != "application/json" || length == 0) return fail(post_rules);
    return length;
}

}  // namespace

// A status missing from the list is sent with the text of 500, so add a case when a handler starts
// to use a new one.
std::string_view reason(std::uint16_t status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 422: return "Unprocessable Content";
        case 429: return "Too Many Requests";
        case 503: return "Service Unavailable";
        default: return "Internal Server Error";
    }
}

Reply Reply::json(std::uint16_t status, const Json& value) {
    return Reply{json::write(value), std::nullopt, "application/json; charset=utf-8", status};
}

Reply Reply::asset(std::string_view content_type, std::string_view bytes) {
    return Reply{std::string(bytes), std::nullopt, content_type, 200};
}

// The cookie text goes out unchanged between the other headers, so it must not contain a line
// break.
std::string Reply::head() const {
    std::string out = net::reply_head(status, reason(status), content_type, body.size());
    out += security_headers;
    if (cookie) {
        out += "Set-Cookie: ";
        out += *cookie;
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

// Callable only on an rvalue, which marks the reply as used up by sending it. A failed head
// returns at once, before any of the body is sent.
std::expected<void, std::string> Reply::write(net::Socket& connection) && {
    if (auto sent = connection.write_all(head(), !body.empty()); !sent) return sent;
    return connection.write_all(body);
}

// Sets the time-out to the time left before each read, so many small reads still share one
// deadline. A failed read and a closed peer give the same text, unlike an expired deadline seen at
// the top of the loop.
std::expected<void, std::string> read_before(net::Stream& connection, std::span<char> buffer,
                                             Clock::time_point deadline) {
    while (!buffer.empty()) {
        const auto now = Clock::now();
        if (now >= deadline) return fail("request deadline exceeded");
        if (auto set = connection.set_read_timeout(deadline - now); !set) return set;
        const auto n = connection.read(buffer);
        if (!n || *n == 0) return fail("incomplete request");
        buffer = buffer.subspan(*n);
    }
    return {};
}

namespace {

// Waits, as read_before does, until some bytes have arrived; how many.
std::expected<std::size_t, std::string> peek_before(net::Stream& connection, std::span<char> buffer,
                                                    Clock::time_point deadline) {
    // Looks only once, since request loops until the header is complete. The bytes stay in the
    // stream and must still be taken with read_before.
    const auto now = Clock::now();
    if (now >= deadline) return fail("request deadline exceeded");
    if (auto set = connection.set_read_timeout(deadline - now); !set) return std::unexpected(std::move(set.error()));
    const auto n = connection.peek(buffer);
    if (!n || *n == 0) return fail("incomplete request");
    return *n;
}

}  // namespace

std::expected<Request, std::string> request(net::Stream& connection, const Checks& checks,
                                            Clock::time_point deadline) {
    // Nothing past the header may be consumed here: look at what has
    // arrived, then take exactly the bytes up to the end of the header (as
    // reading one byte at a time would, without a system call per byte).
    std::string block;
    block.reserve(1024);
    char arrived[header_limit];
    for (;;) {
        // Tested before the limit, so a header of exactly header_limit bytes is accepted.
        if (block.size() >= 4 && block.ends_with("\r\n\r\n")) break;
        if (block.size() >= header_limit) return fail("header limit 8 KiB");
        // Asking for no more than the room left keeps the block within header_limit.
        const auto seen = peek_before(connection, std::span<char>(arrived, header_limit - block.size()), deadline);
        if (!seen) return std::unexpected(seen.error());
        const std::size_t start = block.size();
        block.append(arrived, *seen);
        // Starts three bytes back because the end mark may straddle two arrivals. If 20 bytes
        // ending in "\r\n\r" are held and "\n" comes next, the search from 17 finds 17, and take
        // is 17 + 4 - 20 = 1.
        const std::size_t end = block.find("\r\n\r\n", start >= 3 ? start - 3 : 0);
        const std::size_t take = end == std::string::npos ? *seen : end + 4 - start;
        block.resize(start + take);
        // Reads the bytes just peeked over their own copy; the point is to remove them from the
        // stream and leave the body there.
        if (auto got = read_before(connection, std::span<char>(block.data() + start, take), deadline); !got) {
            return std::unexpected(std::move(got.error()));
        }
    }

    Request out;
    const auto length = head(block, checks, out);
    if (!length) return std::unexpected(length.error());
    if (out.method == "GET") return out;

    // The length has passed the limit check in head, so this allocation is bounded.
    out.body.resize(static_cast<std::size_t>(*length));
    if (auto got = read_before(connection, std::span<char>(out.body.data(), out.body.size()), deadline); !got) {
        return std::unexpected(std::move(got.error()));
    }
    auto value = json::parse(out.body);
    if (!value) return std::unexpected(std::move(value.error()));
    // The raw body is kept beside the parsed value, because the webhook handler passes both on.
    out.json = std::move(*value);
    return out;
}

// Runs the same path as a live connection, over bytes in memory. Bytes after the request are not
// looked at.
std::expected<Request, std::string> parse(std::string_view bytes, const Checks& checks) {
    net::MemoryStream stream(bytes);
    return request(stream, checks, Clock::now() + request_time);
}

}  // namespace vorlan_app::web_project
