/*
 * Downloads a model over HTTP and puts it in place only after the received file has passed its
 * checks. download_with_retry builds a new Attempt for each try; Attempt::run configures libcurl
 * and blocks in easy_perform, while the callbacks collect header lines, open a temporary file on
 * the first body bytes, append to it and watch for a stalled connection. finish_body then checks
 * the file and renames or unpacks it. The temporary paths are collected outside the attempts, so
 * the retry loop can delete what a failed try leaves behind.
 */
#include "downloads/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "catalog/catalog.h"
#include "catalog/presets.h"
#include "http/curl_support.h"
#include "json/write.h"
#include "tonvera/text.h"
#include "utils/quant.h"
#include "utils/text.h"

namespace fs = std::filesystem;

namespace utils::downloader {

namespace {

constexpr std::uint64_t kMinimumFileSize = 1024;
// Room for a page's opening tag: "<!doctype" has 9 characters, so it is still found whole after up
// to 7 bytes of leading white space.
constexpr std::size_t kHtmlProbeBytes = 16;

std::string system_error(int code) { return std::error_code(code, std::generic_category()).message(); }

std::string path_text(const fs::path& path) { return tonvera::text::from_utf8_lossy(path.native()); }

// A null flag means the download cannot be cancelled. The flag is polled before each attempt and
// before each received chunk is written, so a cancel takes effect at the next of these points.
bool cancelled(const config::CancelFlag& cancel) { return cancel && cancel->load(std::memory_order_acquire); }

void emit_ignoring(events::EventSink& sink, std::string_view name, const json::Value& payload) {
    (void)sink.emit(name, payload);
}

json::Value cancelled_payload(std::uint64_t downloaded, std::string_view model_id) {
    return json::Object{{"downloaded", json::Value::unsigned_integer(downloaded), {}},
                        {"modelId", std::string(model_id), {}}};
}

// One attempt's state, shared with libcurl's callbacks.
class Attempt {
public:
    // Each temporary file the attempt creates is added to temp_files.
    Attempt(DownloadContext& context, std::string_view model_id, std::string_view url,
            const std::optional<std::string>& source, const config::CancelFlag& cancel,
            std::vector<fs::path>& temp_files)
        : context_(context), model_id_(model_id), url_(url), source_(source), cancel_(cancel),
          temp_files_(temp_files) {}

    // Closes the descriptor but leaves the file on disk; deleting it is up to remove_temp or, once
    // no further attempt follows, to download_with_retry.
    ~Attempt() { close_file(); }

    utils::Result<fs::path> run();

private:
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
    // Ends the transfer once nothing has arrived for the read time-out.
    static int on_progress(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t);

    // Status check, target and temporary file, once the final head is in.
    utils::Result<void> start_body();
    utils::Result<void> write_chunk(const char* data, std::size_t length);
    utils::Result<fs::path> finish_body();
    void report_progress();
    void close_file() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void remove_temp() {
        close_file();
        std::error_code ignored;
        fs::remove(temp_, ignored);
    }

    DownloadContext& context_;
    std::string model_id_;
    std::string url_;
    const std::optional<std::string>& source_;
    const config::CancelFlag& cancel_;
    std::vector<fs::path>& temp_files_;

    CURL* curl_ = nullptr;
    http::HeadTracker head_;
    bool body_started_ = false;
    // An error from inside on_body is parked here, because a libcurl callback can signal failure
    // only by its return value; run picks it up after the transfer.
    std::optional<utils::Error> callback_error_;
    curl_off_t last_received_ = -1;
    std::chrono::steady_clock::time_point last_arrival_;
    bool timed_out_ = false;

