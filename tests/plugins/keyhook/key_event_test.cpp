#include "plugins/keyhook/key_event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/write.h"
#include "plugins/keyhook/key_table.h"

namespace {

using keyhook::KeyAction;

struct Step {
    KeyAction action;
    std::string_view xkb_name;
};

// The events a decoder reports for the steps, as "name/code/type".
std::vector<std::string> decoded(const std::vector<Step>& steps) {
    keyhook::KeyDecoder decoder;
    std::vector<std::string> out;
    for (const auto& step : steps) {
        if (auto payload = decoder.decode(step.action, keyhook::mac_code_for_xkb_name(step.xkb_name))) {
            out.push_back(payload->keycode + "/" + std::to_string(payload->raw_code) + "/" + payload->event_type);
        }
    }
    return out;
}

constexpr auto press = KeyAction::press;
constexpr auto release = KeyAction::release;

TEST(KeyDecoder, DecisionTable) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::string> events;
    };
    const std::string other = std::to_string(keyhook::kNoMacCode);
    const Case cases[] = {
        {"A", {{press, "AC01"}, {release, "AC01"}}, {"Other/0/down", "Other/0/up"}},
        {"left Shift", {{press, "LFSH"}, {release, "LFSH"}}, {"LeftShift/56/down", "LeftShift/56/up"}},
        {"both Shifts, right released first",
         {{press, "LFSH"}, {press, "RTSH"}, {release, "RTSH"}, {release, "LFSH"}},
         {"LeftShift/56/down", "RightShift/60/down", "RightShift/60/up", "LeftShift/56/up"}},
        {"right Alt", {{press, "RALT"}, {release, "RALT"}}, {"RightOption/61/down", "RightOption/61/up"}},
        {"AltGr", {{press, "LVL3"}}, {"RightOption/61/down"}},
        {"Control and Super",
         {{press, "LCTL"}, {press, "RCTL"}, {press, "LWIN"}, {press, "RWIN"}, {press, "LALT"}},
         {"LeftCtrl/59/down", "RightCtrl/62/down", "LeftCmd/55/down", "RightCmd/54/down", "LeftOption/58/down"}},
        {"Caps Lock on each press",
         {{press, "CAPS"}, {release, "CAPS"}, {press, "CAPS"}, {release, "CAPS"}},
         {"Other/57/flags_changed", "Other/57/flags_changed"}},
        {"F1", {{press, "FK01"}, {release, "FK01"}}, {"F1/122/down", "F1/122/up"}},
        {"F13", {{press, "FK13"}}, {"Other/105/down"}},
        {"a held key repeats its downs",
         {{press, "AC08"}, {press, "AC08"}, {press, "AC08"}, {release, "AC08"}},
         {"Other/40/down", "Other/40/down", "Other/40/down", "Other/40/up"}},
        {"a held modifier reports one down",
         {{press, "LCTL"}, {press, "LCTL"}, {release, "LCTL"}},
         {"LeftCtrl/59/down", "LeftCtrl/59/up"}},
        {"a modifier held before the tap began", {{release, "RCTL"}}, {"RightCtrl/62/up"}},
        {"a key with no macOS code", {{press, "PRSC"}, {release, "PRSC"}}, {"Other/" + other + "/down", "Other/" + other + "/up"}},
    };
    for (const auto& c : cases) EXPECT_EQ(decoded(c.steps), c.events) << c.what;
}

TEST(KeyEventPayload, JsonKeepsTheKeyOrder) {
    EXPECT_EQ(json::write_compact(keyhook::to_json({"RightShift", 60, "up"})),
              R"({"keycode":"RightShift","rawCode":60,"eventType":"up"})");
}

}  // namespace
