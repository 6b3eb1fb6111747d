// Raw request bytes through the request parser, without a socket, against
// the checks of a plain server and of one with files on. Accepted requests
// stay inside the header and body limits and match the bytes they came
// from; written out again they parse to the same request. Refusals carry
// one of the parser's own texts or the JSON reader's, and always the text
// a reference reading of the rules gives.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app.hpp"
#include "common.hpp"
#include "json/json.hpp"
#include "web_project/web_project.hpp"

using namespace vorlan_fuzz;
namespace web = vorlan_app::web_project;

namespace {

// These must match the parser's texts letter for letter, since both the reference and
// known_refusal compare whole strings.
constexpr std::array<std::string_view, 10> refusals = {
    "header limit 8 KiB",
    "invalid header",
    "only GET/POST HTTP/1.1 supported",
    "duplicate header",
    "Host mismatch or unsupported Transfer-Encoding",
    "cross-origin request denied",
    "invalid length",
    "body limit 64 KiB; GET bodies unsupported",
    "POST requires matching Origin, JSON and X-Vorlan-Client: 1",
    "incomplete request",
};

bool known_refusal(const std::string& e) {
    for (const auto r : refusals)
        if (e == r) return true;
    // The JSON reader's messages vary, so only their prefix is tested here; check has already
    // compared the full text with the reference.
    return e.starts_with("JSON: ");
}

// The request as the shortest bytes that say the same thing.
std::string serialise(const web::Request& r) {
    std::string out = r.method + " " + r.path + " HTTP/1.1\r\n";
    for (const auto& [name, value] : r.headers) out += name + ":" + value + "\r\n";
    out += "\r\n";
    // The body needs no new length, because the Content-Length the request arrived with is among
    // the headers written above.
    out += r.body;
    return out;
}

bool same_request(const web::Request& a, const web::Request& b) {
    return a.method == b.method && a.path == b.path && a.headers == b.headers && a.body == b.body &&
           same_json(a.json, b.json);
}

// The reading of a request step by step as the rules give it: the header
// block, its request line and header lines in order, Host and Origin, the
// length and its limit, the POST rules, then the body. The refusal text,
// or nothing for an accepted request.
std::optional<std::string> reference(std::string_view bytes, const web::Checks& checks) {
    const auto end = bytes.find("\r\n\r\n");
    // The end marker counts towards the limit. A marker that lies beyond it means the input is
    // longer than the limit, so the header-limit text is chosen; without a marker, shorter input
    // is merely incomplete.
    if (end == std::string_view::npos || end + 4 > web::header_limit)
        return std::string(bytes.size() >= web::header_limit ? "header limit 8 KiB" : "incomplete request");
    const std::string_view block = bytes.substr(0, end + 4);
    // Besides being a rule of its own, this makes the later unicode_trim calls valid, since they
    // need well-formed UTF-8.
    if (!utf8(block)) return std::string("invalid header");
    std::vector<std::string_view> pieces;
    {
        std::size_t from = 0;
        for (;;) {
            const auto at = block.find("\r\n", from);
            if (at == std::string_view::npos) {
                // The block ends in two line breaks, so the last two pieces are empty; the header
                // loop skips them.
                pieces.push_back(block.substr(from));
                break;
            }
            pieces.push_back(block.substr(from, at - from));
            from = at + 2;
        }
    }
    // The limit exceeds the number of pieces the line can have, so nothing is merged. A doubled
    // space yields an empty extra piece, and the count of three then fails.
    const auto parts = split(pieces[0], ' ', pieces[0].size() + 2);
    if (parts.size() != 3 || parts[2] != "HTTP/1.1" || (parts[0] != "GET" && parts[0] != "POST"))
        return std::string("only GET/POST HTTP/1.1 supported");
    const bool get = parts[0] == "GET";
    const std::string_view path = parts[1];
    std::map<std::string, std::string> headers;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const std::string_view line = pieces[i];
        if (line.empty()) continue;
        const auto colon = line.find(':');
        // A line that starts with the colon has an empty name and is refused like one without a
        // colon.
        if (colon == std::string_view::npos || colon == 0) return std::string("invalid header");
        std::string name(line.substr(0, colon));
        for (char& c : name) {
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
                return std::string("invalid header");
            // Lower-casing comes before the duplicate test, so "Host" and "host" count as the same
            // header.
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        }
        const std::string_view value = line.substr(colon + 1);
        // Runs on the untrimmed value: a vertical tab at either end is refused here, although
        // unicode_trim would have removed it. The cast keeps bytes from 0x80 up from comparing as
        // negative where char is signed.
        for (const char c : value)
            if ((static_cast<unsigned char>(c) < 32 && c != '\t') || c == 127) return std::string("invalid header");
        // Tested after the value, so a repeated header with a control byte is reported as invalid,
        // not as a duplicate.
        if (headers.contains(name)) return std::string("duplicate header");
        headers[name] = std::string(unicode_trim(value));
    }
    // Gives a null pointer for an absent header, which keeps it apart from a header with an empty
    // value.
    const auto find = [&](const char* name) -> const std::string* {
        const auto it = headers.find(name);
        return it == headers.end() ? nullptr : &it->second;
    };
    if (find("host") == nullptr || *find("host") != checks.host || find("transfer-encoding") != nullptr)
        return std::string("Host mismatch or unsupported Transfer-Encoding");
    if (find("origin") != nullptr && *find("origin") != checks.origin) return std::string("cross-origin request denied");
    // Stays 0 when there is no Content-Length. 128 bits leave room for one more digit beyond
    // UINT64_MAX, so the comparison in the loop sees the true value and not a wrapped one. Leading
    // zeros are accepted: "007" is 7.
    unsigned __int128 length = 0;
    if (const std::string* text = find("content-length")) {
        if (text->empty()) return std::string("invalid length");
        for (const char c : *text) {
            if (c < '0' || c > '9') return std::string("invalid length");
            length = length * 10 + static_cast<unsigned>(c - '0');
            if (length > UINT64_MAX) return std::string("invalid length");
        }
    }
    // The larger limit needs both the files switch and this exact path; otherwise the ordinary
    // body limit applies.
    const std::uint64_t limit = checks.files && path == "/ext/files/put" ? web::upload_limit : web::body_limit;
    // Decided from the declared length alone, before looking at whether the body has arrived, so
    // an oversized request is not reported as incomplete. The text is the same when the upload
    // limit was the one exceeded.
    if (length > limit || (get && length != 0)) return std::string("body limit 64 KiB; GET bodies unsupported");
    if (get) return std::nullopt;
    // Paths under /hooks/ need neither Origin nor the client header. For the others it is enough
    // that Origin is present, because a differing one was refused above.
    const bool trusted = path.starts_with("/hooks/") ||
                         (find("origin") != nullptr && find("x-vorlan-client") != nullptr && *find("x-vorlan-client") == "1");
    // The type is compared as a whole, so one with a charset parameter is refused. A missing or
    // zero length also ends here, which is why an accepted POST has a body.
    if (!trusted || find("content-type") == nullptr || *find("content-type") != "application/json" || length == 0)
        return std::string("POST requires matching Origin, JSON and X-Vorlan-Client: 1");
    if (bytes.size() - block.size() < length) return std::string("incomplete request");
    // Only the declared number of bytes is read, and anything after them is ignored. The cast
    // loses nothing because the length is within the limit by now.
    const auto body = vorlan_app::json::parse(bytes.substr(block.size(), static_cast<std::size_t>(length)));
    if (!body) return body.error().text();
    return std::nullopt;
}

