/*
 * Sends settings commands through the dispatcher and compares the places where the record shows
 * up: the answer, the module's own get(), the JSON file and the change event. An accepted record
 * must agree in all of them, while a refused or unsaved one must leave the stored record alone and
 * send nothing. The fixture sets up a temporary home before each test, and the last test starts
 * the module again with its own folder lookup.
 */
#include "commands/tiloma_settings.h"

#include <gtest/gtest.h>

#include "src/dispatcher/harness.h"
#include "support/cloud_home.h"
#include "support/scoped_env.h"

namespace {

namespace ts = commands::tiloma_settings;

class TilomaSettingsCommands : public ::testing::Test {
protected:
    void SetUp() override { home.init(); }

    // Takes raw JSON text rather than a record, so tests can send values that no TilomaSettings
    // could hold.
    std::string set(const std::string& settings) {
        return app.answer_text("tiloma_set_settings", R"({"settings":)" + settings + "}");
    }

    test_support::CloudHome home;
    test_support::DispatchHarness app;
};

TEST_F(TilomaSettingsCommands, GetAnswersTheStoredRecord) {
    EXPECT_EQ(app.answer_text("tiloma_get_settings"), json::to_compact(ts::get()));
    // The file is read and written again in compact form, so its layout does not matter to the
    // comparison.
    EXPECT_EQ(json::to_compact(*json::from_text<ts::TilomaSettings>(home.read("tiloma-settings.json"))),
              app.answer_text("tiloma_get_settings"));
}

TEST_F(TilomaSettingsCommands, SetKeepsTheStoredIdAndSendsExactlyWhatItAnswers) {
    const std::string stored_id = ts::get().install_id;
    const std::string answer = set(R"({"installId":"x","reviewBeforePaste":true,"cloud":{"apiBase":"https://b.example"}})");

    // Starts from a default record, so the fields the request leaves out are compared too. The id
    // "x" from the request must not survive.
    ts::TilomaSettings expected;
    expected.review_before_paste = true;
    expected.cloud.api_base = "https://b.example";
    expected.install_id = stored_id;
    EXPECT_EQ(answer, json::to_compact(expected));
    EXPECT_EQ(ts::get(), expected);
    EXPECT_EQ(*json::from_text<ts::TilomaSettings>(home.read("tiloma-settings.json")), expected);
    const auto sent = app.events.named("tiloma-settings-changed");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload, answer);
    EXPECT_EQ(sent[0].window, "");
}

TEST_F(TilomaSettingsCommands, DefaultApiBaseIsTheBuiltInOneWhateverIsStoredOrSet) {
    const std::string built_in = json::to_compact(std::string(ts::default_api_base()));
    EXPECT_EQ(app.answer_text("tiloma_get_default_api_base"), built_in);

    set(R"({"cloud":{"apiBase":"https://stored.example"}})");
    test_support::ScopedEnv base("TILOMA_API_BASE", "https://override.example");
    // Proves that the override is in force; without this the last check could pass for the wrong
    // reason.
    ASSERT_EQ(ts::api_base(), "https://override.example");
    EXPECT_EQ(app.answer_text("tiloma_get_default_api_base"), built_in);
}

TEST_F(TilomaSettingsCommands, ThresholdIsKeptWithinItsRange) {
    struct Case {
        const char* given;
        std::uint32_t stored;
    };
    // Values are clamped at both ends: 19 becomes 20 and 100001 becomes 100000. 4000000000 still
    // fits 32 unsigned bits, so it is clamped as well and not refused.
    const Case cases[] = {{"0", 20}, {"19", 20}, {"20", 20}, {"100000", 100000}, {"100001", 100000}, {"4000000000", 100000}};
    for (const Case& c : cases) {
        set(std::string(R"({"reviewLongThreshold":)") + c.given + "}");
        EXPECT_EQ(ts::get().review_long_threshold, c.stored) << c.given;
    }
}

TEST_F(TilomaSettingsCommands, ARecordThatDoesNotReadChangesNothing) {
    const ts::TilomaSettings before = ts::get();
    for (const char* settings : {R"({"reviewLongThreshold":-1})", R"({"cloud":{"apiBase":null}})", R"("x")"}) {
        EXPECT_TRUE(set(settings).starts_with("error: ")) << settings;
    }
    EXPECT_EQ(ts::get(), before);
    EXPECT_TRUE(app.events.events().empty());
}

TEST_F(TilomaSettingsCommands, AFailedSaveIsTheErrorAndSendsNothing) {
    const ts::TilomaSettings before = ts::get();
    // A folder in place of the file makes the save fail; the file must be removed before the
    // folder can be created.
    std::filesystem::remove(home.file("tiloma-settings.json"));
    std::filesystem::create_directory(home.file("tiloma-settings.json"));

    EXPECT_EQ(set(R"({"reviewBeforePaste":true})"), "error: Is a directory");
    EXPECT_TRUE(app.events.events().empty());
    // The old settings stay in force in memory too, so they never run ahead of the file.
    EXPECT_EQ(app.answer_text("tiloma_get_settings"), json::to_compact(before));
}

TEST_F(TilomaSettingsCommands, AnEmptyStoredIdIsReplacedByANewOne) {
    // The folder lookup fails during setup, so no id is stored, and works later.
    ts::detail::reset();
    // Captured by reference below, so changing it later changes what the lookup answers.
    bool available = false;
    ts::init({nullptr, [&]() -> utils::Result<std::filesystem::path> {
                  if (!available) return utils::fail("not yet");
                  return home.folder();
              }});
    ASSERT_TRUE(ts::get().install_id.empty());

    available = true;
    // Even a request without fields gives the record an id once the folder can be found.
    const auto settings = json::from_text<ts::TilomaSettings>(set("{}"));
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->install_id.size(), 36u);
    EXPECT_EQ(ts::get().install_id, settings->install_id);
}

}  // namespace
