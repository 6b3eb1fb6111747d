/*
 * Turns a byte offset into the line and column of a failure message by rescanning the text from
 * its start.
 */
#include "vorlan_json/reader.hpp"

#include <algorithm>

namespace vorlan_json {

std::string failure_text(std::string_view text, std::size_t at, bool end, std::string_view description) {
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + at, '\n'));
    const std::size_t newline = text.rfind('\n', at == 0 ? 0 : at - 1);
    const std::size_t line_start = at == 0 || newline == std::string_view::npos ? 0 : newline + 1;
    std::string out = "JSON: ";
    out += description;
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(at - line_start + (end ? 0 : 1));
    return out;
}

}  // namespace vorlan_json
