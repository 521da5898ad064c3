/*
 * Renders a Value tree as JSON text by appending to a single output string in one recursive walk.
 * The same walk serves both layouts: a nesting level of zero or more means indented, a negative
 * one compact. Numbers are rebuilt from their shortest round-trip digits, and strings and keys get
 * their escapes from nlohmann. Sorting is a separate step that callers run on the tree before
 * writing it.
 */
#include "json/write.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace json {
namespace {

// Lays out the shortest digits of a finite number: plain decimals while the
// decimal point stays within max_integer_digits, leading zeros down to
// min_exponent, scientific ("1e-7", "3.4028235e38") beyond.
template <class Number>
std::string format_shortest(Number number, int max_integer_digits, int min_exponent) {
    // JSON has no spelling for these, and to_chars would write "inf" or "nan".
    if (!std::isfinite(number)) return "null";
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));

    std::string out;
    if (text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    const std::size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e)) {
        if (c != '.') digits += c;
    }
    // atoi needs a terminated string, which the view into the buffer is not; it accepts the sign
    // and leading zero of "+03".
    const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits before the decimal point

    // Whole numbers are padded with zeros and keep a ".0" that marks them as floats: 1500 has
    // digits "15" and point 4, giving "1500.0".
    if (length <= point && point <= max_integer_digits) {
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (0 < point && point <= max_integer_digits) {
        // The point falls inside the digits: 12.5 has digits "125" and point 2.
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    } else if (min_exponent < point && point <= 0) {
        // 0.05 has digits "5" and point -1, so one zero goes between "0." and the digits.
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        // With one digit before the point the exponent is point - 1: 1e-7 has point -6 and gets -7
        // back.
        out += std::to_string(point - 1);
    }
    return out;
}

void write_number(const Float& number, std::string& out) {
    // Narrowing first keeps the text short: 0.1f held as a double would print as
    // 0.10000000149011612, but as a float it prints as 0.1.
    out += number.single_precision ? format_float(static_cast<float>(number.value))
                                   : format_double(number.value);
}

void newline(std::string& out, int level) {
    out += '\n';
    // The level must not be negative, as the cast would turn it into a huge count; callers check
    // pretty first.
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// pretty: the nesting level of value; compact when negative.
void write_value(const Value& value, std::string& out, int level) {
    const bool pretty = level >= 0;
    if (value.is_null()) {
        out += "null";
    } else if (value.is_bool()) {
        out += value.as_bool() ? "true" : "false";
    } else if (value.is_signed()) {
        out += std::to_string(value.as_signed());
    } else if (value.is_unsigned()) {
        out += std::to_string(value.as_unsigned());
    } else if (value.is_float()) {
        write_number(value.as_float(), out);
    } else if (value.is_string()) {
        out += quote(value.as_string());
    } else if (value.is_array()) {
        const Array& elements = value.as_array();
        out += '[';
        for (std::size_t i = 0; i < elements.size(); ++i) {
            if (i > 0) out += ',';
            if (pretty) newline(out, level + 1);
            // Compact mode passes -1 down unchanged, so a nested value cannot switch to the
            // indented layout.
            write_value(elements[i], out, pretty ? level + 1 : -1);
        }
        if (pretty && !elements.empty()) newline(out, level);
        out += ']';
    } else {
        const Object& members = value.as_object();
        out += '{';
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i > 0) out += ',';
            if (pretty) newline(out, level + 1);
            out += quote(members[i].key);
            out += pretty ? ": " : ":";
            write_value(members[i].value, out, pretty ? level + 1 : -1);
        }
        if (pretty && !members.empty()) newline(out, level);
        out += '}';
    }
}

}  // namespace

// Plain decimals run from 1e-6 to below 1e13; 1e13 has point 14 and is written "1e13".
std::string format_float(float number) { return format_shortest(number, 13, -6); }

// Plain decimals run from 1e-5 to below 1e16.
std::string format_double(double number) { return format_shortest(number, 16, -5); }

std::string quote(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string write_pretty(const Value& value) {
    std::string out;
    write_value(value, out, 0);
    return out;
}

std::string write_compact(const Value& value) {
    std::string out;
    write_value(value, out, -1);
    return out;
}

Value sort_keys(Value value) {
    if (value.is_array()) {
        for (Value& element : value.as_array()) element = sort_keys(std::move(element));
    } else if (value.is_object()) {
        Object& members = value.as_object();
        // Stable: equal keys keep their order, so the last is the one kept.
        std::stable_sort(members.begin(), members.end(),
                         [](const Member& a, const Member& b) { return a.key < b.key; });
        Object unique;
        unique.reserve(members.size());
        for (Member& member : members) {
            member.value = sort_keys(std::move(member.value));
            // Sorting has made equal keys neighbours, so comparing with the last kept member is
            // enough: b:1, a:2, b:3 becomes a:2, b:3.
            if (!unique.empty() && unique.back().key == member.key) {
                unique.back() = std::move(member);
            } else {
                unique.push_back(std::move(member));
            }
        }
        members = std::move(unique);
    }
    return value;
}

}  // namespace json
