// The correction-event log of a test: a temporary data folder, a clock
// the test moves, numbered ids and a fake desktop; the log's state is
// forgotten at both ends. Header only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "correction_events/events.h"
#include "correction_events/frontmost.h"
#include "support/cloud_home.h"
#include "support/fake_desktop_input.h"

namespace test_support {

class EventLog {
public:
    static constexpr std::uint64_t kWallMs = 1'700'000'000'000;

    EventLog() {
        home.init();
        commands::tiloma_events::detail::reset();
        commands::tiloma_events::detail::set_seams({
            .now = [this] { return commands::tiloma_events::Clock::time_point(std::chrono::nanoseconds(now_ns_.load())); },
            .wall_ms = [this] { return wall_ms.load(); },
            .new_id = [this] { return "id-" + std::to_string(++ids_); },
        });
        commands::tiloma::use_desktop(&desktop);
    }
    ~EventLog() {
        commands::tiloma::use_desktop(nullptr);
        commands::tiloma_events::detail::reset();
    }
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    void advance(std::chrono::nanoseconds by) { now_ns_ += by.count(); }

    // The log's lines, without their line feeds.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        const std::string text = home.read("tiloma-events.jsonl");
        if (text.starts_with("<")) return out;  // no file
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            out.push_back(text.substr(start, end - start));
        }
        if (start < text.size()) out.push_back(text.substr(start) + "<no line feed>");
        return out;
    }

    CloudHome home;
    FakeDesktopInput desktop;
    std::atomic<std::uint64_t> wall_ms{kWallMs};

private:
    // Starts well past the clock's zero, so times before the start exist.
    std::atomic<std::int64_t> now_ns_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
    std::atomic<int> ids_{0};
};

}  // namespace test_support
