/*
 * Pins the built-in plugin configuration and follows the updater's public key out of it. The first
 * test fixes the sections, their order and their content; the second checks that the
 * configuration, its reader and the updater agree on one key, then gives the same reader small
 * configurations of its own.
 */
#include "app_context/app_config.h"

#include <gtest/gtest.h>

#include "json/write.h"
#include "updater/build_settings.h"

namespace {

TEST(ApplicationConfig, PluginConfigurationHoldsTheDeepLinkSchemeAndTheUpdater) {
    const json::Value& config = app_context::plugin_config();
    ASSERT_TRUE(config.is_object());
    // Entries are reached by position below, so a wrong count has to end the test before anything
    // is indexed.
    ASSERT_EQ(config.as_object().size(), 2u);
    EXPECT_EQ(config.as_object()[0].key, "deep-link");
    EXPECT_EQ(json::write_compact(config.as_object()[0].value), R"({"desktop":{"schemes":["tiloma"]}})");
    EXPECT_EQ(config.as_object()[1].key, "updater");
    const auto& updater = config.as_object()[1].value.as_object();
    ASSERT_EQ(updater.size(), 2u);
    EXPECT_EQ(updater[0].key, "endpoints");
    // The expected address is built from the service base, so a new base needs no change here; the
    // double-braced placeholders must stay unexpanded in the configuration.
    EXPECT_EQ(json::write_compact(updater[0].value),
              "[\"" + std::string(app_context::update_service_base()) + "/v1/updates/{{target}}/{{arch}}/{{current_version}}\"]");
    EXPECT_TRUE(app_context::update_service_base().starts_with("https://"));
    EXPECT_EQ(updater[1].key, "pubkey");
    EXPECT_EQ(app_context::version(), "0.1.0");
}

TEST(ApplicationConfig, TheUpdaterReadsThePublicKeyOfThePluginConfiguration) {
    const auto key = app_context::updater_pubkey();
    ASSERT_TRUE(key);
    EXPECT_EQ(key, app_context::plugin_config().as_object()[1].value.as_object()[1].value.as_string());
    EXPECT_EQ(updater::configured_pubkey(), key);

    struct Case {
        const char* config;
        std::optional<std::string> key;
    };
    // Only a non-empty string counts as a key. An empty string, a number, a missing member, a
    // missing section and a root that is no object all read as no key, without an error.
    const Case cases[] = {
        {R"({"updater": {"pubkey": "abc"}})", "abc"},
        {R"({"updater": {"pubkey": ""}})", std::nullopt},
        {R"({"updater": {"pubkey": 5}})", std::nullopt},
        {R"({"updater": {}})", std::nullopt},
        {R"({"deep-link": {}})", std::nullopt},
        {R"([])", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(app_context::updater_pubkey(*json::parse(c.config)), c.key) << c.config;
}

}  // namespace
