/*
 * Keeps two in-memory copies, each behind its own mutex: the session, which mirrors a file, and
 * the account, which lives in memory alone. Session functions lock SESSION, let ensure_read fill
 * the cache from disk when they depend on it, and change the file before the cache.
 * fill_session_email_from_me joins the two and fixes the lock order: code holding SESSION must not
 * go on to take ME.
 */
#include "cloud/session.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "cloud_settings/settings.h"
#include "utils/file.h"
#include "utils/text.h"

namespace commands::tiloma_cloud {

namespace {

struct SessionCache {
    std::mutex mutex;
    // Tells "not read yet" from "read, and there is none"; without it a signed-out user's file
    // would be read again on every load.
    bool read = false;
    std::optional<Session> session;
};
SessionCache SESSION;

struct AccountCache {
    std::mutex mutex;
    std::optional<json::Value> account;
};
AccountCache ME;

std::optional<Session> read_session_file() {
    auto path = tiloma_settings::data_file(kSessionFile);
    if (!path) return std::nullopt;
    auto text = utils::read_file(*path);
    if (!text || !utils::is_valid_utf8(*text)) return std::nullopt;
    auto session = json::from_text<Session>(*text);
    if (!session || session->token.empty()) return std::nullopt;
    return std::move(*session);
}

// SESSION's lock held.
void ensure_read() {
    if (SESSION.read) return;
    SESSION.session = read_session_file();
    SESSION.read = true;
}

void remove_ignoring_errors(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

std::optional<Session> load_session() {
    const std::lock_guard lock(SESSION.mutex);
    ensure_read();
    return SESSION.session;
}

utils::Result<void> store_session(const std::optional<Session>& session) {
    auto path = tiloma_settings::data_file(kSessionFile);
    if (!path) return std::move(path).take_error();
    // The file changes under the lock, so that drop_session_holding's check
    // and delete see the file and the cache agree.
    const std::lock_guard lock(SESSION.mutex);
    if (!session) {
        remove_ignoring_errors(*path);
    } else if (auto written = tiloma_settings::write_private(*path, json::to_compact(*session)); !written) {
        return written;
    }
    SESSION.session = session;
    // When this runs before the first load, the flag stops ensure_read from reading the file again
    // over the value just stored.
    SESSION.read = true;
    return {};
}

bool drop_session_holding(std::string_view rejected_token) {
    auto path = tiloma_settings::data_file(kSessionFile);
    const std::lock_guard lock(SESSION.mutex);
    // On a first call the stored token is still on disk only; unread, a newer session would look
    // absent and its file would be deleted.
    ensure_read();
    if (SESSION.session && SESSION.session->token != rejected_token) return false;
    // As store_session with none: without a data folder nothing changes.
    if (!path) return true;
    remove_ignoring_errors(*path);
    SESSION.session.reset();
    return true;
}

std::optional<json::Value> me() {
    const std::lock_guard lock(ME.mutex);
    return ME.account;
}

void set_me(std::optional<json::Value> account) {
    const std::lock_guard lock(ME.mutex);
    ME.account = std::move(account);
}

// load_session and store_session lock SESSION themselves, so they can be called with ME held.
// Calling me() or set_me() here would lock ME twice.
void fill_session_email_from_me() {
    const std::lock_guard lock(ME.mutex);
    const json::Value* user = ME.account ? json::find_member(*ME.account, "user") : nullptr;
    const json::Value* email = user != nullptr ? json::find_member(*user, "email") : nullptr;
    if (email == nullptr || !email->is_string()) return;
    std::optional<Session> session = load_session();
    if (!session || !session->email.empty()) return;
    session->email = email->as_string();
    (void)store_session(session);
}

namespace detail {

void reset() {
    {
        // The block releases SESSION before set_me takes ME, so the two are not nested in the
        // reverse order.
        const std::lock_guard lock(SESSION.mutex);
        SESSION.read = false;
        SESSION.session.reset();
    }
    set_me(std::nullopt);
}

}  // namespace detail

}  // namespace commands::tiloma_cloud
