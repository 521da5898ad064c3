#include "tonvera/logging.h"

#include <memory>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "tonvera/text.h"
#include "transcribe.h"

namespace tonvera::logging {

namespace {
std::optional<spdlog::level::level_enum> level_for(int32_t engine_level) {
    switch (engine_level) {
        case TRANSCRIBE_LOG_INFO:
        case TRANSCRIBE_LOG_CONT:
            return spdlog::level::info;
        case TRANSCRIBE_LOG_WARN:
            return spdlog::level::warn;
        case TRANSCRIBE_LOG_ERROR:
            return spdlog::level::err;
        case TRANSCRIBE_LOG_DEBUG:
            return spdlog::level::debug;
        default:
            return std::nullopt;
    }
}

// The logger named TARGET, else the default logger.
std::shared_ptr<spdlog::logger> target_logger() {
    std::shared_ptr<spdlog::logger> logger = spdlog::get(std::string(TARGET));
    return logger != nullptr ? logger : spdlog::default_logger();
}

void engine_callback(transcribe_log_level level, const char* text, void* user_data) {
    log_trampoline(level, text, user_data);
}
}  // namespace

void init_logging() {
    try {
        if (spdlog::get(std::string(TARGET)) == nullptr) {
            spdlog::register_logger(spdlog::default_logger()->clone(std::string(TARGET)));
        }
    } catch (...) {
        // Another thread registered it first, or the logger could not be
        // made: lines then go to whichever logger target_logger finds.
    }
    transcribe_log_set(engine_callback, nullptr);
}

void log_trampoline(int32_t level, const char* text, void*) noexcept {
    if (text == nullptr) return;
    const std::optional<spdlog::level::level_enum> mapped = level_for(level);
    if (!mapped) return;
    try {
        const std::shared_ptr<spdlog::logger> logger = target_logger();
        if (logger == nullptr || !logger->should_log(*mapped)) return;
        std::string line = text::from_utf8_lossy(text);
        while (!line.empty() && line.back() == '\n') line.pop_back();
        logger->log(*mapped, spdlog::string_view_t(line));
    } catch (...) {
        // A line that cannot be logged is dropped; nothing reaches the engine.
    }
}

}  // namespace tonvera::logging