    fs::path target_;
    fs::path temp_;
    int fd_ = -1;
    // 0 when the server announces no length; percentages then stay at 0 and the completeness check
    // is skipped.
    std::uint64_t total_ = 0;
    std::uint64_t written_ = 0;
    std::uint8_t last_percentage_ = 0;
    std::chrono::steady_clock::time_point started_;
};

std::size_t Attempt::on_header(char* data, std::size_t size, std::size_t count, void* self) {
    static_cast<Attempt*>(self)->head_.on_line(std::string_view(data, size * count));
    return size * count;
}

std::size_t Attempt::on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& attempt = *static_cast<Attempt*>(self);
    const std::size_t length = size * count;
    // The file is opened on the first body bytes because the final status and length are known by
    // then; libcurl does not pass on the bodies of redirects it follows.
    if (!attempt.body_started_) {
        attempt.body_started_ = true;
        if (auto started = attempt.start_body(); !started) {
            attempt.callback_error_ = std::move(started).take_error();
            return CURL_WRITEFUNC_ERROR;
        }
    }
    if (auto written = attempt.write_chunk(data, length); !written) {
        attempt.callback_error_ = std::move(written).take_error();
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

// libcurl also calls this while no data flows, so a stall can be noticed here. Each change in the
// received count restarts the clock: with a read time-out of 30 s, a transfer may last for hours
// if no gap reaches 30 s. A non-zero return aborts the transfer, and timed_out_ lets run name the
// cause.
int Attempt::on_progress(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto& attempt = *static_cast<Attempt*>(self);
    const auto now = std::chrono::steady_clock::now();
    curl_off_t connected = 0;
    http::libcurl().easy_getinfo(attempt.curl_, CURLINFO_CONNECT_TIME_T, &connected);
    // The connect time-out covers the time before the connection stands.
    if (connected == 0 || received != attempt.last_received_) {
        attempt.last_received_ = received;
        attempt.last_arrival_ = now;
        return 0;
    }
    if (now - attempt.last_arrival_ < attempt.context_.settings.read_timeout) return 0;
    attempt.timed_out_ = true;
    return 1;
}

utils::Result<void> Attempt::start_body() {
    long status = 0;
    http::libcurl().easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    // Checked before a file is created, so the body of an error response is not stored. A 404 with
    // the reason "Not Found" becomes "HTTP error: 404 Not Found"; without a reason only the number
    // is given.
    if (status < 200 || status > 299) {
        const std::string reason = head_.reason_for(status);
        return utils::fail(reason.empty() ? fmt::format("HTTP error: {}", status)
                                          : fmt::format("HTTP error: {} {}", status, reason));
    }
    curl_off_t length = -1;
    http::libcurl().easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    total_ = length > 0 ? static_cast<std::uint64_t>(length) : 0;
    spdlog::info("Downloading model {} ({} bytes) from {}", model_id_, total_, url_);

    auto target = target_path(context_.models, model_id_);
    if (!target) return std::move(target).take_error();
    target_ = std::move(*target);
    std::error_code error;
    if (target_.has_parent_path()) fs::create_directories(target_.parent_path(), error);
    if (error) return utils::fail(fmt::format("Failed to create directory: {}", error.message()));

    temp_ = temp_path(target_);
    // O_TRUNC discards the bytes of an earlier attempt: each try starts from byte 0, with no
    // resuming.
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return utils::fail(fmt::format("Failed to create file: {}", system_error(errno)));
    if (std::find(temp_files_.begin(), temp_files_.end(), temp_) == temp_files_.end()) temp_files_.push_back(temp_);
    started_ = std::chrono::steady_clock::now();
    written_ = 0;
    last_percentage_ = 0;
    return {};
}

utils::Result<void> Attempt::write_chunk(const char* data, std::size_t length) {
    // The flag is read before the bytes are written, so the reported count covers only earlier
    // chunks. download_with_retry recognises a cancel by the words "cancelled by user" in this
    // error; without them it would be handled as an ordinary failed attempt.
    if (cancelled(cancel_)) {
        spdlog::info("[Download] Download cancelled, cleaning up temp file for {}", model_id_);
        remove_temp();
        emit_ignoring(context_.events, "download-cancelled", cancelled_payload(written_, model_id_));
        return utils::fail(fmt::format("Download cancelled by user: {}", model_id_));
    }
    // write may take fewer bytes than offered: if 10000 of 16384 are taken, the next round offers
    // the remaining 6384. A call interrupted by a signal is repeated.
    for (std::size_t done = 0; done < length;) {
        const ssize_t written = ::write(fd_, data + done, length - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return utils::fail(fmt::format("Write error: {}", system_error(errno)));
        }
        done += static_cast<std::size_t>(written);
    }
    written_ += length;
    report_progress();
    return {};
}

// The speed is the average since the temporary file was opened, not the current rate: 50 MB
// written in 10 s gives 5 MB/s.
void Attempt::report_progress() {
    const std::uint8_t percentage = progress_percentage(written_, total_);
    if (!progress_due(percentage, last_percentage_)) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    const DownloadProgress progress{
        .model_id = model_id_,
        .downloaded = written_,
        .total = total_,
        .percentage = percentage,
        .speed = seconds > 0 ? static_cast<double>(written_) / seconds : 0.0,
        .source = source_,
    };
    if (auto emitted = context_.events.emit("download-progress", json::to_value(progress)); !emitted) {
        spdlog::error("Failed to emit progress event: {}", emitted.error());
    }
    last_percentage_ = percentage;
}

// Decides whether the temporary file becomes the model. A check that fails deletes the file and
// returns an error, and the target is touched only after the checks have passed. A file whose size
// cannot be read counts as 0 bytes and is refused as too small.
utils::Result<fs::path> Attempt::finish_body() {
    close_file();
    std::error_code error;
    const std::uintmax_t measured = fs::file_size(temp_, error);
    const std::uint64_t size = error ? 0 : measured;
    if (size < kMinimumFileSize) {
        remove_temp();
        spdlog::error("Downloaded file too small ({} bytes) for model {} - likely an HTML page or error response "
                      "from URL: {}",
                      size, model_id_, url_);
        return utils::fail(fmt::format("Downloaded file is too small ({} bytes). This may be an HTML page instead of "
                                       "the actual model file. Please check the download URL.",
                                       size));
    }
    if (const int probe = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC); probe >= 0) {
        char head[kHtmlProbeBytes];
        const ssize_t read = ::read(probe, head, sizeof head);
        ::close(probe);
        if (read > 0) {
            const std::string text = utils::to_lower(tonvera::text::from_utf8_lossy({head, std::size_t(read)}));
            if (text.find("<!doctype") != std::string::npos || text.find("<html") != std::string::npos ||
                text.find("<head") != std::string::npos) {
                remove_temp();
                const auto first = text.find_first_not_of(" \t\r\n\f\v");
                const auto last = text.find_last_not_of(" \t\r\n\f\v");
                spdlog::error("Downloaded file appears to be HTML (starts with '{}') for model {} from URL: {}",
                              text.substr(first, last - first + 1), model_id_, url_);
                return utils::fail(fmt::format("Downloaded file appears to be an HTML page, not a model file. "
                                               "Please check if the download URL is correct: {}",
                                               url_));
            }
        }
    }

    const bool is_zip = utils::to_lower(url_).ends_with(".zip");
    // A body shorter than announced, or a file of another size than the
    // catalogue gives, is never put in place.
    if (total_ > 0 && size != total_) {
        remove_temp();
        return utils::fail(fmt::format("Downloaded file is incomplete ({} of {} bytes)", size, total_));
    }
    // An archive is not compared with the catalogue; before unpacking, its size is held only
    // against the minimum and the announced length.
    if (!is_zip) {
        if (const auto expected = context_.models.expected_size(model_id_, url_); expected && *expected != size) {
            remove_temp();
            return utils::fail(
                fmt::format("Downloaded file size ({} bytes) does not match the expected size ({} bytes)", size,
                            *expected));
        }
    }

    if (is_zip) {
        spdlog::info("Extracting zip file {} to {}", path_text(temp_), path_text(target_));
        auto extracted = extract_zip_model(temp_, target_, context_.settings.extract_limits);
        if (!extracted) {
            remove_temp();
            return utils::fail(fmt::format("Failed to extract zip file: {}", extracted.error()));
        }
        // From here on target_ is the path the extraction returned, which goes into the event and
        // back to the caller. An archive that cannot be deleted costs only a warning.
        target_ = std::move(*extracted);
        fs::remove(temp_, error);
        if (error) spdlog::warn("Failed to delete zip file: {}", error.message());
        spdlog::info("Zip file extracted successfully to {}", path_text(target_));
    } else {
        // The temporary path differs from the target only in its extension, so both lie in one
        // directory and the rename replaces an earlier file in a single step, without a
        // half-written model at the target.
        fs::rename(temp_, target_, error);
        if (error) return utils::fail(fmt::format("Failed to save file: {}", error.message()));
    }
    spdlog::info("Model {} downloaded successfully to {}", model_id_, path_text(target_));
    emit_ignoring(context_.events, "download-complete",
                  json::Object{{"modelId", model_id_, {}}, {"path", path_text(target_), {}}});
    return target_;
}

utils::Result<fs::path> Attempt::run() {
    http::global_init();
    http::EasyHandle handle(http::libcurl().easy_init());
    if (!handle) return utils::fail("Failed to create HTTP client: libcurl could not make a handle");
    curl_ = handle.get();
    http::HeaderList headers;
    // The identity encoding asks for an uncompressed body: bytes are stored as they arrive, and
    // their number is compared with the announced and catalogue sizes.
    for (const char* header : {"Accept: */*", "Accept-Language: zh-CN,zh;q=0.9,en;q=0.8", "Accept-Encoding: identity"}) {
        if (!http::append_header(headers, header)) return utils::fail("Failed to create HTTP client: out of memory");
    }
    const auto& settings = context_.settings;
    const std::string user_agent(kUserAgent);
    // The chain stops at the first refused option. Both protocol lists are set so that a redirect
    // cannot lead away from HTTP and HTTPS, and NOPROGRESS must be 0 or on_progress is never
    // called. NOSIGNAL keeps libcurl from using signals, which matters with several threads.
    // libcurl does not copy the header list, so headers must live until easy_perform returns.
    const bool configured =
        http::libcurl().easy_setopt(curl_, CURLOPT_URL, url_.c_str()) == CURLE_OK &&
        http::libcurl().easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        http::libcurl().easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        http::libcurl().easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
        http::libcurl().easy_setopt(curl_, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
        http::libcurl().easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        http::libcurl().easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count())) ==
            CURLE_OK &&
        http::libcurl().easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
        http::libcurl().easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &Attempt::on_progress) == CURLE_OK &&
        http::libcurl().easy_setopt(curl_, CURLOPT_XFERINFODATA, this) == CURLE_OK &&
        http::libcurl().easy_setopt(curl_, CURLOPT_USERAGENT, user_agent.c_str()) == CURLE_OK &&
        http::libcurl().easy_setopt(curl_, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
        http::libcurl().easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Attempt::on_header) == CURLE_OK &&
        http::libcurl().easy_setopt(curl_, CURLOPT_HEADERDATA, this) == CURLE_OK &&
        http::libcurl().easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Attempt::on_body) == CURLE_OK &&
        http::libcurl().easy_setopt(curl_, CURLOPT_WRITEDATA, this) == CURLE_OK;
    if (!configured) return utils::fail("Failed to create HTTP client: libcurl refused an option");

    last_arrival_ = std::chrono::steady_clock::now();
    const CURLcode code = http::libcurl().easy_perform(curl_);
    // Looked at first, since libcurl itself would report only a failed write.
    if (callback_error_) return std::move(*callback_error_);
    const std::string reason = timed_out_ ? "read timed out" : http::libcurl().easy_strerror(code);
    if (code != CURLE_OK && !head_.complete()) return utils::fail(fmt::format("Failed to start download: {}", reason));
    // No body bytes arrived, so on_body never ran. Calling start_body here puts an HTTP error
    // ahead of a transfer error and gives finish_body a file to measure; an empty 200 response
    // then ends as too small.
    if (!body_started_) {
        body_started_ = true;
        if (auto started = start_body(); !started) return std::move(started).take_error();
    }
    if (code != CURLE_OK) return utils::fail(fmt::format("Download error: {}", reason));
    return finish_body();
}

}  // namespace

