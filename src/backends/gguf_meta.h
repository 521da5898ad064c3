// Reader of a GGUF file's head: the fixed header and the metadata pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace backends::gguf_meta {

struct GgufValue;

// Values of one element type; never arrays.
struct GgufArray {
    uint32_t element_type = 0;
    std::vector<GgufValue> values;
};

// One metadata value; the alternative's index is the GGUF type code.
struct GgufValue {
    using Variant = std::variant<uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, float, bool, std::string,
                                 GgufArray, uint64_t, int64_t, double>;
    Variant value;

    const std::string* as_string() const { return std::get_if<std::string>(&value); }
    // Present only when this is an array whose every element is a string.
    std::optional<std::vector<std::string>> as_string_array() const;
};

struct GgufMetadata {
    std::map<std::string, GgufValue> values;

    const GgufValue* find(const std::string& key) const;
    // Flags as themselves; 8- and 32-bit integers as non-zero; other types absent.
    std::optional<bool> get_bool(const std::string& key) const;
    std::optional<std::vector<std::string>> get_string_array(const std::string& key) const;
};

struct NotGguf {};
struct UnsupportedVersion {
    uint32_t version;
};
struct Truncated {
    uint64_t needed;  // one past the last byte the reader needed
};
struct Malformed {
    const char* message;  // one of the fixed texts
};
using GgufError = std::variant<NotGguf, UnsupportedVersion, Truncated, Malformed>;

std::string display(const GgufError& error);

// A position within the head bytes.
struct Cursor {
    std::span<const uint8_t> bytes;
    size_t position = 0;
};

// One value of GGUF type `type` at the cursor; the cursor moves past it.
std::variant<GgufValue, GgufError> read_value(Cursor& cursor, uint32_t type);

// The metadata keys the probe keeps.
extern const char* const WANTED_KEYS[7];

// Parses a head from `bytes`, keeping only WANTED_KEYS and stopping once all
// are found.
std::variant<GgufMetadata, GgufError> parse_head(std::span<const uint8_t> bytes);

// Reads the head of the file at `path`: 64 KiB first, read again from the
// start with a larger buffer (up to 16 MiB) while the metadata runs past it.
std::variant<GgufMetadata, GgufError> read_head(const std::filesystem::path& path);

}  // namespace backends::gguf_meta
