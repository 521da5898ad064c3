#pragma once
// Text helpers over UTF-8 strings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace utils {

// Unicode lower case of a UTF-8 text (per-character mapping, plus the
// two-character lower case of U+0130). Bytes that are not valid UTF-8 are
// kept as they are.
std::string to_lower(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates
// or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The text with every byte that does not begin a well-formed sequence
// replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Upper case of the ASCII letters only; every other byte is kept.
std::string to_upper_ascii(std::string_view text);

// Lower case of the ASCII letters only; every other byte is kept.
std::string to_lower_ascii(std::string_view text);

// Equal but for the letter case of ASCII letters (header names, labels).
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// The first character upper-cased (one-character Unicode mapping), the rest
// as to_lower gives it: "whisper" -> "Whisper".
std::string capitalize(std::string_view word);

// Number of characters (code points; every byte that does not continue a
// UTF-8 sequence starts one).
std::size_t char_count(std::string_view text);

// The first n characters of the text (all of it when shorter).
std::string_view first_chars(std::string_view text, std::size_t n);

// The text without leading and trailing Unicode white space (U+0009–U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
std::string_view trim_whitespace(std::string_view text);

// The parts with separator between each two.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// The text as a debug listing shows it: between double quotes, with quotes,
// backslashes and control characters escaped ("a\"b\n").
std::string debug_quoted(std::string_view text);

// An optional single "+" followed by one or more ASCII digits, as an
// unsigned 64-bit value; none for anything else or a value above 2^64 - 1.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

}  // namespace utils
