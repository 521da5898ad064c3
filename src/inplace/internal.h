#pragma once
// What the module's sources share among themselves.

#include <string>
#include <string_view>

namespace commands::tiloma_inplace::detail {

// The module's log target.
inline constexpr std::string_view kTarget = "commands::tiloma_inplace";

// Under LAST's lock: the first occurrence of original becomes value, and
// the 1200 s start again; nothing without a dictation.
void edit_last(const std::string& original, const std::string& value);

// No pick window frame, payload or sequence.
void reset_pick();

}  // namespace commands::tiloma_inplace::detail
