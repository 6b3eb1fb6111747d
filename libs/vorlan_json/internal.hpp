// The library's own: the builder of JSON values, shared by the strict
// reader and the reader of accepted text (one file each, so that each
// reader's scanner is compiled on its own).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "vorlan_json/scanner.hpp"

namespace vorlan_json::internal {

// Local to each file that reads, like a file's own code: the scanner's
// steps are then inlined into the one reader that calls them.
namespace {

using Json = nlohmann::json;

// An open container.
struct Open {
    Json value;
    std::string key;  // pending key of an object
    bool object = false;
};

template <bool Accepted>
class Builder {
public:
    static constexpr bool keeps_text = true;
    static constexpr bool accepted = Accepted;
    static constexpr bool notes_form = false;

    using Frame = Open;

    Json result;

    Frame open(bool object) { return Frame{object ? Json::object() : Json::array(), {}, object}; }
    void empty(bool object) { value_ = object ? Json::object() : Json::array(); }
    void start(std::size_t) {}
    void text(std::string&& text, std::uint64_t) { value_ = Json(std::move(text)); }
    void boolean(bool b) { value_ = Json(b); }
    void null() { value_ = Json(nullptr); }
    void unsigned_number(std::uint64_t n) { value_ = Json(static_cast<Json::number_unsigned_t>(n)); }
    void signed_number(std::int64_t n) { value_ = Json(static_cast<Json::number_integer_t>(n)); }
    void float_number(double d) { value_ = Json(d); }

    std::string& key_slot(Frame& frame) { return frame.key; }
    bool add_key(Frame& frame) {
        if constexpr (Accepted) return true;  // an accepted text repeats no key
        const auto& members = frame.value.get_ref<const Json::object_t&>();
        return members.find(frame.key) == members.end();
    }
    void add(Frame& top) {
        if (top.object) {
            top.value.get_ref<Json::object_t&>().emplace(std::move(top.key), std::move(value_));
        } else {
            top.value.get_ref<Json::array_t&>().push_back(std::move(value_));
        }
    }
    void close(Frame& top) { value_ = std::move(top.value); }
    void finish() { result = std::move(value_); }
    void loose() {}

private:
    Json value_;  // the value last completed
};

template <bool Accepted>
std::expected<Json, std::string> build(std::string_view text) {
    Builder<Accepted> builder;
    Scanner<Builder<Accepted>> scanner(text, builder);
    if (!scanner.run()) return std::unexpected(std::move(scanner.error()));
    return std::move(builder.result);
}

}  // namespace

}  // namespace vorlan_json::internal
