#pragma once
// The privacy checks dictation needs, on Linux. "Trusted" means the
// session's paste route reaches every application: XTEST on an X11
// session; on Wayland the desktop's RemoteDesktop portal (approved, or its
// dialog still open) or wtype. Linux keeps no per-application grants, so
// nothing is ever reset; the request asks the portal again after a
// refusal. The executable's hash is still recorded so that a changed build
// is noticed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop_input.h"
#include "utils/result.h"

namespace permissions {

// The application's own identifier, as the logs name it.
inline constexpr std::string_view kAppIdentifier = "tiloma";
inline constexpr std::string_view kSignatureFileName = "app_signature.txt";

// The trust test; a null desktop is never trusted. There is no prompt to show.
bool ax_is_trusted(platform::DesktopInput* desktop, bool prompt);

// Logs that there is no grant to reset for the service.
void reset_tcc_service(std::string_view service, std::string_view identifier);

// Asks the desktop again where its portal refused (its dialog shows);
// the trust state read right after.
bool request_accessibility(platform::DesktopInput* desktop);

bool check_accessibility_permission(platform::DesktopInput* desktop);

void reset_input_monitoring_permission(platform::DesktopInput* desktop);

void clear_old_permissions();

// app_root()/app_signature.txt, its folder created when missing; none when
// there is no home or the folder cannot be made.
std::optional<std::filesystem::path> get_signature_file_path();

// "SHA256=" and the lower-case hex digest of the file's bytes.
utils::Result<std::string> executable_signature(const std::filesystem::path& executable);

// True when the stored signature differs from the executable's (byte for
// byte) or none was stored; the new one is then saved. False when it is
// unchanged or the executable cannot be read.
bool check_signature_changed(platform::DesktopInput* desktop, const std::filesystem::path& executable);

}  // namespace permissions
