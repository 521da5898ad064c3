#include "correction_events/events.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include "app_context/app_config.h"
#include "cloud_settings/settings.h"
#include "correction_events/frontmost.h"
#include "correction_events/log_file.h"
#include "json/write.h"
#include "logging/logging.h"
#include "utils/clock.h"
#include "utils/text.h"

namespace commands::tiloma_events {

namespace {

constexpr std::string_view kTarget = "commands::tiloma_events";

std::mutex seams_mutex;
detail::Seams SEAMS;

std::mutex session_mutex;
std::optional<Session> SESSION;

std::mutex select_mutex;
std::optional<Clock::time_point> SELECT_AT;

std::mutex synth_mutex;
std::optional<Clock::time_point> SYNTH_UNTIL;

detail::Seams seams() {
    const std::lock_guard lock(seams_mutex);
    return SEAMS;
}

std::string fresh_id() {
    auto given = seams().new_id;
    return given ? given() : commands::tiloma_settings::new_id();
}

// The member of that key, last one winning; null when absent.
json::Value* member(json::Object& object, std::string_view key) {
    for (auto it = object.rbegin(); it != object.rend(); ++it) {
        if (it->key == key) return &it->value;
    }
    return nullptr;
}

void put(json::Object& object, std::string_view key, json::Value value) {
    if (json::Value* found = member(object, key)) {
        *found = std::move(value);
    } else {
        object.push_back({std::string(key), std::move(value), {}});
    }
}

}  // namespace

bool is_kind(std::string_view kind) { return std::find(kKinds.begin(), kKinds.end(), kind) != kKinds.end(); }

std::uint64_t wall_ms() {
    auto given = seams().wall_ms;
    return given ? given() : utils::epoch_ms();
}

Clock::time_point monotonic_now() {
    auto given = seams().now;
    return given ? given() : Clock::now();
}

void emit(std::string_view kind, const json::Value& fields) {
    const auto log = logging::logger(kTarget);
    if (!is_kind(kind)) {
        log->warn("[tiloma] unknown event kind {}", kind);
        return;
    }
    json::Object line;
    line.push_back({"id", json::Value(fresh_id()), {}});
    line.push_back({"ts", json::Value::unsigned_integer(wall_ms()), {}});
    line.push_back({"kind", json::Value(kind), {}});
    {
        const std::lock_guard lock(session_mutex);
        line.push_back({"sessionId", json::Value(SESSION ? SESSION->id : std::string()), {}});
        line.push_back({"sceneId", json::Value(SESSION ? SESSION->scene_id : std::string()), {}});
        if (SESSION && SESSION->app_bundle) line.push_back({"appBundle", json::Value(*SESSION->app_bundle), {}});
    }
    line.push_back({"appVersion", json::Value(app_context::version()), {}});
    line.push_back({"os", json::Value(kOs), {}});
    if (!commands::tiloma_settings::get().telemetry_enabled) line.push_back({"noUpload", json::Value(true), {}});
    if (fields.is_object()) {
        for (const auto& field : fields.as_object()) {
            if (!field.value.is_null()) put(line, field.key, field.value);
        }
    }
    const std::string text = json::write_compact(json::sort_keys(json::Value(std::move(line))));

    auto path = commands::tiloma_settings::data_file(kEventsFile);
    auto written = path ? append_line(*path, text) : utils::Result<void>(std::move(path).take_error());
    if (!written) log->warn("[tiloma] event write failed: {}", written.error());
}

std::string begin_session(std::string scene_id, std::optional<std::int32_t> pid) {
    Session session;
    session.id = fresh_id();
    session.scene_id = std::move(scene_id);
    session.app_bundle = pid ? bundle_for_pid(*pid) : std::nullopt;
    session.pid = pid;
    session.last_activity = monotonic_now();
    std::string id = session.id;
    const std::lock_guard lock(session_mutex);
    SESSION = std::move(session);
    return id;
}

void touch_session() {
    const auto now = monotonic_now();
    const std::lock_guard lock(session_mutex);
    if (SESSION) SESSION->last_activity = now;
}

std::optional<Session> current_session() {
    const std::lock_guard lock(session_mutex);
    return SESSION;
}

bool claim_keyboard_fallback(const std::function<std::optional<std::int32_t>()>& frontmost) {
    const auto now = monotonic_now();
    const std::lock_guard lock(session_mutex);
    if (!SESSION || SESSION->fallback_logged || now - SESSION->last_activity > kFallbackWindow) return false;
    if (SESSION->pid) {
        const auto front = frontmost ? frontmost() : std::nullopt;
        if (front != SESSION->pid) return false;
    }
    SESSION->fallback_logged = true;
    return true;
}

void mark_synthetic(std::uint64_t ms) {
    const auto until = monotonic_now() + std::chrono::milliseconds(ms);
    const std::lock_guard lock(synth_mutex);
    SYNTH_UNTIL = until;
}

bool is_synthetic_now() {
    const auto now = monotonic_now();
    const std::lock_guard lock(synth_mutex);
    return SYNTH_UNTIL && now < *SYNTH_UNTIL;
}

void mark_select() {
    const auto now = monotonic_now();
    {
        const std::lock_guard lock(select_mutex);
        SELECT_AT = now;
    }
    touch_session();
}

std::optional<std::uint64_t> take_fix_ms() {
    const auto now = monotonic_now();
    const std::lock_guard lock(select_mutex);
    if (!SELECT_AT) return std::nullopt;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *SELECT_AT).count();
    SELECT_AT.reset();
    return static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0));
}

