#include "llm/provider_models_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/gguf_writer.h"
#include "support/scoped_env.h"
#include "utils/file.h"

namespace fs = std::filesystem;

namespace {

namespace pmc = llm::provider_models_cache;
using pmc::ProviderModelsCache;
using pmc::UtcTime;
using Names = std::vector<std::string>;
using namespace std::chrono;

// 2025-03-01T08:15:42Z plus the given nanoseconds.
UtcTime at(std::int64_t nanos = 0) {
    return sys_days{year{2025} / March / 1} + hours{8} + minutes{15} + seconds{42} + nanoseconds{nanos};
}

class ProviderModelsCacheTest : public ::testing::Test {
protected:
    void write_file(const std::string& text) {
        fs::create_directories(file_.parent_path());
        std::ofstream(file_) << text;
    }

    fs::path data_ = fs::path(test_support::temp_dir()) / "data";
    fs::path file_ = data_ / "tiloma" / "llm_provider_models.json";
};

TEST(Rfc3339, WritesUtcWithAsFewFractionDigitsAsNeeded) {
    struct Case {
        std::int64_t nanos;
        const char* text;
    };
    const Case cases[] = {
        {0, "2025-03-01T08:15:42Z"},
        {120'000'000, "2025-03-01T08:15:42.120Z"},
        {123'456'000, "2025-03-01T08:15:42.123456Z"},
        {1, "2025-03-01T08:15:42.000000001Z"},
        {999'999'999, "2025-03-01T08:15:42.999999999Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pmc::format_rfc3339(at(c.nanos)), c.text);
        EXPECT_EQ(pmc::parse_rfc3339(c.text), at(c.nanos)) << c.text;
    }
    EXPECT_EQ(pmc::format_rfc3339(UtcTime{}), "1970-01-01T00:00:00Z");
}

TEST(Rfc3339, ReadsOffsetsAndRefusesWhatIsNoDateAndTime) {
    struct Case {
        const char* text;
        std::optional<UtcTime> time;
    };
    const Case cases[] = {
        {"2025-03-01T16:15:42+08:00", at()},
        {"2025-03-01T03:45:42.5-04:30", at(500'000'000)},
        {"2025-03-01t08:15:42z", at()},
        {"2025-03-01T08:15:42.1234567891Z", at(123'456'789)},
        {"2025-03-01T08:15:42", std::nullopt},
        {"2025-03-01 08:15:42Z", std::nullopt},
        {"2025-02-29T08:15:42Z", std::nullopt},
        {"2025-03-01T24:00:00Z", std::nullopt},
        {"2025-03-01T08:15:42.Z", std::nullopt},
        {"2025-03-01T08:15:42Z ", std::nullopt},
        {"2025-03-01T08:15:42+0800", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(pmc::parse_rfc3339(c.text), c.time) << c.text;
}

// Whatever the machine's time zone, the file holds UTC times.
TEST_F(ProviderModelsCacheTest, WritesTheGoldenFileInUtc) {
    test_support::ScopedEnv tz("TZ", "Asia/Shanghai");
    tzset();
    ProviderModelsCache cache;
    cache.update("openai", {"gpt-4o", "gpt-4o-mini"}, at(123'000'000));
    cache.update("ollama", {}, at());
    cache.update("openai", {"gpt-4o", "gpt-4o"}, at(123'456'000));  // replaces the first entry
    ASSERT_TRUE(cache.save(data_).ok());
    tzset();

    const auto text = utils::read_file(file_);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, R"({
  "ollama": {
    "models": [],
    "updated_at": "2025-03-01T08:15:42Z"
  },
  "openai": {
    "models": [
      "gpt-4o",
      "gpt-4o"
    ],
    "updated_at": "2025-03-01T08:15:42.123456Z"
  }
})");
    struct stat info{};
    ASSERT_EQ(::stat(file_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const ProviderModelsCache loaded = ProviderModelsCache::load(data_);
    EXPECT_EQ(loaded.entries, cache.entries);
    EXPECT_EQ(loaded.get_models("openai"), (Names{"gpt-4o", "gpt-4o"}));
    EXPECT_EQ(loaded.get_models("ollama"), Names{});
    EXPECT_EQ(loaded.get_models("OpenAI"), std::nullopt);
    EXPECT_EQ(loaded.get_models("groq"), std::nullopt);
}

TEST_F(ProviderModelsCacheTest, LoadsOnlyAWholeFileOfTheCacheForm) {
    struct Case {
        const char* what;
        const char* text;
        std::size_t entries;
    };
    const Case cases[] = {
        {"object entry", R"({"a": {"models": ["x"], "updated_at": "2025-03-01T08:15:42Z"}})", 1},
        {"array entry", R"({"a": [["x"], "2025-03-01T16:15:42+08:00"]})", 1},
        {"unknown member ignored", R"({"a": {"models": ["x"], "note": 1, "updated_at": "2025-03-01T08:15:42Z"}})",
         1},
        {"empty object", "{}", 0},
        {"entry without updated_at", R"({"a": {"models": ["x"]}, "b": {"models": [], "updated_at": "2025-03-01T08:15:42Z"}})", 0},
        {"models twice", R"({"a": {"models": [], "models": ["x"], "updated_at": "2025-03-01T08:15:42Z"}})", 0},
        {"a time that is no RFC 3339", R"({"a": {"models": ["x"], "updated_at": "1 March 2025"}})", 0},
        {"a number among the models", R"({"a": {"models": ["x", 1], "updated_at": "2025-03-01T08:15:42Z"}})", 0},
        {"array entry of three", R"({"a": [["x"], "2025-03-01T08:15:42Z", 1]})", 0},
        {"top-level member no entry", R"({"a": ["x"]})", 0},
        {"not an object", R"([])", 0},
        {"not JSON", "{", 0},
        {"empty file", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(c.text);
        const ProviderModelsCache cache = ProviderModelsCache::load(data_);
        EXPECT_EQ(cache.entries.size(), c.entries);
        if (c.entries == 1) {
            EXPECT_EQ(cache.get_models("a"), Names{"x"});
            EXPECT_EQ(cache.entries.at("a").updated_at, at());
        }
    }
    fs::remove(file_);
    EXPECT_TRUE(ProviderModelsCache::load(data_).entries.empty());
    fs::create_directories(file_);  // a folder where the file should be
    EXPECT_TRUE(ProviderModelsCache::load(data_).entries.empty());
}

TEST_F(ProviderModelsCacheTest, AFailedSaveLeavesWhatWasThere) {
    ProviderModelsCache cache;
    cache.update("openai", {"b"}, at());

    // The folder cannot be created: a file stands where "tiloma" should be.
    const fs::path blocked = fs::path(test_support::temp_dir()) / "blocked";
    fs::create_directories(blocked);
    std::ofstream(blocked / "tiloma") << "x";
    const auto created = cache.save(blocked);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error(), "创建目录失败: Not a directory");
    EXPECT_EQ(utils::read_file(blocked / "tiloma").value(), "x");

    // The file's place is a folder: the replacement fails, the folder stays.
    fs::create_directories(file_ / "inside");
    const auto replaced = cache.save(data_);
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(replaced.error(), "写入文件失败: Is a directory");
    EXPECT_TRUE(fs::is_directory(file_ / "inside"));
    EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator()), 1);
}

// Overlapping refreshes of different providers keep every entry.
TEST_F(ProviderModelsCacheTest, OverlappingStoresKeepEachOthersEntries) {
    constexpr int kProviders = 8;
    constexpr int kRounds = 5;
    std::vector<std::thread> threads;
    for (int p = 0; p < kProviders; ++p) {
        threads.emplace_back([&, p] {
            for (int round = 0; round < kRounds; ++round) {
                const auto stored = pmc::store_models(data_, "p" + std::to_string(p), {std::to_string(round)});
                EXPECT_TRUE(stored.ok()) << stored.error();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    const ProviderModelsCache cache = ProviderModelsCache::load(data_);
    ASSERT_EQ(cache.entries.size(), static_cast<std::size_t>(kProviders));
    for (int p = 0; p < kProviders; ++p) {
        EXPECT_EQ(cache.get_models("p" + std::to_string(p)), Names{std::to_string(kRounds - 1)});
    }
}

}  // namespace