bool ModelLocations::is_llm_model(std::string_view model_id) { return presets::is_llm_model(model_id); }

std::optional<std::uint64_t> ModelLocations::expected_size(std::string_view model_id, std::string_view url) {
    return catalogue_file_size(model_id, url);
}

std::optional<std::uint64_t> catalogue_file_size(std::string_view model_id, std::string_view url) {
    const catalog::CatalogModel* model = catalog::find_model(model_id);
    if (model == nullptr) model = catalog::find_model(utils::get_base_model_id(model_id));
    if (model == nullptr || !model->files) return std::nullopt;
    // Reduces the URL to its file name: "models/base.bin?x=1" is cut to "models/base.bin" and then
    // to "base.bin". Without a slash, rfind gives npos, and adding 1 wraps to 0, which keeps the
    // whole text.
    std::string_view file = url.substr(0, url.find_first_of("?#"));
    file = file.substr(file.rfind('/') + 1);
    for (const catalog::CatalogFile& entry : *model->files) {
        if (entry.filename == file) return entry.size_bytes;
    }
    return std::nullopt;
}

// Accepts a single path component: "base.bin" and "a..b" pass, while "..", "a/b" and the empty
// name do not. The explicit length 3 keeps the null character in the search set; a plain literal
// would end before it.
bool is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) ==
                                                                std::string_view::npos;
}

