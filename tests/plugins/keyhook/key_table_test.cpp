#include "plugins/keyhook/key_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "plugins/keyhook/x11.h"

namespace {

// The pages' code-to-name table (the one keyNameFromRawCode reads); empty
// when the file cannot be read, which the first test reports.
std::map<std::uint32_t, std::string> load_page_named_codes() {
    std::ifstream file(TILOMA_PAGE_KEY_CODES);
    const auto table = nlohmann::json::parse(file, nullptr, /*allow_exceptions=*/false);
    std::map<std::uint32_t, std::string> named;
    if (!table.is_object()) return named;
    for (const auto& [code, name] : table.items()) {
        if (name.is_string()) named[static_cast<std::uint32_t>(std::stoul(code))] = name.get<std::string>();
    }
    return named;
}

const std::map<std::uint32_t, std::string> kPageNamedCodes = load_page_named_codes();

TEST(KeyTable, PageTableHoldsEveryNamedKeyOnce) {
    ASSERT_EQ(kPageNamedCodes.size(), 81u) << TILOMA_PAGE_KEY_CODES;
    std::set<std::string> names;
    for (const auto& [code, name] : kPageNamedCodes) EXPECT_TRUE(names.insert(name).second) << name;
}

TEST(KeyTable, EveryPageNamedCodeButFnHasAnXKey) {
    std::set<std::uint32_t> reached;
    for (const auto& key : keyhook::xkb_key_table()) reached.insert(key.mac_code);
    for (const auto& [code, name] : kPageNamedCodes) {
        if (name == "Fn") {
            EXPECT_FALSE(reached.contains(code)) << "Fn sends no X event";
        } else {
            EXPECT_TRUE(reached.contains(code)) << name;
        }
    }
}

TEST(KeyTable, NamesAndCodesAreUniqueButForAltGr) {
    std::map<std::string_view, int> names;
    std::map<std::uint32_t, std::set<std::string_view>> by_code;
    for (const auto& key : keyhook::xkb_key_table()) {
        ++names[key.xkb_name];
        by_code[key.mac_code].insert(key.xkb_name);
        EXPECT_NE(key.mac_code, keyhook::kNoMacCode);
    }
    for (const auto& [name, count] : names) EXPECT_EQ(count, 1) << name;
    for (const auto& [code, keys] : by_code) {
        if (code == 61) {
            EXPECT_EQ(keys, (std::set<std::string_view>{"RALT", "LVL3"}));
        } else {
            EXPECT_EQ(keys.size(), 1u) << code;
        }
    }
    EXPECT_FALSE(kPageNamedCodes.contains(keyhook::kNoMacCode));
}

TEST(KeyTable, TheTapNamesModifiersFnAndF1ToF12Only) {
    for (std::uint32_t code = 0; code < 140; ++code) {
        const auto found = kPageNamedCodes.find(code);
        const bool tap_named = found != kPageNamedCodes.end() && ((code >= 54 && code <= 63) || found->second[0] == 'F');
        EXPECT_EQ(keyhook::key_name(code), tap_named ? found->second : "Other") << code;
    }
    EXPECT_EQ(keyhook::key_name(keyhook::kNoMacCode), "Other");
}

TEST(KeyTable, KeycodesFollowTheKeyNamesAndTheirAliases) {
    // A keycode set that names the backslash key AC12 (aliased BKSL) and
    // numbers keys its own way.
    const keyhook::x11::KeyNames names = {{9, "AC01"}, {10, "AC12"}, {11, "PRSC"}, {12, ""}, {255, "FK01"}, {300, "FK02"}};
    const keyhook::x11::KeyAliases aliases = {{"BKSL", "AC12"}, {"ALGR", "RALT"}};
    const auto codes = keyhook::x11::keycode_table(names, aliases);
    EXPECT_EQ(codes[9], 0u);
    EXPECT_EQ(codes[10], 42u);
    EXPECT_EQ(codes[11], keyhook::kNoMacCode);
    EXPECT_EQ(codes[12], keyhook::kNoMacCode);
    EXPECT_EQ(codes[255], 122u);
    EXPECT_EQ(codes[8], keyhook::kNoMacCode);
}

}  // namespace
