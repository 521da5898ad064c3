/*
 * Sends newly logged events in steps, one window of the log per call. upload_telemetry starts at
 * the saved cursor, cuts the window at its last newline, has uploaded_events filter and trim the
 * lines, hands them to post_chunks and then saves the new offset. The cursor file is all that is
 * carried from one call to the next. It moves after the posts, so when a later chunk fails, the
 * chunks already accepted are sent again by the next call.
 */
#include "cloud_sync/telemetry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cloud/client.h"
#include "cloud/session.h"
#include "cloud_settings/settings.h"
#include "correction_events/events.h"
#include "json/write.h"
#include "logging/logging.h"
#include "utils/file.h"
#include "utils/text.h"

namespace commands::tiloma_cloud {
namespace {

// The members of an event line that are uploaded, in ascending byte order.
constexpr std::array<std::string_view, 13> kUploadedMembers = {
    "appBundle", "appVersion", "candidateRank", "candidatesShown", "fixMs", "id", "kind",
    "latencyMs", "os", "sceneId", "selectionChars", "sessionId", "ts",
};

// The event log, open for reading.
class LogFile {
public:
    explicit LogFile(int fd) : fd_(fd) {}
    ~LogFile() { ::close(fd_); }
    // A copy would close the same descriptor a second time, by when its number may belong to
    // another open file.
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Measures the open file, not whatever now stands at the path, so the length fits what read
    // sees. A failed fstat gives 0, which upload_telemetry takes as nothing to send, leaving the
    // cursor file as it is.
    std::uint64_t length() const {
        struct stat info{};
        return ::fstat(fd_, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    }

    // At most count bytes from offset; fewer at the end of the file.
    utils::Result<std::string> read(std::uint64_t offset, std::uint64_t count) const {
        std::string bytes(count, '\0');
        std::size_t filled = 0;
        while (filled < bytes.size()) {
            // pread may return less than asked, so the loop goes on from filled until the buffer
            // is full or the file ends.
            const ssize_t got = ::pread(fd_, bytes.data() + filled, bytes.size() - filled,
                                        static_cast<off_t>(offset + filled));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return utils::fail(std::strerror(errno));
            if (got == 0) break;
            filled += static_cast<std::size_t>(got);
        }
        bytes.resize(filled);
        return bytes;
    }

private:
    int fd_;
};

// The offset just past the first newline at or after from, reading in
// window steps; none when the file has none there yet.
utils::Result<std::optional<std::uint64_t>> past_next_newline(const LogFile& log, std::uint64_t from) {
    for (std::uint64_t at = from;;) {
        auto bytes = log.read(at, kTelemetryWindow);
        if (!bytes) return std::move(bytes).take_error();
        if (const std::size_t newline = bytes->find('\n'); newline != std::string::npos) {
            // With at = 4194304 and the newline at index 10 of the window, the result is 4194315.
            return std::optional<std::uint64_t>(at + newline + 1);
        }
        // A short read means the end of the file was reached without a newline.
        if (bytes->size() < kTelemetryWindow) return std::optional<std::uint64_t>();
        at += bytes->size();
    }
}

// The uploaded form of one line; none for a line that is skipped.
std::optional<json::Value> uploaded_event(std::string_view line) {
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json::Value* no_upload = json::find_member(*parsed, "noUpload");
    // Only a boolean true holds a line back; a missing, false or non-boolean member does not.
    if (no_upload != nullptr && no_upload->is_bool() && no_upload->as_bool()) return std::nullopt;
    const json::Value* kind = json::find_member(*parsed, "kind");
    if (kind == nullptr || !kind->is_string()) return std::nullopt;
    json::Object members;
    // The list decides what leaves: a member newly added to the log stays local until it is named
    // here. Nulls are dropped.
    for (const std::string_view key : kUploadedMembers) {
        const json::Value* value = json::find_member(*parsed, key);
        if (value != nullptr && !value->is_null()) members.push_back({std::string(key), *value, {}});
    }
    return json::Value(std::move(members));
}

std::vector<json::Value> uploaded_events(std::string_view lines) {
    std::vector<json::Value> events;
    // rest and line are views into this string, so it must outlive the loop.
    const std::string text = utils::to_valid_utf8(lines);
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto event = uploaded_event(line)) events.push_back(std::move(*event));
    }
    return events;
}

// Posts the events in chunks, one after another; the first failure ends it.
utils::Result<void> post_chunks(const Client& client, const std::vector<json::Value>& events) {
    const std::string url = commands::tiloma_settings::api_base() + std::string(kTelemetryPath);
    const std::vector<http::Header> headers{{std::string(kInstallHeader), commands::tiloma_settings::get().install_id}};
    std::optional<std::string> bearer;
    // Loaded once, so all chunks carry the same token; signed out, the upload goes on without one.
    if (auto session = load_session()) bearer = session->token;
    for (std::size_t start = 0; start < events.size(); start += kTelemetryChunk) {
        // 450 events go as 0 to 200, 200 to 400 and 400 to 450, the end excluded.
        const std::size_t end = std::min(events.size(), start + kTelemetryChunk);
        json::Array chunk(events.begin() + static_cast<std::ptrdiff_t>(start),
                          events.begin() + static_cast<std::ptrdiff_t>(end));
        auto response = client.send(
            {"POST", url, headers, json::Value(json::Object{{"events", json::Value(std::move(chunk)), {}}}), bearer});
        if (!response) return std::move(response).take_error();
        if (!response->success()) return utils::fail("telemetry upload failed: " + response->status_text());
    }
    return {};
}

}  // namespace

