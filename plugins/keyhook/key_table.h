#pragma once
// The keys the tap reports: each X key, found by its XKB key name (so any
// keycode set and layout gives the same answer), has the macOS virtual key
// code of the key at that place on an ANSI keyboard; the pages name keys by
// those codes. Plain data, so other tables can be checked against it.

#include <cstdint>
#include <span>
#include <string_view>

namespace keyhook {

struct XkbKey {
    std::string_view xkb_name;  // e.g. "AC01", "LFSH", "FK01"
    std::uint32_t mac_code;
};

// Every XKB key name that has a macOS code. Two names share a code only
// where both stand for one key (RALT and LVL3: right Alt and AltGr).
std::span<const XkbKey> xkb_key_table();

// The code of a key with no macOS counterpart (Print, Pause, media keys…):
// no page table names it.
inline constexpr std::uint32_t kNoMacCode = 0xFFFF;

// The macOS code of an XKB key name (after alias resolution); kNoMacCode
// for a name the table does not hold.
std::uint32_t mac_code_for_xkb_name(std::string_view xkb_name);

// The name reported for a macOS code: "LeftCmd" … "RightCtrl", "Fn",
// "F1" … "F12", and "Other" for every other code.
std::string_view key_name(std::uint32_t mac_code);

// The left/right modifier bit the side-mask rule tests for a code; 0 for a
// code that is no side-specific modifier (Caps Lock and Fn among them).
std::uint32_t side_mask(std::uint32_t mac_code);

inline constexpr std::uint32_t kCapsLockCode = 57;

}  // namespace keyhook
