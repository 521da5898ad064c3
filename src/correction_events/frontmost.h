#pragma once
// The application in front and the application id of a process, through
// the desktop layer the program hands in at start-up.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/desktop_input.h"

namespace commands::tiloma {

// The desktop the lookups ask; null (also before the first call): they
// find nothing. It must outlive every lookup.
void use_desktop(platform::DesktopInput* desktop);

// The process of the focused window; none when nothing has the focus, the
// window names no process, or the process is this one.
std::optional<std::int32_t> frontmost_pid();

// The application id of the frontmost process (bundle_for_pid of
// frontmost_pid); none when either is unknown.
std::optional<std::string> frontmost_bundle();

}  // namespace commands::tiloma

namespace commands::tiloma_events {

// The application id of a process: its window's class, else its
// executable's base name, as valid UTF-8 (bad bytes become U+FFFD); none
// when unknown or empty.
std::optional<std::string> bundle_for_pid(std::int32_t pid);

}  // namespace commands::tiloma_events