// Compares the parser with the reference first, then tests an accepted request directly against
// the input bytes, so that a mistake shared by both readings can still be noticed. Last, it writes
// the request out and parses it again.
void check(std::string_view bytes, const web::Checks& checks) {
    const auto end = bytes.find("\r\n\r\n");
    const auto parsed = web::parse(bytes, checks);
    const auto expected = reference(bytes, checks);
    require(parsed.has_value() == !expected.has_value(), "parser and reference disagree on acceptance",
            parsed ? expected.value_or("") : parsed.error().text());
    if (!parsed) {
        const std::string e = parsed.error().text();
        require(e == *expected, "parser refuses with another text than the reference", e + " instead of " + *expected);
        require(known_refusal(e), "request refused with an unknown text", e);
        // The header block is read to its end marker or to 8192 bytes.
        if (end == std::string_view::npos || end + 4 > web::header_limit) {
            const bool limit = bytes.size() >= web::header_limit;
            require(e == (limit ? "header limit 8 KiB" : "incomplete request"), "wrong refusal of an unended header", e);
        }
        return;
    }
    const web::Request& r = *parsed;
    require(end != std::string_view::npos && end + 4 <= web::header_limit, "accepted a header block past 8 KiB");
    require(r.method == "GET" || r.method == "POST", "accepted another method", r.method);
    // Ties method and path to the input byte for byte: a path that had been decoded or normalised
    // would fail here.
    require(bytes.starts_with(r.method + " " + r.path + " HTTP/1.1\r\n"), "request line not taken verbatim", r.path);
    const auto host = r.headers.find("host");
    require(host != r.headers.end() && host->second == checks.host, "accepted without the served Host");
    require(!r.headers.contains("transfer-encoding"), "accepted a Transfer-Encoding");
    const auto origin = r.headers.find("origin");
    require(origin == r.headers.end() || origin->second == checks.origin, "accepted a foreign Origin");
    for (const auto& [name, value] : r.headers) {
        require(!name.empty(), "empty header name");
        for (const char c : name) require((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-', "header name", name);
        for (const char c : value)
            require(static_cast<unsigned char>(c) >= 32 || c == '\t', "control byte in a header value", name);
        require(value.empty() || (value.front() != ' ' && value.front() != '\t' && value.back() != ' ' &&
                                  value.back() != '\t'),
                "untrimmed header value", name);
    }
    const std::uint64_t limit =
        checks.files && r.path == "/ext/files/put" ? web::upload_limit : web::body_limit;
    if (r.method == "GET") {
        require(r.body.empty() && r.json.is_null(), "a GET with a body");
    } else {
        require(!r.body.empty() && r.body.size() <= limit, "POST body outside the limit");
        // Bytes beyond the body are allowed, so only the stretch of the body's own length is
        // compared.
        require(bytes.substr(end + 4, r.body.size()) == r.body, "body is not the bytes after the header");
        const auto type = r.headers.find("content-type");
        require(type != r.headers.end() && type->second == "application/json", "POST without the JSON type");
        require(r.path.starts_with("/hooks/") || (origin != r.headers.end() && r.headers.contains("x-vorlan-client") &&
                                                  r.headers.at("x-vorlan-client") == "1"),
                "POST without Origin and client header");
        // Reads the body a second time and compares with same_json, which keeps number kinds
        // apart: 1 and 1.0 would not match.
        const auto value = vorlan_app::json::parse(r.body);
        require(value && same_json(*value, r.json), "POST body and its parsed value differ");
    }
    const std::string again = serialise(r);
    const auto reparsed = web::parse(again, checks);
    // Names are already lower case, values trimmed and trailing bytes dropped, so the second parse
    // must accept the text and change nothing.
    require(reparsed.has_value(), "a written request is refused", error_of(reparsed));
    require(same_request(r, *reparsed), "a request changed through writing and parsing", again);
}

}  // namespace

// Every input runs twice, with files off and on. The two runs share host and origin, so in the
// reference they can differ only for a POST to the upload path whose length lies between the two
// limits.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = as_text(data, size);
    static const std::string host = "127.0.0.1:3441";
    static const std::string origin = "http://127.0.0.1:3441";
    check(bytes, web::Checks{host, origin, false});
    check(bytes, web::Checks{host, origin, true});
    return 0;
}
