#pragma once
// Text helpers over UTF-8 strings.

#include <string>
#include <string_view>

namespace utils {

// Unicode lower case of a UTF-8 text (per-character mapping, plus the
// two-character lower case of U+0130). Bytes that are not valid UTF-8 are
// kept as they are.
std::string to_lower(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates
// or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Upper case of the ASCII letters only; every other byte is kept.
std::string to_upper_ascii(std::string_view text);

// The first character upper-cased (one-character Unicode mapping), the rest
// as to_lower gives it: "whisper" -> "Whisper".
std::string capitalize(std::string_view word);

}  // namespace utils