std::uint64_t read_cursor() {
    auto path = commands::tiloma_settings::data_file(kCursorFile);
    if (!path) return 0;
    auto text = utils::read_file(*path);
    if (!text) return 0;
    return utils::parse_unsigned_decimal(utils::trim_whitespace(*text)).value_or(0);
}

void write_cursor(std::uint64_t offset) {
    auto path = commands::tiloma_settings::data_file(kCursorFile);
    if (path) (void)utils::write_file(*path, std::to_string(offset));
}

utils::Result<std::uint64_t> upload_telemetry() {
    auto path = commands::tiloma_settings::data_file(commands::tiloma_events::kEventsFile);
    if (!path) return std::move(path).take_error();
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    // A log that can't be opened, such as one not yet created, counts as nothing to send rather
    // than as an error.
    if (fd < 0) return 0;
    const LogFile log(fd);

    std::uint64_t start = read_cursor();
    std::string window;
    std::size_t complete = 0;  // bytes of the window up to its last newline
    for (;;) {
        const std::uint64_t length = log.length();
        if (start > length) start = 0;  // the log was replaced or shortened
        if (start == length) return 0;
        auto bytes = log.read(start, kTelemetryWindow);
        if (!bytes) return std::move(bytes).take_error();
        window = std::move(*bytes);
        // With start 1000 and a 300-byte window whose last newline is at index 249, complete is
        // 250 and the next offset 1250; the 50 bytes of the unfinished line wait for a later call.
        if (const std::size_t newline = window.rfind('\n'); newline != std::string::npos) {
            complete = newline + 1;
            break;
        }
        if (window.size() < kTelemetryWindow) return 0;  // a line still being written
        // One line fills the window: pass over it once its newline is there,
        // else it would hold back every later line for good.
        auto past = past_next_newline(log, start + window.size());
        if (!past) return std::move(past).take_error();
        if (!*past) return 0;
        logging::logger(kLogTarget)->info("[tiloma] telemetry: skipped an oversize line of {} bytes",
                                          **past - 1 - start);
        start = **past;
        // Saved at once, so a failure further on doesn't bring the long line back.
        write_cursor(start);
    }
    const std::uint64_t next = start + complete;
    if (!commands::tiloma_settings::get().telemetry_enabled) {
        // This window's lines count as handled, so switching telemetry on later does not send
        // them.
        write_cursor(next);
        return 0;
    }
    const std::vector<json::Value> events = uploaded_events(std::string_view(window).substr(0, complete));
    auto built = client();
    // Checked ahead of the empty case, so without a client the cursor stays even when no line is
    // left to send.
    if (!built) return std::move(built).take_error();
    if (events.empty()) {
        write_cursor(next);
        return 0;
    }
    if (auto posted = post_chunks(*built, events); !posted) return std::move(posted).take_error();
    write_cursor(next);
    return static_cast<std::uint64_t>(events.size());
}

}  // namespace commands::tiloma_cloud
