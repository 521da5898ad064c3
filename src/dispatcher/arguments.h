#pragma once
// Reading a command's arguments out of its payload, one key at a time.
//
// The JSON text is parsed once and every object's members are sorted by key
// (byte order, repeats kept in their order), as the pages' argument objects
// arrive: maps read from them come in key order, and a record given a key
// twice refuses it. Values carry no text positions.

#include <optional>
#include <string>
#include <string_view>

#include "dispatcher/call.h"
#include "json/codec.h"
#include "utils/result.h"

namespace dispatcher {

// "invalid args `{key}` for command `{command}`: {reason}".
utils::Error invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// Every object's members sorted by key, repeats kept; positions cleared.
json::Value sort_members(json::Value value);

class Arguments {
public:
    explicit Arguments(const Payload& payload);

    // The value under key: null when absent (also when the payload is no
    // object). Fails with the reason for the invalid-args text: the bytes
    // payload, a payload that is not JSON, or a key given twice.
    utils::Result<const json::Value*> find(std::string_view command, std::string_view key) const;

private:
    bool bytes_ = false;
    std::optional<utils::Result<json::Value>> parsed_;
};

template <class T>
inline constexpr bool is_optional_argument = json::is_optional_v<T>;

// Reads one argument: a std::optional is absent when the key is missing or
// null; any other type requires the key. Errors are the invalid-args text.
template <json::Readable T>
utils::Result<T> read_argument(const Arguments& arguments, std::string_view command, std::string_view key) {
    auto found = arguments.find(command, key);
    if (!found) return invalid_args(key, command, found.error());
    const json::Value* value = *found;
    if constexpr (is_optional_argument<T>) {
        if (value == nullptr || value->is_null()) return T{};
    } else if (value == nullptr) {
        return invalid_args(key, command, "command " + std::string(command) + " missing required key " + std::string(key));
    }
    auto read = json::Codec<T>::read(*value);
    if (!read) return invalid_args(key, command, read.error());
    return read;
}

}  // namespace dispatcher
