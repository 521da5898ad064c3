// Collects the engine's log lines while alive; restores the default route after.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "transcribe.h"

namespace test_support {

// Registers itself as the engine's log callback while it lives and copies each line into a list.
// Writer and readers take the same mutex, and readers get copies, so lines may arrive from another
// thread during a check. The callback setting takes no instance, so a second capture replaces the
// first.
class LogCapture {
public:
    LogCapture() { transcribe_log_set(&LogCapture::callback, this); }
    // Swaps out the pointer to this object before its members go. Later lines are dropped, not
    // sent to an earlier callback.
    ~LogCapture() { transcribe_log_set(&LogCapture::discard, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::pair<transcribe_log_level, std::string>> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // True when some line at `level` equals `text`.
    bool has(transcribe_log_level level, const std::string& text) const {
        // The loop walks a copy, so the mutex is free while comparing.
        for (const auto& line : lines()) {
            if (line.first == level && line.second == text) return true;
        }
        return false;
    }
    bool empty() const { return lines().empty(); }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    static void callback(transcribe_log_level level, const char* text, void* user_data) {
        auto* self = static_cast<LogCapture*>(user_data);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.emplace_back(level, text);
    }
    // Tests run quietly between captures.
    static void discard(transcribe_log_level, const char*, void*) {}

    mutable std::mutex mutex_;
    std::vector<std::pair<transcribe_log_level, std::string>> lines_;
};

}  // namespace test_support