bool has_open_select() {
    const std::lock_guard lock(select_mutex);
    return SELECT_AT.has_value();
}

namespace {

// Keeps the event lines of a log handed over line by line; a line that is
// not UTF-8 makes the whole log count as unreadable ('\n' never occurs
// inside a UTF-8 sequence, so checking line by line checks the whole).
class EventLineReader {
public:
    void take(std::string_view line) {
        if (!valid_) return;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!utils::is_valid_utf8(line)) {
            valid_ = false;
            kept_.clear();
            return;
        }
        auto parsed = json::parse(line);
        if (!parsed || !parsed->is_object()) return;
        const auto& members = parsed->as_object();
        const bool has_kind =
            std::any_of(members.begin(), members.end(), [](const json::Member& m) { return m.key == "kind"; });
        if (has_kind) kept_.push_back(std::move(*parsed));
    }
    // Takes the lines of text up to its last '\n' and gives how many bytes
    // that was.
    std::size_t take_lines(std::string_view text) {
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
            take(text.substr(start, end - start));
        }
        return start;
    }
    std::vector<json::Value> result() && { return valid_ ? std::move(kept_) : std::vector<json::Value>{}; }
    bool valid() const { return valid_; }

private:
    bool valid_ = true;
    std::vector<json::Value> kept_;
};

constexpr std::size_t kReadPiece = std::size_t{1} << 20;

}  // namespace

std::vector<json::Value> event_lines(std::string_view text) {
    EventLineReader reader;
    const std::size_t taken = reader.take_lines(text);
    if (taken < text.size()) reader.take(text.substr(taken));
    return std::move(reader).result();
}

// Read in pieces rather than whole: a long log is never held twice.
std::vector<json::Value> read_event_lines() {
    auto path = commands::tiloma_settings::data_file(kEventsFile);
    if (!path) return {};
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    EventLineReader reader;
    std::string pending;
    std::string piece(kReadPiece, '\0');
    for (;;) {
        const ssize_t n = ::read(fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return {};
        }
        if (n == 0) break;
        pending.append(piece.data(), static_cast<std::size_t>(n));
        pending.erase(0, reader.take_lines(pending));
        if (!reader.valid()) break;
    }
    ::close(fd);
    if (!pending.empty()) reader.take(pending);
    return std::move(reader).result();
}

namespace detail {

void set_seams(Seams given) {
    const std::lock_guard lock(seams_mutex);
    SEAMS = std::move(given);
}

void reset() {
    set_seams({});
    {
        const std::lock_guard lock(session_mutex);
        SESSION.reset();
    }
    {
        const std::lock_guard lock(select_mutex);
        SELECT_AT.reset();
    }
    const std::lock_guard lock(synth_mutex);
    SYNTH_UNTIL.reset();
}

}  // namespace detail

}  // namespace commands::tiloma_events
