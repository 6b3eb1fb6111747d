// Reading and checking one request: bytes in, a checked request out; the
// connection is only a stream.
#include <utility>

#include "json/json.hpp"
#include "web_project/web_project.hpp"

namespace vorlan_app::web_project {

namespace {

// Also used for text that is not UTF-8 and for three of the field errors, which a client therefore
// cannot tell apart.
constexpr std::string_view invalid_header = "invalid header";
constexpr std::string_view post_rules = "POST requires matching Origin, JSON and X-Vorlan-Client: 1";

constexpr http::Reading reading{header_limit, "header limit 8 KiB", http::incomplete};
constexpr http::FieldTexts field_texts{invalid_header, invalid_header, invalid_header, "duplicate header"};

// Request line and header lines of a complete block (the final empty line
// included); fills everything of the request but the body.
std::expected<std::uint64_t, Error> head(std::string_view block, const Checks& checks, Request& out) {
    // Fields of out are filled as the checks go on, so after an error it may be half filled;
    // request then discards it.
    if (!json::valid_utf8(block)) return fail(Category::Text, invalid_header);

    {
        const std::string_view line = http::request_line(block);
        std::string_view parts[3];
        std::size_t count = 0;
        std::size_t start = 0;
        for (;;) {
            const std::size_t space = line.find(' ', start);
            // Tested before storing, which keeps the index within parts. "GET  / HTTP/1.1" with
            // two spaces yields an empty second piece and a fourth one, and fails here.
            if (count == 3) return fail(Category::Text, "only GET/POST HTTP/1.1 supported");
            parts[count++] = line.substr(start, space == std::string_view::npos ? space : space - start);
            if (space == std::string_view::npos) break;
            start = space + 1;
        }
        // Catches lines with fewer than three pieces, which leave the loop through the break.
        if (count != 3 || parts[2] != "HTTP/1.1" || (parts[0] != "GET" && parts[0] != "POST")) {
            return fail(Category::Text, "only GET/POST HTTP/1.1 supported");
        }
        out.method = std::string(parts[0]);
        out.path = std::string(parts[1]);
    }

    auto headers = http::fields(block, field_texts);
    VORLAN_PROPAGATE(headers);
    out.headers = std::move(*headers);

    const std::string* host = http::find(out.headers, "host");
    if (host == nullptr || *host != checks.host || out.headers.contains("transfer-encoding")) {
        return fail(Category::Text, "Host mismatch or unsupported Transfer-Encoding");
    }
    const std::string* origin = http::find(out.headers, "origin");
    if (origin != nullptr && *origin != checks.origin) return fail(Category::Text, "cross-origin request denied");

    const auto length = http::content_length(out.headers, "invalid length");
    VORLAN_PROPAGATE(length);
    // The larger limit needs both the files extension and this exact path; the same path without
    // the extension keeps the ordinary limit.
    const std::uint64_t limit = checks.files && out.path == "/ext/files/put" ? upload_limit : body_limit;
    if (*length > limit || (out.method == "GET" && *length != 0)) {
        return fail(Category::Text, "body limit 64 KiB; GET bodies unsupported");
    }
    // The length is 0 here, as a GET with a body was refused above. The rules below apply to POST
    // only.
    if (out.method == "GET") return length;

    const std::string* client = http::find(out.headers, "x-vorlan-client");
    // Paths under /hooks/ need neither Origin nor the client header, but an Origin they do send
    // must still match, and the JSON type and a non-empty body are required of them too.
    const bool trusted = out.path.starts_with("/hooks/") || (origin != nullptr && client != nullptr && *client == "1");
    const std::string* type = http::find(out.headers, "content-type");
    if (!trusted || type == nullptr || *type != "application/json" || *length == 0)
        return fail(Category::Text, post_rules);
    return length;
}

}  // namespace

std::expected<Request, Error> request(net::Stream& connection, const Checks& checks, Clock::time_point deadline) {
    auto block = http::read_head(connection, deadline, reading);
    VORLAN_PROPAGATE(block);

    Request out;
    const auto length = head(*block, checks, out);
    VORLAN_PROPAGATE(length);
    // Leaves body and json as they were constructed, since there is nothing to read.
    if (out.method == "GET") return out;

    // head has already held the length to its limit, so the client cannot ask for a larger
    // allocation.
    out.body.resize(static_cast<std::size_t>(*length));
    VORLAN_PROPAGATE(
        http::read_before(connection, std::span<char>(out.body.data(), out.body.size()), deadline, reading));
    auto value = json::parse(out.body);
    VORLAN_PROPAGATE(value);
    // The raw bytes stay in out.body beside the parsed value.
    out.json = std::move(*value);
    return out;
}

// Runs bytes already in memory through request, so they meet the same checks as a live connection,
// with a deadline that starts now.
std::expected<Request, Error> parse(std::string_view bytes, const Checks& checks) {
    net::MemoryStream stream(bytes);
    return request(stream, checks, Clock::now() + request_time);
}

}  // namespace vorlan_app::web_project
