/*
 * Sends log records to two sinks, a filtered console and a size-limited file, and hands out
 * loggers named after their target. Installing swaps the sinks of the registered loggers and sets
 * a new default logger; loggers made later are cloned from that default and so share its sinks.
 * The loggers themselves are opened to every level, because each sink decides for itself: the
 * console by its filter, the file by FILE_LOG_LEVEL.
 */
#include "logging/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "logging/log_settings.h"
#include "paths/paths.h"

namespace logging {
namespace {

constexpr const char* kConsolePattern = "%Y-%m-%d %H:%M:%S.%e [%^%l%$] %n: %v";
constexpr const char* kFilePattern = "%Y-%m-%d %H:%M:%S.%e [%l] %n: %v";

std::string system_error_text(int code) { return std::system_category().message(code); }

int open_log_file(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}

// Writes each record with one system call, so nothing waits in a buffer
// when the process dies.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Takes ownership of fd; size is what the file already holds, so records from earlier runs
    // count towards the limit.
    FileSink(std::filesystem::path path, std::uint64_t max_bytes, int fd, std::uint64_t size)
        : path_(std::move(path)), max_bytes_(max_bytes), fd_(fd), size_(size) {}
    ~FileSink() override {
        if (fd_ >= 0) ::close(fd_);
    }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

protected:
    // base_sink calls this with its mutex held, so fd_ and size_ need no lock of their own.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const log_settings::LogLevel minimum = log_settings::FILE_LOG_LEVEL.load(std::memory_order_relaxed);
        if (msg.level < spdlog_level(minimum)) return;
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        // With a limit of 100, a file of 90 bytes and a line of 20 start over, since 110 exceeds
        // it. An empty file takes any line, so one longer than the limit is written whole. A
        // negative fd_ means an earlier reopening failed, and this record tries again.
        if (fd_ < 0 || (size_ > 0 && size_ + line.size() > max_bytes_)) restart();
        std::size_t written = 0;
        while (written < line.size()) {
            const ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                // spdlog's logger catches this and passes it to its error handler, so the code
                // that logged does not see it.
                throw spdlog::spdlog_ex("Failed to write log file: " + system_error_text(errno));
            }
            written += static_cast<std::size_t>(n);
            size_ += static_cast<std::uint64_t>(n);
        }
    }
    void flush_() override {}

private:
    // Removes the file and opens the path anew, keeping no copy of the old records.
    void restart() {
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
        size_ = 0;
        fd_ = open_log_file(path_);
        if (fd_ < 0) throw spdlog::spdlog_ex("Failed to open log file: " + system_error_text(errno));
    }

    std::filesystem::path path_;
    std::uint64_t max_bytes_;
    int fd_;
    std::uint64_t size_;
};

// Wraps another sink behind the filter. It takes no lock: the filter is const, and synchronising
// the writes is left to the wrapped sink.
class ConsoleSink final : public spdlog::sinks::sink {
public:
    ConsoleSink(ConsoleFilter filter, std::shared_ptr<spdlog::sinks::sink> output)
        : filter_(std::move(filter)), output_(std::move(output)) {}

    void log(const spdlog::details::log_msg& msg) override {
        const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
        const std::string_view message(msg.payload.data(), msg.payload.size());
        if (filter_.admits(target, msg.level, message)) output_->log(msg);
    }
    void flush() override { output_->flush(); }
    void set_pattern(const std::string& pattern) override { output_->set_pattern(pattern); }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        output_->set_formatter(std::move(formatter));
    }

private:
    const ConsoleFilter filter_;
    std::shared_ptr<spdlog::sinks::sink> output_;
};

}  // namespace

spdlog::level::level_enum spdlog_level(log_settings::LogLevel level) {
    // Both enumerations run in single steps, so equal first and last members make the cast below
    // hold for all five.
    static_assert(int{log_settings::LogLevel::Trace} == int{spdlog::level::trace} &&
                  int{log_settings::LogLevel::Error} == int{spdlog::level::err});
    return static_cast<spdlog::level::level_enum>(level.value());
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    const std::string name(target);
    if (auto found = spdlog::get(name)) return found;
    // The clone takes over the default logger's sinks and level, so a new target needs no set-up
    // of its own.
    auto made = spdlog::default_logger()->clone(name);
    try {
        spdlog::register_logger(made);
    } catch (const spdlog::spdlog_ex&) {
        // Another thread registered the name first.
        if (auto found = spdlog::get(name)) return found;
    }
    return made;
}

utils::Result<std::shared_ptr<spdlog::sinks::sink>> make_file_sink(const std::filesystem::path& path,
                                                                   std::uint64_t max_bytes) {
    const int fd = open_log_file(path);
    if (fd < 0) return utils::fail("Failed to open log file: " + system_error_text(errno));
    struct stat info{};
    const std::uint64_t size = ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    std::shared_ptr<spdlog::sinks::sink> sink = std::make_shared<FileSink>(path, max_bytes, fd, size);
    sink->set_pattern(kFilePattern);
    return sink;
}

std::shared_ptr<spdlog::sinks::sink> make_console_sink(ConsoleFilter filter,
                                                       std::shared_ptr<spdlog::sinks::sink> output) {
    return std::make_shared<ConsoleSink>(std::move(filter), std::move(output));
}

void install(std::shared_ptr<spdlog::sinks::sink> console, std::shared_ptr<spdlog::sinks::sink> file) {
    const std::vector<spdlog::sink_ptr> sinks{std::move(console), std::move(file)};
    // Registered loggers stay the same objects and get the new sinks, so callers holding one need
    // not fetch it again.
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& existing) { existing->sinks() = sinks; });
    spdlog::set_default_logger(std::make_shared<spdlog::logger>(std::string(kRootTarget), sinks.begin(), sinks.end()));
    // Comes after the new default is set so that it applies there too; at spdlog's default of
    // info, debug records would not reach the sinks.
    spdlog::set_level(spdlog::level::trace);
}

void install_console_only(ConsoleFilter filter) {
    auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    console->set_pattern(kConsolePattern);
    install(make_console_sink(std::move(filter), std::move(console)), std::make_shared<spdlog::sinks::null_sink_mt>());
}

utils::Result<void> install(ConsoleFilter filter) {
    auto logs = paths::logs_dir();
    if (!logs) return utils::fail("Failed to get logs directory: " + logs.error());
    auto file = make_file_sink(*logs / kLogFileName);
    if (!file) return std::move(file).take_error();
    auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    console->set_pattern(kConsolePattern);
    // The last step, so a failure above leaves the present loggers as they are.
    install(make_console_sink(std::move(filter), std::move(console)), std::move(*file));
    return {};
}

}  // namespace logging
