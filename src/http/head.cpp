/*
 * Reads a request head from a stream and turns its lines into a header map. A server calls
 * read_head first, then request_line and fields on the result, content_length on the map, and
 * read_before for a body of that length. Waiting is bounded by one absolute deadline, from which
 * the remaining time is worked out before each wait. Refusals come back as Text errors, many with
 * wording the caller supplies through Reading and FieldTexts.
 */
#include "http/head.hpp"

#include <utility>

namespace vorlan_app::http {

namespace {

// The server's own text, when set, replaces the stream's error, so the details of the failure are
// dropped.
std::unexpected<Error> read_failure(Error error, const Reading& reading) {
    if (reading.read_failed) return fail(Category::Text, *reading.read_failed);
    return std::unexpected(std::move(error));
}

// Waits, as read_before does, until some bytes have arrived; how many.
std::expected<std::size_t, Error> peek_before(net::Stream& connection, std::span<char> buffer,
                                              Clock::time_point deadline, const Reading& reading) {
    const auto now = Clock::now();
    if (now >= deadline) return fail(Category::Text, deadline_exceeded);
    // The check above ensures that the time-out passed here is greater than zero.
    VORLAN_PROPAGATE(connection.set_read_timeout(deadline - now));
    auto n = connection.peek(buffer);
    if (!n) return read_failure(std::move(n.error()), reading);
    if (*n == 0) return fail(Category::Text, incomplete);
    return *n;
}

// Takes bytes a peek has just shown waiting: the read time-out the peek set
// still holds, so there is nothing to wait for and no deadline to check.
std::expected<void, Error> take_peeked(net::Stream& connection, std::span<char> buffer, const Reading& reading) {
    while (!buffer.empty()) {
        auto n = connection.read(buffer);
        if (!n) return read_failure(std::move(n.error()), reading);
        if (*n == 0) return fail(Category::Text, incomplete);
        buffer = buffer.subspan(*n);
    }
    return {};
}

bool name_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Compares as unsigned: where char is signed, the UTF-8 bytes from 0x80 up would be negative and
// be taken for control bytes.
bool value_ok(std::string_view value) {
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 32 && b != '\t') || b == 127) return false;
    }
    return true;
}

// Decodes the code point ending at `end` (exclusive); 0 bytes when malformed.
std::size_t last_code_point(std::string_view text, std::size_t end, char32_t& cp) {
    std::size_t start = end;
    // Steps back over at most four bytes until one is not a continuation byte (10xxxxxx). For the
    // bytes C2 A0 it stops at C2, whose length of 2 reaches exactly to `end`; 0xC2 & 0x1F is 2,
    // and (2 << 6) | 0x20 gives U+00A0.
    while (start > 0 && end - start < 4) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
    }
    const auto lead = static_cast<unsigned char>(text[start]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    // Refuses a lone continuation byte and a lead whose length does not end exactly at `end`.
    if (length == 0 || start + length != end) return 0;
    cp = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = start + 1; i < end; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    return length;
}

std::size_t first_code_point(std::string_view text, std::size_t start, char32_t& cp) {
    const auto lead = static_cast<unsigned char>(text[start]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    // A sequence cut off by the end of the text counts as malformed, which also keeps the loop
    // below inside the text.
    if (length == 0 || start + length > text.size()) return 0;
    cp = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = start + 1; i < start + length; ++i) {
        cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    }
    return length;
}

bool white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

}  // namespace

// The time-out is set anew on every pass from what is left until the deadline, so a peer sending a
// byte at a time cannot stretch the total. An empty buffer succeeds even after the deadline.
std::expected<void, Error> read_before(net::Stream& connection, std::span<char> buffer, Clock::time_point deadline,
                                       const Reading& reading) {
    while (!buffer.empty()) {
        const auto now = Clock::now();
        if (now >= deadline) return fail(Category::Text, deadline_exceeded);
        VORLAN_PROPAGATE(connection.set_read_timeout(deadline - now));
        auto n = connection.read(buffer);
        if (!n) return read_failure(std::move(n.error()), reading);
        if (*n == 0) return fail(Category::Text, incomplete);
        buffer = buffer.subspan(*n);
    }
    return {};
}

