#pragma once
// Reading and writing back-end records as JSON.
//
// A record declares its fields once, in written order, and gets both a
// reader and a writer:
//
//   template <> struct json::Record<config::ModelRef> {
//       static constexpr std::string_view expecting = "struct ModelRef";
//       static constexpr auto fields = std::tuple{
//           json::field("modelId", &config::ModelRef::model_id),
//           json::field("quantization", &config::ModelRef::quantization).or_default().omit_if_none(),
//       };
//   };
//
// Reading an object: members in order; keys matched exactly; unknown keys
// skipped with their value; a repeated key fails with "duplicate field `k`";
// a missing field fails with "missing field `k`" unless it has a default
// (or_default, or_else) or is a std::optional (absent). Null reads as absent
// only for std::optional members. Reading an array: the values in field
// order; the fields after the last one without a default may be left off (a
// std::optional without or_default has no default here); a longer array is
// refused.
// Errors carry " at line L column C" when the value was read from text.
//
// Writing: the fields in declared order; a std::optional that is absent is
// written as null unless omit_if_none; omit_if_empty leaves out an empty
// text, list or map.

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/value.h"
#include "json/write.h"
#include "utils/result.h"

namespace json {

// ---- Error texts -------------------------------------------------------

// How an error names the value it found: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& found);

// message, followed by " at line L column C" when the position is known.
utils::Error error_at(Position at, std::string message);

utils::Error invalid_type(const Value& found, std::string_view expected);
utils::Error invalid_value(const Value& found, std::string_view expected);
utils::Error invalid_length(const Value& array, std::size_t length, std::string_view expected);
utils::Error missing_field(const Value& object, std::string_view key);
utils::Error duplicate_field(const Member& member);
utils::Error unknown_variant(const Value& at, std::string_view name, std::span<const std::string_view> variants);

// An array with more elements than a positional reader takes: from text
// "trailing characters" at the first extra element, otherwise
// "invalid length N, expected fewer elements in array".
utils::Error too_many_elements(const Value& array, std::size_t taken);

// Index of a unit variant given as its name, or (accept_map) as an object
// whose single key is the name and whose value is null.
utils::Result<std::size_t> read_variant(const Value& value, std::span<const std::string_view> variants,
                                        std::string_view expecting, bool accept_map);

// ---- Codecs ------------------------------------------------------------

// Codec<T>: static utils::Result<T> read(const Value&); static Value write(const T&).
template <class T>
struct Codec;

template <class T>
concept Readable = requires(const Value& value) {
    { Codec<T>::read(value) } -> std::same_as<utils::Result<T>>;
};

template <>
struct Codec<Value> {
    static utils::Result<Value> read(const Value& value) { return value; }
    static Value write(const Value& value) { return value; }
};

template <>
struct Codec<std::string> {
    static utils::Result<std::string> read(const Value& value) {
        if (!value.is_string()) return invalid_type(value, "a string");
        return value.as_string();
    }
    static Value write(const std::string& text) { return Value(text); }
};

template <>
struct Codec<bool> {
    static utils::Result<bool> read(const Value& value) {
        if (!value.is_bool()) return invalid_type(value, "a boolean");
        return value.as_bool();
    }
    static Value write(bool flag) { return Value(flag); }
};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

template <Integer T>
struct Codec<T> {
    static std::string expecting() {
        return (std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
    }
    static utils::Result<T> read(const Value& value) {
        if (value.is_unsigned()) {
            const std::uint64_t number = value.as_unsigned();
            if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                return invalid_value(value, expecting());
            }
            return static_cast<T>(number);
        }
        if (value.is_signed()) {
            const std::int64_t number = value.as_signed();
            if constexpr (std::is_unsigned_v<T>) {
                return invalid_value(value, expecting());
            } else {
                if (number < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
                    return invalid_value(value, expecting());
                }
                return static_cast<T>(number);
            }
        }
        return invalid_type(value, expecting());
    }
    static Value write(T number) {
        if constexpr (std::is_signed_v<T>) {
            return Value::integer(number);
        } else {
            return Value::unsigned_integer(number);
        }
    }
};

// Any JSON number, narrowed to 32 bits.
template <>
struct Codec<float> {
    static utils::Result<float> read(const Value& value) {
        if (!value.is_float() && !value.is_signed() && !value.is_unsigned()) return invalid_type(value, "f32");
        const double number = value.as_number();
        // Beyond the 32-bit range the narrowing is undefined; it gives an infinity.
        if (number > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
        if (number < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
        return static_cast<float>(number);
    }
    static Value write(float number) { return Value(Float{number, true}); }
};

template <>
struct Codec<double> {
    static utils::Result<double> read(const Value& value) {
        if (!value.is_float() && !value.is_signed() && !value.is_unsigned()) return invalid_type(value, "f64");
        return value.as_number();
    }
    static Value write(double number) { return Value(Float{number, false}); }
};

template <class T>
struct Codec<std::optional<T>> {
    static utils::Result<std::optional<T>> read(const Value& value) {
        if (value.is_null()) return std::optional<T>();
        auto inner = Codec<T>::read(value);
        if (!inner) return std::move(inner).take_error();
        return std::optional<T>(std::move(*inner));
    }
    static Value write(const std::optional<T>& value) {
        if (!value) return Value(nullptr);
        return Codec<T>::write(*value);
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static utils::Result<std::vector<T>> read(const Value& value) {
        if (!value.is_array()) return invalid_type(value, "a sequence");
        std::vector<T> out;
        out.reserve(value.as_array().size());
        for (const Value& element : value.as_array()) {
            auto read = Codec<T>::read(element);
            if (!read) return std::move(read).take_error();
            out.push_back(std::move(*read));
        }
        return out;
    }
    static Value write(const std::vector<T>& elements) {
        Array out;
        out.reserve(elements.size());
        for (const T& element : elements) out.push_back(Codec<T>::write(element));
        return Value(std::move(out));
    }
};

// A map keyed by text; a repeated key keeps its last value.
template <class T>
struct Codec<std::map<std::string, T>> {
    static utils::Result<std::map<std::string, T>> read(const Value& value) {
        if (!value.is_object()) return invalid_type(value, "a map");
        std::map<std::string, T> out;
        for (const Member& member : value.as_object()) {
            auto read = Codec<T>::read(member.value);
            if (!read) return std::move(read).take_error();
            out.insert_or_assign(member.key, std::move(*read));
        }
        return out;
    }
    static Value write(const std::map<std::string, T>& entries) {
        Object out;
        for (const auto& [key, entry] : entries) out.push_back(Member{key, Codec<T>::write(entry), {}});
        return Value(std::move(out));
    }
};

// ---- Unit enumerations ---------------------------------------------------

// Specialise for an enumeration written as the name of its value:
//   template <> struct json::Variants<backends::BackendType> {
//       static constexpr std::string_view expecting = "enum BackendType";
//       static constexpr std::array<std::string_view, 1> names = {"Tonvera"};  // by enum value 0, 1, …
//   };
// It reads the name or {"Name": null}.
template <class E>
struct Variants;

template <class E>
concept HasVariants = std::is_enum_v<E> && requires {
    Variants<E>::expecting;
    Variants<E>::names;
};

template <HasVariants E>
struct Codec<E> {
    static utils::Result<E> read(const Value& value) {
        auto index = read_variant(value, Variants<E>::names, Variants<E>::expecting, true);
        if (!index) return std::move(index).take_error();
        return static_cast<E>(*index);
    }
    static Value write(E value) { return Value(Variants<E>::names[static_cast<std::size_t>(value)]); }
};

// ---- Records -------------------------------------------------------------

enum class Written { always, omit_if_none, omit_if_empty };

enum class Missing {
    required,   // object and array form: an error
    absent,     // std::optional only: none in an object; required in an array
    defaulted,  // both forms: the field's default
};

struct ValueInit {
    template <class M>
    M make() const { return M{}; }
};

template <class F>
struct MakeWith {
    F make_default;
    template <class M>
    M make() const { return make_default(); }
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class Owner, class M, class Default = ValueInit>
struct Field {
    std::string_view key;
    M Owner::*member;
    Missing missing;
    Written written = Written::always;
    Default fallback{};

    // Missing in either form: M{} (an empty text, list or reference; none).
    constexpr Field<Owner, M, ValueInit> or_default() const {
        return {key, member, Missing::defaulted, written, {}};
    }
    // Missing in either form: make_default().
    template <class F>
    constexpr Field<Owner, M, MakeWith<F>> or_else(F make_default) const {
        return {key, member, Missing::defaulted, written, {make_default}};
    }
    constexpr Field omit_if_none() const {
        static_assert(is_optional_v<M>, "omit_if_none is for optional members");
        Field out = *this;
        out.written = Written::omit_if_none;
        return out;
    }
    constexpr Field omit_if_empty() const {
        static_assert(requires(const M& m) { m.empty(); }, "omit_if_empty is for texts, lists and maps");
        Field out = *this;
        out.written = Written::omit_if_empty;
        return out;
    }
};

// A required field, or an absent one for a std::optional member; always written.
template <class Owner, class M>
constexpr Field<Owner, M> field(std::string_view key, M Owner::*member) {
    return {key, member, is_optional_v<M> ? Missing::absent : Missing::required};
}

// Specialise with `expecting` ("struct Scene") and `fields` (a std::tuple of
// json::field in written order); `positional = false` refuses the array form.
template <class T>
struct Record;

template <class T>
concept HasRecord = requires {
    Record<T>::expecting;
    Record<T>::fields;
};

namespace detail {

template <class R>
constexpr bool positional() {
    if constexpr (requires { R::positional; }) {
        return R::positional;
    } else {
        return true;
    }
}

template <class Tuple, class F, std::size_t... I>
bool visit_field(const Tuple& fields, std::size_t index, F&& visit, std::index_sequence<I...>) {
    bool handled = false;
    ((index == I ? (handled = true, visit(std::get<I>(fields))) : void()), ...);
    return handled;
}

template <class Tuple, std::size_t... I>
constexpr auto keys_of(const Tuple& fields, std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(fields).key...};
}

}  // namespace detail

template <HasRecord T>
struct Codec<T> {
    using R = Record<T>;
    static constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(R::fields)>>;
    using Indices = std::make_index_sequence<kCount>;

    static utils::Result<T> read(const Value& value) {
        if (value.is_object()) return read_object(value);
        if (detail::positional<R>() && value.is_array()) return read_array(value);
        return invalid_type(value, R::expecting);
    }

    static Value write(const T& record) {
        Object members;
        members.reserve(kCount);
        std::apply([&](const auto&... field) { (write_field(record, field, members), ...); }, R::fields);
        return Value(std::move(members));
    }

private:
    template <class F>
    static std::optional<utils::Error> read_into(T& record, const F& field, const Value& value) {
        using M = std::remove_cvref_t<decltype(record.*field.member)>;
        auto read = Codec<M>::read(value);
        if (!read) return std::move(read).take_error();
        record.*field.member = std::move(*read);
        return std::nullopt;
    }

    template <class F>
    static void set_default(T& record, const F& field) {
        using M = std::remove_cvref_t<decltype(record.*field.member)>;
        record.*field.member = field.fallback.template make<M>();
    }

    static utils::Result<T> read_object(const Value& value) {
        static constexpr auto keys = detail::keys_of(R::fields, Indices{});
        T record{};
        std::array<bool, kCount> seen{};
        for (const Member& member : value.as_object()) {
            std::size_t index = 0;
            while (index < kCount && keys[index] != member.key) ++index;
            if (index == kCount) continue;
            if (seen[index]) return duplicate_field(member);
            seen[index] = true;
            std::optional<utils::Error> error;
            detail::visit_field(R::fields, index,
                                [&](const auto& field) { error = read_into(record, field, member.value); },
                                Indices{});
            if (error) return *std::move(error);
        }
        std::optional<utils::Error> error;
        std::size_t index = 0;
        std::apply(
            [&](const auto&... field) {
                ((!error && !seen[index] ? fill_missing(record, field, value, error) : void(), ++index), ...);
            },
            R::fields);
        if (error) return *std::move(error);
        return record;
    }

    template <class F>
    static void fill_missing(T& record, const F& field, const Value& object, std::optional<utils::Error>& error) {
        if (field.missing == Missing::required) {
            error = missing_field(object, field.key);
        } else if (field.missing == Missing::defaulted) {
            set_default(record, field);
        } else {
            using M = std::remove_cvref_t<decltype(record.*field.member)>;
            record.*field.member = M{};
        }
    }

    static utils::Result<T> read_array(const Value& value) {
        const Array& elements = value.as_array();
        T record{};
        std::optional<utils::Error> error;
        std::size_t index = 0;
        const auto take = [&](const auto& field) {
            if (error) return;
            if (index < elements.size()) {
                error = read_into(record, field, elements[index]);
            } else if (field.missing == Missing::defaulted) {
                set_default(record, field);
            } else {
                error = invalid_length(value, index, length_expectation());
            }
            ++index;
        };
        std::apply([&](const auto&... field) { (take(field), ...); }, R::fields);
        if (error) return *std::move(error);
        if (elements.size() > kCount) return too_many_elements(value, kCount);
        return record;
    }

    static std::string length_expectation() {
        return std::string(R::expecting) + " with " + std::to_string(kCount) + " elements";
    }

    template <class F>
    static void write_field(const T& record, const F& field, Object& members) {
        const auto& member = record.*field.member;
        using M = std::remove_cvref_t<decltype(member)>;
        if constexpr (is_optional_v<M>) {
            if (field.written == Written::omit_if_none && !member) return;
        }
        if constexpr (requires { member.empty(); }) {
            if (field.written == Written::omit_if_empty && member.empty()) return;
        }
        members.push_back(Member{std::string(field.key), Codec<M>::write(member), {}});
    }
};

// ---- Entry points ----------------------------------------------------------

// From JSON text (config.json): errors carry the line and column.
template <Readable T>
utils::Result<T> from_text(std::string_view text) {
    auto value = parse(text);
    if (!value) return std::move(value).take_error();
    return Codec<T>::read(*value);
}

// From a value parsed elsewhere (a command argument).
template <Readable T>
utils::Result<T> from_value(const Value& value) {
    return Codec<T>::read(value);
}

template <Readable T>
utils::Result<T> from_value(const nlohmann::json& value) {
    auto converted = from_nlohmann(value);
    if (!converted) return std::move(converted).take_error();
    return Codec<T>::read(*converted);
}

template <Readable T>
utils::Result<T> from_value(const nlohmann::ordered_json& value) {
    auto converted = from_nlohmann(value);
    if (!converted) return std::move(converted).take_error();
    return Codec<T>::read(*converted);
}

template <class T>
Value to_value(const T& record) {
    return Codec<T>::write(record);
}

template <class T>
std::string to_pretty(const T& record) {
    return write_pretty(Codec<T>::write(record));
}

template <class T>
std::string to_compact(const T& record) {
    return write_compact(Codec<T>::write(record));
}

}  // namespace json
