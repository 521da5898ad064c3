#include "correction_events/fallback.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "correction_events/events.h"
#include "events/listeners.h"
#include "src/correction_events/event_log.h"
#include "support/spdlog_capture.h"

namespace {

namespace ev = commands::tiloma_events;
using namespace std::chrono_literals;

json::Value key(const char* type, const char* code) {
    auto value = json::parse(std::string(R"({"keycode":"BKSP","rawCode":)") + code + R"(,"eventType":")" + type + "\"}");
    EXPECT_TRUE(value.ok());
    return value ? *value : json::Value();
}

std::size_t fallbacks(const test_support::EventLog& log) {
    std::size_t count = 0;
    for (const auto& line : log.lines()) count += line.find(R"("kind":"keyboard_fallback")") != std::string::npos;
    return count;
}

constexpr std::int32_t kTarget = 4242;

TEST(KeyboardFallback, WhichKeysCount) {
    struct Case {
        const char* name;
        json::Value payload = key("down", "51");
        std::chrono::milliseconds session_age = 10s;      // since begin_session
        std::optional<std::chrono::milliseconds> pasted = {};  // a 1500 ms synthetic mark this long before
        bool open_selection = false;
        std::optional<std::int32_t> front = kTarget;
        std::optional<std::int32_t> session_pid = kTarget;
        bool session = true;
        bool logged = true;
    };
    const Case cases[] = {
        {.name = "backspace down"},
        {.name = "forward delete down", .payload = key("down", "117")},
        {.name = "key up", .payload = key("up", "51"), .logged = false},
        {.name = "another key", .payload = key("down", "50"), .logged = false},
        {.name = "a modifier change", .payload = key("flags_changed", "51"), .logged = false},
        {.name = "code as text", .payload = key("down", "\"51\""), .logged = false},
        {.name = "negative code", .payload = key("down", "-51"), .logged = false},
        {.name = "fractional code", .payload = key("down", "51.0"), .logged = false},
        {.name = "not an object", .payload = json::Value(json::Array{}), .logged = false},
        {.name = "1499 ms after a paste", .pasted = 1499ms, .logged = false},
        {.name = "1500 ms after a paste", .pasted = 1500ms},
        {.name = "selection open", .open_selection = true, .logged = false},
        {.name = "session 30.000 s old", .session_age = 30s},
        {.name = "session 30.001 s old", .session_age = 30001ms, .logged = false},
        {.name = "session 31 s old", .session_age = 31s, .logged = false},
        {.name = "another application in front", .front = 99, .logged = false},
        {.name = "this program in front", .front = static_cast<std::int32_t>(::getpid()), .logged = false},
        {.name = "nothing in front", .front = std::nullopt, .logged = false},
        {.name = "session without a pid", .front = std::nullopt, .session_pid = std::nullopt},
        {.name = "no session", .session = false, .logged = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::EventLog log;
        log.desktop.set_active_pid(c.front);
        if (c.session) ev::begin_session("scene", c.session_pid);
        if (c.pasted) {
            log.advance(c.session_age - *c.pasted);
            ev::mark_synthetic(1500);
            log.advance(*c.pasted);
        } else {
            log.advance(c.session_age);
        }
        if (c.open_selection) ev::mark_select();
        ev::on_key_event(c.payload);
        EXPECT_EQ(fallbacks(log), c.logged ? 1u : 0u);
    }
}

TEST(KeyboardFallback, OncePerSessionThroughTheListener) {
    test_support::EventLog log;
    test_support::CapturedLogger captured("commands::tiloma_events");
    events::EventListeners listeners;
    ev::start_keyboard_fallback_listener(listeners);
    log.desktop.set_active_pid(kTarget);

    const std::string session = ev::begin_session("scene", kTarget);
    log.advance(10s);
    ASSERT_TRUE(listeners.emit("keyhook:key-event", key("down", "51")));
    ASSERT_TRUE(listeners.emit("keyhook:key-event", key("down", "117")));
    EXPECT_EQ(fallbacks(log), 1u);
    EXPECT_TRUE(captured.has(spdlog::level::info, "[tiloma] keyboard fallback detected"));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("sessionId":")" + session + "\""), std::string::npos) << lines[0];

    ev::begin_session("scene", kTarget);
    ASSERT_TRUE(listeners.emit("keyhook:key-event", key("down", "51")));
    EXPECT_EQ(fallbacks(log), 2u);
}

// A key that fails a test leaves the session's one fallback for later.
TEST(KeyboardFallback, ARefusedKeyChangesNothing) {
    test_support::EventLog log;
    log.desktop.set_active_pid(99);
    ev::begin_session("scene", kTarget);
    ev::on_key_event(key("down", "51"));
    log.desktop.set_active_pid(kTarget);
    ev::on_key_event(key("down", "51"));
    EXPECT_EQ(fallbacks(log), 1u);
}

}  // namespace
