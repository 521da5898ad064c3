#include "updater/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "http/request.h"
#include "updater/check.h"
#include "updater/install.h"
#include "updater/signature.h"
#include "utils/file.h"
#include "utils/log_target.h"
#include "utils/text.h"

namespace fs = std::filesystem;

namespace updater {

std::atomic<bool> DOWNLOAD_CANCELLED{false};

namespace {

std::string system_error(int code) { return std::error_code(code, std::generic_category()).message(); }

// A fresh owner-only folder in the system temporary folder, removed with
// everything in it when this goes.
class PrivateFolder {
public:
    utils::Result<void> create() {
        std::error_code error;
        const fs::path temporary = fs::temp_directory_path(error);
        if (error) return utils::fail(error.message());
        std::string pattern = (temporary / "tiloma-update-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return utils::fail(system_error(errno));
        path_ = pattern;
        return {};
    }
    ~PrivateFolder() {
        if (path_.empty()) return;
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Writes the body into the download file as it arrives.
class FileWriter : public http::BodyReader {
public:
    FileWriter(events::EventSink& events, fs::path file, std::uint64_t limit)
        : events_(events), file_(std::move(file)), limit_(limit) {}
    ~FileWriter() override { close(); }

    bool on_head(const http::Head& head) override {
        if (!head.success()) {
            error = fmt::format("HTTP error: {}", head.status_text());
            return false;
        }
        total_ = head.content_length.value_or(0);
        if (total_ > limit_) {
            error = too_large();
            return false;
        }
        utils::log_target(kTarget)->info("[UpdaterV2] Download size: {} bytes", total_);
        report();
        fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd_ < 0) {
            error = fmt::format("Failed to create file: {}", system_error(errno));
            return false;
        }
        return true;
    }

    bool on_piece(std::string_view piece) override {
        if (DOWNLOAD_CANCELLED.load()) {
            utils::log_target(kTarget)->info("[UpdaterV2] Download cancelled by user");
            discard();
            error = "Download cancelled";
            return false;
        }
        if (piece.size() > limit_ - downloaded_) {
            discard();
            error = too_large();
            return false;
        }
        if (auto written = utils::write_all(fd_, piece); !written) {
            error = fmt::format("Failed to write chunk: {}", written.error());
            discard();
            return false;
        }
        downloaded_ += piece.size();
        report();
        return true;
    }

    // Closes the file; false when a delayed write error shows.
    bool close() {
        if (fd_ < 0) return true;
        const int status = ::close(fd_);
        fd_ = -1;
        return status == 0;
    }

    void discard() {
        close();
        std::error_code ignored;
        fs::remove(file_, ignored);
    }

    std::uint64_t downloaded() const { return downloaded_; }

    // Set once the transfer was stopped for a reason of ours.
    std::optional<std::string> error;

private:
    std::string too_large() const { return fmt::format("Update archive is larger than {} bytes", limit_); }

    void report() {
        const DownloadProgress progress{downloaded_, total_, progress_percent(downloaded_, total_)};
        if (auto sent = events_.emit("download-progress", json::to_value(progress)); !sent) {
            utils::log_target(kTarget)->error("[UpdaterV2] Failed to emit download progress: {}", sent.error());
        }
    }

    events::EventSink& events_;
    fs::path file_;
    std::uint64_t limit_;
    int fd_ = -1;
    std::uint64_t total_ = 0;
    std::uint64_t downloaded_ = 0;
};

}  // namespace

std::uint32_t progress_percent(std::uint64_t downloaded, std::uint64_t total) {
    if (total == 0) return 0;
    const double percent = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
    if (percent >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(percent);
}

std::string download_file_name(std::string_view url) {
    const std::size_t slash = url.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
    if (last.empty() || last == "." || last == ".." || last.find('\0') != std::string_view::npos) return "update.bin";
    return std::string(last);
}

void cancel_download() {
    DOWNLOAD_CANCELLED.store(true);
    utils::log_target(kTarget)->info("[UpdaterV2] Download cancelled by user");
}

utils::Result<void> download_and_install_update(std::string_view url, std::string_view signature,
                                                UpdateContext& context) {
    const auto log = utils::log_target(kTarget);
    log->info("[UpdaterV2] Starting download and install...");
    log->info("[UpdaterV2] Download URL: {}", url);
    log->info("[UpdaterV2] Signature: {}...", utils::first_chars(signature, 50));
    if (!context.restart_application) return utils::fail("Failed to install update: the application cannot be restarted");

    DOWNLOAD_CANCELLED.store(false);
    PrivateFolder folder;
    if (auto made = folder.create(); !made) return utils::fail(fmt::format("Failed to create file: {}", made.error()));
    const fs::path file = folder.path() / download_file_name(url);
    log->info("[UpdaterV2] Download destination: {}", file.string());

    FileWriter writer(context.events, file, context.settings.max_download_bytes);
    const http::Request request{.url = std::string(url),
                                .headers = {{"User-Agent", std::string(kUserAgent)}},
                                .timeout = context.settings.download_timeout,
                                .follow_redirects = true};
    auto streamed = http::stream(request, writer);
    if (!streamed) return utils::fail(fmt::format("Failed to start download: {}", streamed.error()));
    if (writer.error) return utils::fail(*writer.error);
    if (streamed->body_error) {
        writer.discard();
        return utils::fail(fmt::format("Failed to read chunk: {}", *streamed->body_error));
    }
    log->info("[UpdaterV2] Download complete: {} bytes", writer.downloaded());
    if (!writer.close()) {
        writer.discard();
        return utils::fail(fmt::format("Failed to write chunk: {}", system_error(errno)));
    }
    log->info("[UpdaterV2] File handle closed");

    // From here on only these bytes count: what is verified is what is unpacked.
    auto bytes = utils::read_file(file);
    if (!bytes) return utils::fail(fmt::format("Failed to read download: {}", bytes.error()));
    const std::optional<std::string> pubkey = context.settings.pubkey ? context.settings.pubkey() : std::nullopt;
    if (auto verified = verify_update_signature(pubkey, *bytes, signature); !verified) {
        writer.discard();
        log->warn("[UpdaterV2] {}", verified.error());
        return verified;
    }
    log->info("[UpdaterV2] Signature verified");

    InstallContext install{context.restart_application, context.settings};
    return install_update_v2(file, *bytes, install);
}

}  // namespace updater
