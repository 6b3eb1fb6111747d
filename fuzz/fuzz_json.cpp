// The strict JSON reader on arbitrary bytes. An accepted value, written
// compactly and read again, must be the very same value (number kinds
// included), and the compact form must be stable.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common.hpp"
#include "json/json.hpp"

using namespace vorlan_fuzz;
namespace json = vorlan_app::json;

namespace {

// "JSON: {description} at line {line} column {column}"; lines count from 1,
// the column is 0 before the first byte of a line.
void check_error_text(const std::string& e) {
    require(e.starts_with("JSON: "), "JSON error without its prefix", e);
    const auto line = e.rfind(" at line ");
    require(line != std::string::npos, "JSON error without a line", e);
    const auto column = e.find(" column ", line);
    require(column != std::string::npos, "JSON error without a column", e);
    auto number = [&](std::size_t from, std::size_t to, bool zero) {
        require(to > from, "JSON error position is empty", e);
        require(to - from == 1 || e[from] != '0', "JSON error position with a leading zero", e);
        require(zero || e.substr(from, to - from) != "0", "JSON error on line 0", e);
        for (std::size_t i = from; i < to; ++i) require(e[i] >= '0' && e[i] <= '9', "JSON error position", e);
    };
    number(line + 9, column, false);
    number(column + 8, e.size(), true);
}

// The reference: the platform reader (nlohmann) with the three strict rules
// added through its event interface.
class Strict : public nlohmann::json_sax<Json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
        keys_.emplace_back();
        return keys_.size() + arrays_ <= 127;
    }
    bool key(string_t& k) override { return keys_.back().insert(k).second; }
    bool end_object() override {
        keys_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        ++arrays_;
        return keys_.size() + arrays_ <= 127;
    }
    bool end_array() override {
        --arrays_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    std::vector<std::set<std::string>> keys_;
    std::size_t arrays_ = 0;
};

bool reference_accepts(std::string_view text) {
    // The platform reader skips a leading byte order mark; JSON text has none.
    if (text.starts_with("\xEF\xBB\xBF")) return false;
    // It also takes a NUL byte for the end of the input; JSON allows none.
    if (text.find('\0') != std::string_view::npos) return false;
    Strict strict;
    return Json::sax_parse(text, &strict, nlohmann::detail::input_format_t::json, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    require(json::valid_utf8(text) == utf8(text), "valid_utf8 disagrees with the UTF-8 rule");

    const auto value = json::parse(text);
    const bool reference = reference_accepts(text);
    if (!value) {
        check_error_text(value.error().text());
        require(!reference, "reader refuses a document the reference accepts", value.error().text());
        return 0;
    }
    require(reference, "reader accepts a document the reference refuses");
    require(same_json(*value, Json::parse(text)), "reader and reference read different values");
    require(json_depth(*value) <= 127, "reader accepted more than 127 nested containers");
    const std::string compact = json::write(*value);
    const auto again = json::parse(compact);
    require(again.has_value(), "compact form of an accepted value is refused",
            again ? std::string_view() : std::string_view(again.error().text()));
    require(same_json(*value, *again), "value changed through write and read", compact);
    require(json::write(*again) == compact, "compact form is not stable", compact);
    return 0;
}
