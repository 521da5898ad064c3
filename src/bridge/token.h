#pragma once
// The loopback bridge's secret: every request but the pages' own files
// carries it as "Authorization: Bearer <token>".

#include <string>
#include <string_view>

#include "utils/result.h"

namespace bridge {

// 64 lowercase hexadecimal digits: 256 bits from the kernel's random source
// (getrandom). Fails with the system's error text when none can be read.
utils::Result<std::string> make_token();

// Whether given equals token, in time that depends only on the lengths.
bool same_token(std::string_view given, std::string_view token);

}  // namespace bridge
