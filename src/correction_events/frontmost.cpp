#include "correction_events/frontmost.h"

#include <unistd.h>

#include <atomic>

#include "utils/text.h"

namespace commands::tiloma {

namespace {
std::atomic<platform::DesktopInput*> DESKTOP{nullptr};
}  // namespace

void use_desktop(platform::DesktopInput* desktop) { DESKTOP.store(desktop); }

std::optional<std::int32_t> frontmost_pid() {
    platform::DesktopInput* desktop = DESKTOP.load();
    if (desktop == nullptr) return std::nullopt;
    const auto pid = desktop->active_window_pid();
    if (!pid || *pid == static_cast<std::int32_t>(::getpid())) return std::nullopt;
    return pid;
}

std::optional<std::string> frontmost_bundle() {
    const auto pid = frontmost_pid();
    return pid ? commands::tiloma_events::bundle_for_pid(*pid) : std::nullopt;
}

}  // namespace commands::tiloma

namespace commands::tiloma_events {

std::optional<std::string> bundle_for_pid(std::int32_t pid) {
    platform::DesktopInput* desktop = commands::tiloma::DESKTOP.load();
    if (desktop == nullptr) return std::nullopt;
    auto id = desktop->application_id(pid);
    if (!id || id->empty()) return std::nullopt;
    return utils::to_valid_utf8(*id);
}

}  // namespace commands::tiloma_events
