// UTF-8 decoding with invalid sequences replaced by U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace tonvera::text {

// Each maximal invalid subsequence becomes one U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);

// Length of the valid UTF-8 sequence that starts at byte `i`; 0 when the
// bytes there are not valid UTF-8.
size_t valid_sequence_length(std::string_view bytes, size_t i);

// A C text owned by the engine; null gives "".
std::string from_c_lossy(const char* text);

}  // namespace tonvera::text
