#include "json/codec.h"

namespace json {
namespace {

std::string one_of(std::span<const std::string_view> variants) {
    const auto ticked = [](std::string_view name) {
        std::string quoted;
        quoted.reserve(name.size() + 2);
        quoted.push_back('`');
        quoted.append(name);
        quoted.push_back('`');
        return quoted;
    };
    if (variants.empty()) return "there are no variants";
    if (variants.size() == 1) return ticked(variants[0]);
    if (variants.size() == 2) return ticked(variants[0]) + " or " + ticked(variants[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i > 0) out += ", ";
        out += ticked(variants[i]);
    }
    return out;
}

}  // namespace

std::string describe(const Value& found) {
    if (found.is_null()) return "null";
    if (found.is_bool()) return std::string("boolean `") + (found.as_bool() ? "true" : "false") + "`";
    if (found.is_signed()) return "integer `" + std::to_string(found.as_signed()) + "`";
    if (found.is_unsigned()) return "integer `" + std::to_string(found.as_unsigned()) + "`";
    if (found.is_float()) return "floating point `" + format_double(found.as_float().value) + "`";
    if (found.is_string()) return "string " + quote(found.as_string());
    if (found.is_array()) return "sequence";
    return "map";
}

utils::Error error_at(Position at, std::string message) {
    if (at.known()) {
        message += " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
    }
    return utils::fail(std::move(message));
}

utils::Error invalid_type(const Value& found, std::string_view expected) {
    return error_at(found.position, "invalid type: " + describe(found) + ", expected " + std::string(expected));
}

utils::Error invalid_value(const Value& found, std::string_view expected) {
    return error_at(found.position, "invalid value: " + describe(found) + ", expected " + std::string(expected));
}

utils::Error invalid_length(const Value& array, std::size_t length, std::string_view expected) {
    return error_at(array.position,
                    "invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

utils::Error missing_field(const Value& object, std::string_view key) {
    return error_at(object.position, "missing field `" + std::string(key) + "`");
}

utils::Error duplicate_field(const Member& member) {
    return error_at(member.key_position, "duplicate field `" + member.key + "`");
}

utils::Error unknown_variant(const Value& at, std::string_view name, std::span<const std::string_view> variants) {
    return error_at(at.position, "unknown variant `" + std::string(name) + "`, expected " + one_of(variants));
}

utils::Error too_many_elements(const Value& array, std::size_t taken) {
    const Array& elements = array.as_array();
    if (array.position.known()) return error_at(elements[taken].position, "trailing characters");
    return invalid_length(array, elements.size(), "fewer elements in array");
}

utils::Result<std::size_t> read_variant(const Value& value, std::span<const std::string_view> variants,
                                        std::string_view expecting, bool accept_map) {
    const auto index_of = [&](const std::string& name, const Value& at) -> utils::Result<std::size_t> {
        for (std::size_t i = 0; i < variants.size(); ++i) {
            if (variants[i] == name) return i;
        }
        return unknown_variant(at, name, variants);
    };
    if (value.is_string()) return index_of(value.as_string(), value);
    if (accept_map && value.is_object()) {
        const Object& members = value.as_object();
        if (members.size() != 1) return invalid_value(value, "map with a single key");
        auto index = index_of(members[0].key, value);
        if (!index) return index;
        if (!members[0].value.is_null()) return invalid_type(members[0].value, "unit");
        return index;
    }
    return invalid_type(value, expecting);
}

}  // namespace json
