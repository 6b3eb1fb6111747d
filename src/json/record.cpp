#include "json/record.hpp"

namespace vorlan_app::json {

std::string unexpected(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + write(value) + "`";
        case Json::value_t::number_float: return "floating point `" + write(value) + "`";
        case Json::value_t::string: return "string " + write(value);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const Json& value, std::string_view expected) {
    std::string text = "invalid type: " + unexpected(value) + ", expected ";
    text += expected;
    return text;
}

std::string unknown_field(std::string_view key, std::initializer_list<std::string_view> fields) {
    std::string text = "unknown field `";
    text += key;
    text += "`, ";
    if (fields.size() == 0) return text + "there are no fields";
    if (fields.size() == 1) return text + "expected `" + std::string(*fields.begin()) + "`";
    if (fields.size() == 2) {
        return text + "expected `" + std::string(*fields.begin()) + "` or `" + std::string(*(fields.begin() + 1)) +
               "`";
    }
    text += "expected one of ";
    bool first = true;
    for (const auto field : fields) {
        if (!first) text += ", ";
        first = false;
        text += '`';
        text += field;
        text += '`';
    }
    return text;
}

std::string missing_field(std::string_view name) {
    std::string text = "missing field `";
    text += name;
    text += '`';
    return text;
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    std::string text = "invalid length " + std::to_string(length) + ", expected ";
    text += expected;
    return text;
}

}  // namespace vorlan_app::json
