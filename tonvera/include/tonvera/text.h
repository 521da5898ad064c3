// UTF-8 decoding with invalid sequences replaced by U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace tonvera::text {

// Each maximal invalid subsequence becomes one U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);

// A C text owned by the engine; null gives "".
std::string from_c_lossy(const char* text);

}  // namespace tonvera::text