std::expected<std::string, Error> read_head(net::Stream& connection, Clock::time_point deadline,
                                            const Reading& reading) {
    // Look at what has arrived, then take exactly the bytes up to the end
    // of the head (as reading one byte at a time would, without a system
    // call per byte). The peeked bytes land where the read puts them again.
    std::string head(reading.head_limit, '\0');
    std::size_t held = 0;
    for (;;) {
        // Tested before the limit, so a head of exactly head_limit bytes is accepted.
        if (held >= 4 && std::string_view(head.data(), held).ends_with("\r\n\r\n")) break;
        if (held >= reading.head_limit) return fail(Category::Text, reading.head_too_long);
        const auto seen =
            peek_before(connection, std::span<char>(head.data() + held, reading.head_limit - held), deadline, reading);
        VORLAN_PROPAGATE(seen);
        // The search starts three bytes back because the end mark may be split between two
        // arrivals. If 10 held bytes end in CR LF CR and an LF arrives, the mark is found at 7 and
        // 7 + 4 - 10 = 1 byte is taken, leaving the body in the stream.
        const std::size_t end = std::string_view(head.data(), held + *seen).find("\r\n\r\n", held >= 3 ? held - 3 : 0);
        const std::size_t take = end == std::string_view::npos ? *seen : end + 4 - held;
        VORLAN_PROPAGATE(take_peeked(connection, std::span<char>(head.data() + held, take), reading));
        held += take;
    }
    head.resize(held);
    return head;
}

std::string_view request_line(std::string_view head) { return head.substr(0, head.find("\r\n")); }

// Starts at the first CR LF, which skips the request line. A last line without CR LF runs to the
// end of the head, and a head with no CR LF at all gives an empty map.
std::expected<Headers, Error> fields(std::string_view head, const FieldTexts& texts) {
    Headers out;
    std::size_t line_end = head.find("\r\n");
    while (line_end != std::string_view::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string_view piece =
            head.substr(start, line_end == std::string_view::npos ? line_end : line_end - start);
        if (piece.empty()) continue;
        const std::size_t colon = piece.find(':');
        if (colon == std::string_view::npos) return fail(Category::Text, texts.no_colon);
        if (colon == 0) return fail(Category::Text, texts.bad_name);
        std::string name(piece.substr(0, colon));
        for (char& c : name) {
            // Space is not a name byte, so "Host : x" is refused. The check and the lower-casing
            // share one pass, which makes "Host" and "HOST" the same key for the duplicate test
            // below.
            if (!name_byte(c)) return fail(Category::Text, texts.bad_name);
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        const std::string_view value = piece.substr(colon + 1);
        // Checks the value before trimming, as trim would strip some control bytes, such as a
        // vertical tab at either end.
        if (texts.bad_value && !value_ok(value)) return fail(Category::Text, *texts.bad_value);
        if (!out.emplace(std::move(name), std::string(trim(value))).second)
            return fail(Category::Text, texts.duplicate);
    }
    return out;
}

// `name` must be given in lower case, as the keys are stored. The pointer refers into the map and
// is null when the header is absent.
const std::string* find(const Headers& headers, std::string_view name) {
    const auto it = headers.find(std::string(name));
    return it == headers.end() ? nullptr : &it->second;
}

std::expected<std::uint64_t, Error> content_length(const Headers& headers, std::string_view invalid) {
    std::uint64_t length = 0;
    if (const std::string* text = find(headers, "content-length")) {
        // A header that is present but empty is refused and does not count as 0.
        if (!decimal_u64(*text, length)) return fail(Category::Text, invalid);
    }
    return length;
}

// The result is a view into `text` and lives no longer than it. Malformed UTF-8 ends the trimming
// on that side and is kept.
std::string_view trim(std::string_view text) {
    std::size_t start = 0;
    char32_t cp = 0;
    while (start < text.size()) {
        const std::size_t n = first_code_point(text, start, cp);
        if (n == 0 || !white_space(cp)) break;
        start += n;
    }
    std::size_t end = text.size();
    // Stops at `start`, so text that is all white space gives an empty view.
    while (end > start) {
        const std::size_t n = last_code_point(text, end, cp);
        if (n == 0 || !white_space(cp)) break;
        end -= n;
    }
    return text.substr(start, end - start);
}

bool decimal_u64(std::string_view text, std::uint64_t& value) {
    if (text.empty()) return false;
    std::uint64_t out = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so `out` cannot overflow. At 1844674407370955161 a further 5
        // still fits and gives UINT64_MAX, while a 6 lowers the bound to 1844674407370955160 and
        // is refused. `value` is written only on success.
        if (out > (UINT64_MAX - digit) / 10) return false;
        out = out * 10 + digit;
    }
    value = out;
    return true;
}

}  // namespace vorlan_app::http
