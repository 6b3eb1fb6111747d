// Raw request bytes through the request parser, without a socket, against
// the checks of a plain server and of one with files on. Accepted requests
// stay inside the header and body limits and match the bytes they came
// from; written out again they parse to the same request. Refusals carry
// one of the parser's own texts or the JSON reader's.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "app.hpp"
#include "common.hpp"
#include "json/json.hpp"
#include "web_project/web_project.hpp"

using namespace vorlan_fuzz;
namespace web = vorlan_app::web_project;

namespace {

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
    return e.starts_with("JSON: ");
}

// The request as the shortest bytes that say the same thing.
std::string serialise(const web::Request& r) {
    std::string out = r.method + " " + r.path + " HTTP/1.1\r\n";
    for (const auto& [name, value] : r.headers) out += name + ":" + value + "\r\n";
    out += "\r\n";
    out += r.body;
    return out;
}

bool same_request(const web::Request& a, const web::Request& b) {
    return a.method == b.method && a.path == b.path && a.headers == b.headers && a.body == b.body &&
           same_json(a.json, b.json);
}

void check(std::string_view bytes, const web::Checks& checks) {
    const auto end = bytes.find("\r\n\r\n");
    const auto parsed = web::parse(bytes, checks);
    if (!parsed) {
        const std::string& e = parsed.error();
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
        require(bytes.substr(end + 4, r.body.size()) == r.body, "body is not the bytes after the header");
        const auto type = r.headers.find("content-type");
        require(type != r.headers.end() && type->second == "application/json", "POST without the JSON type");
        require(r.path.starts_with("/hooks/") || (origin != r.headers.end() && r.headers.contains("x-vorlan-client") &&
                                                  r.headers.at("x-vorlan-client") == "1"),
                "POST without Origin and client header");
        const auto value = vorlan_app::json::parse(r.body);
        require(value && same_json(*value, r.json), "POST body and its parsed value differ");
    }
    const std::string again = serialise(r);
    const auto reparsed = web::parse(again, checks);
    require(reparsed.has_value(), "a written request is refused", error_of(reparsed));
    require(same_request(r, *reparsed), "a request changed through writing and parsing", again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = as_text(data, size);
    static const std::string host = "127.0.0.1:3441";
    static const std::string origin = "http://127.0.0.1:3441";
    check(bytes, web::Checks{host, origin, false});
    check(bytes, web::Checks{host, origin, true});
    return 0;
}
