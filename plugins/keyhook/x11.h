#pragma once
// The tap on X11: a thread with its own X connection that records the core
// key events of every client (XRecord; XTest keys and auto-repeats
// included) without grabbing anything. The keyboard's XKB key names give
// each keycode its macOS code.

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace keyhook::x11 {

// Spawns and detaches the tap thread; it reports "keyhook:listen-started"
// once recording, or "keyhook:listen-failed" when no X display or no
// RECORD extension can be had (after one retry), and clears the listening
// flag when it ends.
void start_hook_thread();

// Wakes the tap thread's loop so that it ends; does nothing when no thread
// has reached its loop yet (that thread ends on its own once it sees the
// stop flag).
void stop_hook_thread();

// keycode → macOS code for a keyboard's key names and aliases (alias,
// real name); keycodes with no known name get kNoMacCode.
using KeyNames = std::vector<std::pair<unsigned, std::string_view>>;
using KeyAliases = std::vector<std::pair<std::string_view, std::string_view>>;
std::array<std::uint32_t, 256> keycode_table(const KeyNames& names, const KeyAliases& aliases);

}  // namespace keyhook::x11
