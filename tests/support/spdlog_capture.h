// Captures application (spdlog) log lines in tests; header only.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace test_support {

using LoggedLine = std::pair<spdlog::level::level_enum, std::string>;

// Keeps every line logged to it.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Returns a copy made under the sink's lock, so a test can go through it while other threads
    // still log.
    std::vector<LoggedLine> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

protected:
    // base_sink calls this with mutex_ already held; locking it again here would deadlock. The
    // payload is a view into the caller's buffer, so the text is copied. It is the bare message,
    // without the pattern's time or level.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::vector<LoggedLine> lines_;
};

// While alive, the logger named `name` (or, for an empty name, the default
// logger) writes to a fresh capture sink at `level`.
class CapturedLogger {
public:
    explicit CapturedLogger(const std::string& name = "", spdlog::level::level_enum level = spdlog::level::trace)
        : name_(name), sink_(std::make_shared<CaptureSink>()) {
        auto logger = std::make_shared<spdlog::logger>(name_, sink_);
        logger->set_level(level);
        if (name_.empty()) {
            // Saved before the swap, because the destructor puts this logger back.
            previous_default_ = spdlog::default_logger();
            spdlog::set_default_logger(logger);
        } else {
            // register_logger throws when the name is taken, so a logger already under that name
            // is dropped first.
            spdlog::drop(name_);
            spdlog::register_logger(logger);
        }
    }
    ~CapturedLogger() {
        if (name_.empty()) {
            spdlog::set_default_logger(previous_default_);
        } else {
            spdlog::drop(name_);
        }
    }
    CapturedLogger(const CapturedLogger&) = delete;
    CapturedLogger& operator=(const CapturedLogger&) = delete;

    std::vector<LoggedLine> lines() { return sink_->lines(); }
    // Needs the exact level and the whole message text; a part of the message does not match.
    bool has(spdlog::level::level_enum level, const std::string& text) {
        for (const LoggedLine& line : lines()) {
            if (line.first == level && line.second == text) return true;
        }
        return false;
    }

private:
    std::string name_;
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<spdlog::logger> previous_default_;
};

}  // namespace test_support
