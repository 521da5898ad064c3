/*
 * Reports whether the desktop grants key access and notices when the executable differs from the
 * one whose signature was last stored. The permission checks take their answer from ax_is_trusted,
 * and the resets end in reset_tcc_service, which only logs. The signature check hashes the
 * executable, compares the result with the stored text and, on a difference, goes through the
 * resets and stores the new one.
 */
#include "permissions/permissions.h"

#include <sodium.h>

#include <array>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "logging/logging.h"
#include "paths/paths.h"
#include "utils/file.h"

namespace permissions {

namespace {

constexpr std::string_view kTarget = "permissions";

}  // namespace

// Without a desktop the answer is false. The prompt flag only appears in the log;
// request_accessibility is what asks the desktop.
bool ax_is_trusted(platform::DesktopInput* desktop, bool prompt) {
    const bool trusted = desktop != nullptr && desktop->keys_trusted();
    logging::logger(kTarget)->info("[Permissions] ax_is_trusted(prompt={}) returned: {}", prompt, trusted);
    return trusted;
}

void reset_tcc_service(std::string_view service, std::string_view identifier) {
    logging::logger(kTarget)->info("[Permissions] Nothing to reset for {} {}: Linux keeps no privacy grants", service,
                                   identifier);
}

bool request_accessibility(platform::DesktopInput* desktop) {
    const auto log = logging::logger(kTarget);
    log->info("[Permissions] request_accessibility called; asking the desktop again where it refused");
    if (desktop != nullptr) desktop->request_keys();
    // Read again after the request, so the result reflects the state the request left behind.
    const bool trusted = ax_is_trusted(desktop, false);
    log->info("[Permissions] Final accessibility status: {}", trusted);
    return trusted;
}

// Only looks and never requests access. A refusal goes through the reset step before false is
// returned.
bool check_accessibility_permission(platform::DesktopInput* desktop) {
    const auto log = logging::logger(kTarget);
    const bool trusted = ax_is_trusted(desktop, false);
    log->info("[Permissions] check_accessibility_permission: ax_is_trusted(false) = {}, identifier = {}", trusted,
              kAppIdentifier);
    if (trusted) return true;
    log->info("[Permissions] Not trusted, clearing old entries");
    reset_tcc_service("Accessibility", kAppIdentifier);
    return false;
}

void reset_input_monitoring_permission(platform::DesktopInput* desktop) {
    if (!ax_is_trusted(desktop, false)) {
        logging::logger(kTarget)->warn("[Permissions] Accessibility not granted, cannot reset input monitoring");
        return;
    }
    reset_tcc_service("ListenEvent", kAppIdentifier);
}

void clear_old_permissions() {
    reset_tcc_service("ListenEvent", kAppIdentifier);
    reset_tcc_service("Accessibility", kAppIdentifier);
    logging::logger(kTarget)->info("[Signature] Cleared old permissions for: {}", kAppIdentifier);
}

// Creates the application folder on the way, so the path can be written to at once. The signature
// file itself may not exist yet.
std::optional<std::filesystem::path> get_signature_file_path() {
    auto root = paths::app_root();
    if (!root || !paths::ensure_dir(*root)) return std::nullopt;
    return *root / kSignatureFileName;
}

utils::Result<std::string> executable_signature(const std::filesystem::path& executable) {
    // sodium_init returns 1 when the library is already set up, so only a negative value is a
    // failure and repeated calls are fine.
    if (sodium_init() < 0) return utils::fail("libsodium could not start");
    std::ifstream in(executable, std::ios::binary);
    if (!in) return utils::fail(fmt::format("cannot open {}", executable.string()));
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<char> buffer(std::size_t{1} << 16);
    // Hashes in pieces of 64 KiB, so memory use does not grow with the file. The last, short read
    // puts the stream in a failed state but still delivers bytes, which is why gcount is used
    // before the loop tests the stream again: 70000 bytes come as 65536 and 4464.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = in.gcount();
        if (got > 0) crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                               static_cast<unsigned long long>(got));
    }
    // The loop ends alike at the end of the file and on a read error. Without this test an error
    // would yield a well-formed hash of only part of the file.
    if (in.bad()) return utils::fail(fmt::format("cannot read {}", executable.string()));
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&state, digest.data());
    // Two hex digits for each of the 32 bytes and one place for the closing zero that
    // sodium_bin2hex writes: 65.
    std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
    return "SHA256=" + std::string(hex.data());
}

bool check_signature_changed(platform::DesktopInput* desktop, const std::filesystem::path& executable) {
    const auto log = logging::logger(kTarget);
    log->info("[Signature] Checking signature for: \"{}\"", executable.string());
    auto current = executable_signature(executable);
    // With nothing to compare, the result is false and the stored signature is left as it is, so a
    // later call can still detect a change.
    if (!current) {
        log->warn("[Signature] Failed to get current signature, skip clearing: {}", current.error());
        return false;
    }
    const auto path = get_signature_file_path();
    std::optional<std::string> stored;
    if (path) {
        // Any failed read counts as no stored signature, and so leads to the changed branch below.
        if (auto read = utils::read_file(*path)) {
            log->info("[Signature] Stored signature from \"{}\": {}", path->string(), *read);
            stored = std::move(*read);
        } else {
            log->info("[Signature] No stored signature found at \"{}\"", path->string());
        }
    }
    if (stored) {
        log->info("[Signature] Comparing signatures:\n  Stored: {}\n  Current: {}", *stored, *current);
        // Compared byte for byte, prefix included; even an added newline in the stored file would
        // count as a change.
        if (*stored == *current) {
            log->info("[Signature] Signature unchanged: {}", *current);
            // An unchanged executable without access goes through the resets too, yet the result
            // stays false because it speaks only of the signature.
            if (!ax_is_trusted(desktop, false)) {
                log->info("[Signature] Accessibility not granted, attempting to clear stale entries");
                clear_old_permissions();
            }
            return false;
        }
    } else {
        log->info("[Signature] No stored signature, treating as changed");
    }
    log->info("[Signature] Signature changed: {} -> {}", stored.value_or("(none)"), *current);
    clear_old_permissions();
    // The path is tested first, as it may be empty. A failed save is only logged, and the change
    // is still reported.
    if (!path || !utils::replace_file_private(*path, *current)) log->error("[Signature] Failed to save signature");
    return true;
}

}  // namespace permissions
