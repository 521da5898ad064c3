#include "cloud_settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "support/cloud_home.h"
#include "support/scoped_env.h"
#include "support/spdlog_capture.h"

namespace {

namespace fs = std::filesystem;
namespace ts = commands::tiloma_settings;

unsigned mode_of(const fs::path& path) {
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// The file as save writes it, with the given installId.
std::string default_file(const std::string& install_id) {
    return "{\n"
           "  \"reviewBeforePaste\": false,\n"
           "  \"reviewLongEnabled\": false,\n"
           "  \"reviewLongThreshold\": 200,\n"
           "  \"autoApproveTerms\": false,\n"
           "  \"classifyMemory\": true,\n"
           "  \"telemetryEnabled\": true,\n"
           "  \"memorySyncEnabled\": false,\n"
           "  \"cloud\": {\n"
           "    \"apiBase\": \"" +
           std::string(ts::default_api_base()) +
           "\"\n"
           "  },\n"
           "  \"installId\": \"" +
           install_id +
           "\"\n"
           "}";
}

bool is_id(const std::string& id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(CloudSettings, FirstStartWritesEveryDefaultAndAnInstallIdInAPrivateFolder) {
    test_support::CloudHome home;
    ::mkdir(home.folder().parent_path().c_str(), 0755);
    ::mkdir(home.folder().c_str(), 0755);
    home.init();

    const ts::TilomaSettings settings = ts::get();
    EXPECT_TRUE(is_id(settings.install_id)) << settings.install_id;
    ts::TilomaSettings expected;
    expected.install_id = settings.install_id;
    EXPECT_EQ(settings, expected);
    EXPECT_EQ(home.read("tiloma-settings.json"), default_file(settings.install_id));
    EXPECT_EQ(mode_of(home.folder()), 0700u);
    EXPECT_TRUE(home.files_starting("tiloma-settings.json.").empty());
}

TEST(CloudSettings, BrokenFileGivesTheDefaultsAndIsSetAsideBeforeTheRewrite) {
    const std::string cases[] = {
        R"({"telemetryEnabled": false,)",
        R"({"telemetryEnabled": false, "telemetryEnabled": false})",
        R"({"reviewLongThreshold": -1})",
        R"({"reviewLongThreshold": 2.5})",
        R"({"reviewLongThreshold": 4294967296})",
        R"({"cloud": {"apiBase": null}})",
        R"({"classifyMemory": null})",
        R"({"telemetryEnabled": false} x)",
        "{\"installId\": \"\xff\"}",
        R"([false])",
    };
    for (const std::string& text : cases) {
        test_support::CloudHome home;
        home.put("tiloma-settings.json", text);
        test_support::CapturedLogger log("commands::tiloma_settings");
        home.init();

        const ts::TilomaSettings settings = ts::get();
        ts::TilomaSettings expected;
        expected.install_id = settings.install_id;
        EXPECT_EQ(settings, expected) << text;
        EXPECT_TRUE(is_id(settings.install_id)) << text;
        EXPECT_EQ(home.read("tiloma-settings.json"), default_file(settings.install_id)) << text;
        const auto aside = home.files_starting("tiloma-settings.json.unreadable-");
        ASSERT_EQ(aside.size(), 1u) << text;
        EXPECT_EQ(*utils::read_file(aside[0]), text);
        ASSERT_EQ(log.lines().size(), 1u) << text;
        EXPECT_EQ(log.lines()[0].first, spdlog::level::warn);
    }
}

TEST(CloudSettings, KeysOfTheFileKeepTheirValuesAndTheRestTakeTheirDefaults) {
    test_support::CloudHome home;
    home.put("tiloma-settings.json", R"({"telemetryEnabled": false})");
    home.init();

    const ts::TilomaSettings settings = ts::get();
    EXPECT_FALSE(settings.telemetry_enabled);
    EXPECT_TRUE(settings.classify_memory);
    EXPECT_EQ(settings.review_long_threshold, 200u);
    EXPECT_EQ(settings.cloud.api_base, ts::default_api_base());
    EXPECT_TRUE(is_id(settings.install_id));
    std::string written = default_file(settings.install_id);
    written.replace(written.find("\"telemetryEnabled\": true"), 24, "\"telemetryEnabled\": false");
    EXPECT_EQ(home.read("tiloma-settings.json"), written);
    EXPECT_TRUE(home.files_starting("tiloma-settings.json.").empty());
}

TEST(CloudSettings, AStoredIdIsKeptAndTheFileLeftUntilTheNextSave) {
    test_support::CloudHome home;
    const std::string text = R"({"installId": "kept", "later": {"x": 1}, "cloud": {"apiBase": "https://a.example", "y": 2}})";
    home.put("tiloma-settings.json", text);
    home.init();

    ts::TilomaSettings settings = ts::get();
    EXPECT_EQ(settings.install_id, "kept");
    EXPECT_EQ(settings.cloud.api_base, "https://a.example");
    EXPECT_EQ(home.read("tiloma-settings.json"), text);

    settings.memory_sync_enabled = true;
    ASSERT_TRUE(ts::save(settings).ok());
    const std::string written = home.read("tiloma-settings.json");
    EXPECT_EQ(written.find("later"), std::string::npos);
    EXPECT_EQ(written.find("\"y\""), std::string::npos);
    EXPECT_EQ(*json::from_text<ts::TilomaSettings>(written), settings);
}

TEST(CloudSettings, DataFileBeforeAndAfterInit) {
    test_support::CloudHome home;
    const auto before = ts::data_file("x.json");
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error(), "app data dir not initialised");
    EXPECT_EQ(ts::save(ts::TilomaSettings{}).error(), "app data dir not initialised");
    EXPECT_EQ(ts::get(), ts::TilomaSettings{});

    test_support::CloudHome fresh;
    fresh.init();
    EXPECT_EQ(*ts::data_file("not-there.json"), fresh.file("not-there.json"));
}

TEST(CloudSettings, WithoutADataFolderInitGoesOnAndEveryFileFailsWithTheShellsText) {
    test_support::CloudHome home;
    ts::init({nullptr, [] { return utils::Result<fs::path>(utils::fail("no data folder here")); }});

    EXPECT_EQ(ts::data_file("tiloma-settings.json").error(), "no data folder here");
    EXPECT_EQ(ts::get(), ts::TilomaSettings{});  // the failed save left the id empty
    EXPECT_FALSE(fs::exists(home.folder()));
}

TEST(CloudSettings, ApiBaseTakesTheOverrideTheStoredBaseOrTheBuiltInOne) {
    const std::string built_in(ts::default_api_base());
    struct Case {
        const char* variable;  // null: unset
        std::string stored;
        std::string expected;
    };
    const Case cases[] = {
        {" \t ", "https://stored.example", "https://stored.example"},
        {"https://env.example// ", "https://stored.example", "https://env.example"},
        {"\xff", "https://stored.example/", "https://stored.example"},
        {nullptr, "", built_in},
        {nullptr, "  \n", built_in},
        {nullptr, " https://stored.example/// ", "https://stored.example"},
    };
    for (const Case& c : cases) {
        test_support::CloudHome home;
        home.init();
        ts::TilomaSettings settings = ts::get();
        settings.cloud.api_base = c.stored;
        ASSERT_TRUE(ts::save(settings).ok());
        test_support::ScopedEnv variable("TILOMA_API_BASE", c.variable);
        EXPECT_EQ(ts::api_base(), c.expected) << (c.variable ? c.variable : "(unset)") << " / " << c.stored;
    }
}

TEST(CloudSettings, NewIdsAreVersionFourUuidsAndAllDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 20000; ++i) {
        const std::string id = ts::new_id();
        ASSERT_TRUE(is_id(id)) << id;
        ASSERT_TRUE(seen.insert(id).second) << id;
    }
}

TEST(CloudSettings, WritePrivateLeavesTheFileOwnerOnly) {
    test_support::CloudHome home;
    home.put("private.json", "old");
    ::chmod(home.file("private.json").c_str(), 0644);
    ASSERT_TRUE(ts::write_private(home.file("private.json"), "new").ok());
    EXPECT_EQ(home.read("private.json"), "new");
    EXPECT_EQ(mode_of(home.file("private.json")), 0600u);

    const auto into_missing = ts::write_private(home.folder() / "missing" / "f.json", "x");
    ASSERT_FALSE(into_missing);
    EXPECT_EQ(into_missing.error(), "No such file or directory");
}

}  // namespace
