#pragma once
// A JSON value as the record readers see it: objects keep their members in
// source order, repeated keys included, and values read from text know where
// they stand in it.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "utils/result.h"

namespace json {

// Line and column (both from 1, columns in bytes) of a value's last
// character in the text it was read from; line 0 when it was not read from
// text.
struct Position {
    std::uint32_t line = 0;
    std::uint32_t column = 0;

    bool known() const { return line != 0; }
};

struct Float {
    double value = 0;
    // Written as the shortest text that reads back as the same 32-bit value.
    bool single_precision = false;
};

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
public:
    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool flag) : storage_(flag) {}
    Value(std::string text) : storage_(std::move(text)) {}
    Value(std::string_view text) : storage_(std::string(text)) {}
    Value(const char* text) : storage_(std::string(text)) {}
    Value(Float number) : storage_(number) {}
    Value(Array elements) : storage_(std::move(elements)) {}
    Value(Object members) : storage_(std::move(members)) {}
    // Integers are stored as unsigned when not negative.
    static Value integer(std::int64_t number);
    static Value unsigned_integer(std::uint64_t number);

    bool is_null() const { return holds<std::nullptr_t>(); }
    bool is_bool() const { return holds<bool>(); }
    bool is_signed() const { return holds<std::int64_t>(); }  // a negative integer
    bool is_unsigned() const { return holds<std::uint64_t>(); }
    bool is_float() const { return holds<Float>(); }
    bool is_string() const { return holds<std::string>(); }
    bool is_array() const { return holds<Array>(); }
    bool is_object() const { return holds<Object>(); }

    // Each accessor only for a value of its kind.
    bool as_bool() const { return std::get<bool>(storage_); }
    std::int64_t as_signed() const { return std::get<std::int64_t>(storage_); }
    std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(storage_); }
    const Float& as_float() const { return std::get<Float>(storage_); }
    const std::string& as_string() const { return std::get<std::string>(storage_); }
    const Array& as_array() const { return std::get<Array>(storage_); }
    Array& as_array() { return std::get<Array>(storage_); }
    const Object& as_object() const { return std::get<Object>(storage_); }
    Object& as_object() { return std::get<Object>(storage_); }

    // Any number as a double (integers converted).
    double as_number() const;

    Position position;

private:
    using Storage = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, Float, std::string,
                                 Array, Object>;
    template <class T>
    bool holds() const { return std::holds_alternative<T>(storage_); }

    Storage storage_{nullptr};
};

struct Member {
    std::string key;
    Value value;
    Position key_position;  // of the key's closing quote
};

// The value of an object's member (of a repeated key the last, as readers
// of a map take it); null when value is no object or has no such member.
const Value* find_member(const Value& value, std::string_view key);

// Parses one JSON text (strict: no comments, nothing after the value).
// Syntax errors read "<what> at line L column C"; text after the value is
// "trailing characters at line L column C".
utils::Result<Value> parse(std::string_view text);

// A value parsed elsewhere (a command argument), without positions.
utils::Result<Value> from_nlohmann(const nlohmann::json& value);
utils::Result<Value> from_nlohmann(const nlohmann::ordered_json& value);

// Deepest nesting of arrays and objects accepted by the readers.
inline constexpr int kMaxDepth = 128;

}  // namespace json
