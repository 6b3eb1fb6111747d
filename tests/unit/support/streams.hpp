// Streams of fixed bytes for tests of code that reads from a connection.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "net/net.hpp"

namespace vorlan_test {

// Bytes that arrive at most `piece` at a time.
class Trickle final : public vorlan_app::net::Stream {
public:
    Trickle(std::string_view bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
    std::expected<void, vorlan_app::Error> set_read_timeout(vorlan_app::net::Clock::duration) override { return {}; }
    std::expected<std::size_t, vorlan_app::Error> read(std::span<char> buffer) override {
        const std::size_t n = peek(buffer).value();
        bytes_.remove_prefix(n);
        return n;
    }
    std::expected<std::size_t, vorlan_app::Error> peek(std::span<char> buffer) override {
        const std::size_t n = std::min({buffer.size(), bytes_.size(), piece_});
        std::copy_n(bytes_.data(), n, buffer.data());
        return n;
    }
    std::string_view rest() const { return bytes_; }

private:
    std::string_view bytes_;
    std::size_t piece_;
};

}  // namespace vorlan_test