// Sources whose accessibility flag equals prefer_china come first, then the lower priority number,
// and equal ones keep their given order. With prefer_china true, (true, 2), (false, 1), (true, 1)
// becomes (true, 1), (true, 2), (false, 1).
std::vector<DownloadSourceInfo> order_sources(std::vector<DownloadSourceInfo> sources, bool prefer_china) {
    std::stable_sort(sources.begin(), sources.end(), [prefer_china](const auto& a, const auto& b) {
        const bool a_first = a.is_china_accessible == prefer_china;
        const bool b_first = b.is_china_accessible == prefer_china;
        if (a_first != b_first) return a_first;
        return a.priority < b.priority;
    });
    return sources;
}

// Truncates, so 999 of 1000 bytes gives 99. More bytes than announced can pass 100, and the cap
// keeps the value within the return type: 3000 of 1000 would be 300 and becomes 255.
std::uint8_t progress_percentage(std::uint64_t written, std::uint64_t total) {
    if (total == 0) return 0;
    const double percent = std::trunc(static_cast<double>(written) / static_cast<double>(total) * 100.0);
    return static_cast<std::uint8_t>(std::min(percent, 255.0));
}

// Spaces events at least 5 points apart: after 10 the next is due at 15, or at 17 if a chunk jumps
// there. 100 is due regardless of the gap, so a final step from 98 is still reported. The sum is
// an int and does not wrap near 255.
bool progress_due(std::uint8_t percentage, std::uint8_t last_emitted) {
    return percentage >= last_emitted + 5 || percentage == 100;
}

