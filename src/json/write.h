#pragma once
// JSON text from a value tree. Texts are written as UTF-8 with only the
// escapes JSON requires; members in the tree's order.

#include <string>

#include "json/value.h"

namespace json {

// Every member and element on its own line, two spaces a level, "key": value;
// empty arrays and objects as [] and {}.
std::string write_pretty(const Value& value);

// No whitespace at all.
std::string write_compact(const Value& value);

// The value with the members of every object sorted by key (byte order);
// of a repeated key only the last value stays.
Value sort_keys(Value value);

// Shortest decimal text that reads back as the same value: "0.7", "1.0",
// "1e-7", "3.4028235e38". Not-a-number and infinities are written as null.
std::string format_float(float number);
std::string format_double(double number);

// A text as a JSON string literal, quotes included; bytes that are not valid
// UTF-8 become U+FFFD.
std::string quote(std::string_view text);

}  // namespace json
