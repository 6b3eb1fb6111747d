/*
 * Serves one page and one call endpoint over a loopback listener, handling connections strictly
 * one after another. serve takes the port, checks the store, prints a JSON line with the URL and
 * then loops over accept, answer, write and drain. handle holds the request checks and runs the
 * call. A request it refuses becomes a 400 in answer, while an error from the call itself becomes
 * a 422.
 */
#include "web/web.hpp"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "source_call/source_call.hpp"
#include "json/json.hpp"
#include "store/store.hpp"

namespace vorlan_app::web {

namespace {

constexpr std::size_t header_limit = 8192;
constexpr std::uint64_t body_limit = 65536;

constexpr std::string_view json_type = "application/json";

// Read failures keep the operating system's text.
constexpr http::Reading reading{header_limit, "header limit 8 KiB", std::nullopt};
constexpr http::FieldTexts field_texts{"invalid header", "invalid header name", std::nullopt, "duplicate header"};

// One body shape for 400 and 422, so a client reads ok and error the same way for both.
Reply failure(std::uint16_t status, const Error& error) {
    return Reply::json(status, Json{{"error", error}, {"ok", false}}, json_type);
}

// Every check up to the call; the reply of a request that passes them.
std::expected<Reply, Error> handle(net::Stream& connection, const Site& site, Clock::time_point deadline) {
    auto head = http::read_head(connection, deadline, reading);
    VORLAN_PROPAGATE(head);
    if (!json::valid_utf8(*head)) return fail(Category::Text, "invalid HTTP header");
    const std::string_view request_line = http::request_line(*head);
    auto fields = http::fields(*head, field_texts);
    VORLAN_PROPAGATE(fields);
    const http::Headers& headers = *fields;

    const std::string* host = http::find(headers, "host");
    if (host == nullptr || *host != site.address) return fail(Category::Text, "loopback Host mismatch");
    if (headers.contains("transfer-encoding")) return fail(Category::Text, "Transfer-Encoding is unsupported");
    // A missing Origin passes; only one that is present and different is refused.
    if (const std::string* origin = http::find(headers, "origin"); origin != nullptr && *origin != site.origin) {
        return fail(Category::Text, "cross-origin request denied");
    }
    const auto length = http::content_length(headers, "invalid Content-Length");
    VORLAN_PROPAGATE(length);

    // A GET that announces a body does not match here and ends as an unsupported request below.
    if (request_line == "GET / HTTP/1.1" && *length == 0) {
        return Reply::asset("text/html; charset=utf-8", site.page);
    }
    if (request_line != "POST /api/call HTTP/1.1") return fail(Category::Text, "unsupported request");

    const std::string* type = http::find(headers, "content-type");
    const std::string* local = http::find(headers, "x-vorlan-local");
    if (type == nullptr || *type != "application/json" || local == nullptr || *local != "1") {
        return fail(Category::Text, "JSON and X-Vorlan-Local: 1 required");
    }
    // Must come before the body is allocated, since the client chooses the length.
    if (*length == 0 || *length > body_limit) return fail(Category::Text, "body limit 64 KiB");
    std::string body(static_cast<std::size_t>(*length), '\0');
    // Uses the same deadline as the head, so head and body share one time budget.
    VORLAN_PROPAGATE(http::read_before(connection, std::span<char>(body.data(), body.size()), deadline, reading));
    auto value = json::parse(body);
    VORLAN_PROPAGATE(value);
    if (!value->is_object()) return fail(Category::Text, "request object required");
    const auto entry = value->find("entry");
    const auto args = value->find("args");
    // Exactly two members with both names found leaves no room for a third. The end tests also
    // guard the uses of entry and args below.
    if (value->size() != 2 || entry == value->end() || args == value->end()) {
        return fail(Category::Text, "entry and args required; extra fields rejected");
    }
    if (!entry->is_string()) return fail(Category::Text, "entry must be String");

    auto result = source_call::invoke(site.application, entry->get_ref<const std::string&>(), *args, site.data_dir);
    if (!result) return failure(422, result.error());
    return Reply::json(200, *result, json_type);
}

// A short write need not set errno, so 0 is reported as EIO rather than as success.
std::string stdout_error() { return fs::os_error(errno == 0 ? EIO : errno); }

}  // namespace

Reply answer(net::Stream& connection, const Site& site, Clock::time_point deadline) {
    auto reply = handle(connection, site, deadline);
    if (!reply) return failure(400, reply.error());
    return std::move(*reply);
}

std::string serve(const vorlan_verifier::application02::VerifiedApplication& application, std::string_view data_dir,
                  std::string_view page, std::uint16_t port) {
    // Taken before the store is opened, so a failure to listen ends serve before the data
    // directory is touched.
    auto listener = net::Listener::loopback(port);
    if (!listener) return listener.error().text();
    auto address = listener->address();
    if (!address) return address.error().text();
    {
        // Creates the directory and checks store.json; released at once.
        auto store = store::Store::open(data_dir, application.module);
        if (!store) return store.error().text();
    }
    // Site refers to the application but owns its strings, so the application must live as long as
    // serve runs.
    const Site site{application, std::string(data_dir), std::string(page), *address, "http://" + *address};

    const std::string line =
        json::write(Json{{"local_only", true}, {"ok", true}, {"profile", profile}, {"url", site.origin}}) + "\n";
    // Cleared so that stdout_error cannot report a value left by an earlier call.
    errno = 0;
    // Flushed because piped output is usually buffered in blocks, and a waiting parent process
    // would not see the URL.
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
        return stdout_error();
    }

    for (;;) {
        auto connection = listener->accept();
        if (!connection) return connection.error().text();
        // Started after accept, so idle waiting does not use up the request's time.
        const auto deadline = Clock::now() + request_time;
        // A connection whose time-outs cannot be set is dropped, not the server.
        if (!connection->set_read_timeout(io_timeout) || !connection->set_write_timeout(io_timeout)) continue;
        Reply reply = answer(*connection, site, deadline);
        (void)std::move(reply).write(*connection, security);
        // A refused request may leave bytes unread; without this the peer
        // could see a reset instead of the reply.
        net::drain(*connection, std::chrono::milliseconds(100), 65536);
    }
}

}  // namespace vorlan_app::web