fs::path temp_path(const fs::path& target) {
    fs::path temp = target;
    return temp.replace_extension("tmp");
}

utils::Result<fs::path> target_path(ModelLocations& models, std::string_view model_id) {
    return models.is_llm_model(model_id) ? models.get_llm_model_path(model_id)
                                         : models.get_model_path_from_preset(model_id);
}

// Must not run while the same model is being downloaded, since it deletes the path an attempt
// writes to. symlink_status looks at the entry itself, so a symbolic link at either path counts as
// neither file nor directory and stays.
void remove_stale_download_files(ModelLocations& models, std::string_view model_id) {
    const auto target = target_path(models, model_id);
    if (!target) return;
    std::error_code error;
    const fs::path temp = temp_path(*target);
    if (fs::is_regular_file(fs::symlink_status(temp, error))) {
        if (fs::remove(temp, error)) spdlog::info("[Download] Removed a leftover temporary file: {}", path_text(temp));
    }
    const fs::path staging = staging_path(*target);
    if (fs::is_directory(fs::symlink_status(staging, error))) {
        if (fs::remove_all(staging, error) > 0) {
            spdlog::info("[Download] Removed a leftover unpacking folder: {}", path_text(staging));
        }
    }
}

// Blocks the calling thread through transfers and waits, and retries after any failure but a
// cancel. With max_attempts 0 the loop is skipped and the call fails with an empty reason.
utils::Result<fs::path> download_with_retry(DownloadContext& context, std::string_view model_id, std::string_view url,
                                            const std::optional<std::string>& source, std::uint32_t max_attempts,
                                            const config::CancelFlag& cancel) {
    // A download that ends without the model leaves no partial file behind.
    std::vector<fs::path> temp_files;
    const auto give_up = [&](utils::Result<fs::path> failure) {
        for (const fs::path& temp : temp_files) {
            std::error_code ignored;
            fs::remove(temp, ignored);
        }
        return failure;
    };
    std::string last_error;
    for (std::uint32_t attempt = 1; attempt <= max_attempts; ++attempt) {
        if (cancelled(cancel)) {
            spdlog::info("[Download] Download cancelled for model {}", model_id);
            return give_up(utils::fail(fmt::format("Download cancelled by user: {}", model_id)));
        }
        spdlog::info("Download attempt {} for model {} from {}", attempt, model_id, url);
        auto result = Attempt(context, model_id, url, source, cancel, temp_files).run();
        if (result) return result;
        if (result.error().find("cancelled by user") != std::string::npos) return give_up(std::move(result));
        last_error = result.error();
        spdlog::warn("Download attempt {} failed for model {}: {}", attempt, model_id, last_error);
        if (attempt < max_attempts) {
            // The wait grows with the attempt number: a retry_delay of 2 s gives 2 s after the
            // first failure and 4 s after the second. The cancel flag is read again only after the
            // wait.
            const auto wait = context.settings.retry_delay * attempt;
            spdlog::info("Retrying in {} seconds...", std::chrono::duration<double>(wait).count());
            std::this_thread::sleep_for(wait);
        }
    }
    return give_up(utils::fail(fmt::format("Failed to download model {} after {} attempts: {}", model_id,
                                           max_attempts, last_error)));
}

}  // namespace utils::downloader
