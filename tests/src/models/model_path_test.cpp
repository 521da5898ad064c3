/*
 * Checks how a model id becomes a file path, whether that model counts as present, and how the
 * cached model list takes part in the answer. Files are planted in the models, custom and bundled
 * folders of a temporary tree, then the downloader functions and the commands built on them are
 * asked about the same ids. An absent model still yields a path, the place its download goes, so a
 * good result does not prove that a file exists. Several tests read the captured log to tell a
 * disk scan from a cached answer, which means the logger must be in place before the call under
 * test.
 */
#include "models/model_path.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "commands/model_path.h"
#include "support/model_tree.h"
#include "support/spdlog_capture.h"

namespace {

namespace fs = std::filesystem;
using test_support::CapturedLogger;
using namespace utils::downloader;
using namespace commands::model_path;

class ModelPathTest : public test_support::ModelTreeTest {
protected:
    config::AppServices services_;

    // Recognises a disk scan by the start of its log message. If that message is reworded this
    // must follow, or the checks that expect no scan would pass without proving anything.
    bool scanned(CapturedLogger& log) {
        for (const auto& [level, text] : log.lines()) {
            if (text.starts_with("扫描默认 ASR 模型目录: ")) return true;
        }
        return false;
    }
};

// The models folder is tried before the custom folders, with both .gguf and .bin, and the bundled
// folder supplies "Shipped". When nothing matches, the result is the default .gguf path in the
// models folder.
TEST_F(ModelPathTest, ResolvingAnIdToAFile) {
    junk(models_ / "Foo-Q8_0.bin");
    junk(custom_ / "sub" / "Deep-Q8_0.gguf");
    const fs::path in_custom = junk(custom_ / "InCustom-Q8_0.gguf");
    // Folders named like model files show that the two places differ: a custom folder must hold a
    // regular file, while the models folder accepts whatever has the name.
    folder(custom_ / "Dir-Q8_0.gguf");
    folder(models_ / "DirM-Q8_0.gguf");
    junk(custom_ / "Both-Q8_0.gguf");
    junk(models_ / "Both-Q8_0.bin");
    const fs::path shipped = junk(bundled_ / "Shipped-Q8_0.gguf");
    // The first custom folder does not exist, so the search has to pass over it and carry on to
    // the second.
    write_settings({(home_ / "missing").string(), custom_.string()});

    struct Case {
        std::string id;
        fs::path expected;
    };
    const Case cases[] = {
        {"Foo-Q8_0", models_ / "Foo-Q8_0.bin"},
        {"Bar-Q8_0", models_ / "Bar-Q8_0.gguf"},          // nowhere
        {"Baz.gguf", models_ / "Baz.gguf"},               // already a file name
        {"Baz.GGUF", models_ / "Baz.GGUF.gguf"},          // the ending is case-sensitive
        {"Deep-Q8_0", models_ / "Deep-Q8_0.gguf"},        // custom folders are searched one level deep
        {"InCustom-Q8_0", in_custom},
        {"Dir-Q8_0", models_ / "Dir-Q8_0.gguf"},          // a custom folder needs a file there
        {"DirM-Q8_0", models_ / "DirM-Q8_0.gguf"},        // the models folder takes anything
        {"Both-Q8_0", models_ / "Both-Q8_0.bin"},         // the models folder's .bin before a custom .gguf
        {"Shipped-Q8_0", shipped},
    };
    for (const Case& c : cases) {
        const auto path = get_model_path(c.id, kDefaultBackend);
        ASSERT_TRUE(path.ok()) << c.id << ": " << path.error();
        EXPECT_EQ(*path, c.expected) << c.id;
    }

    CapturedLogger log;
    // An absent model is reported through two warnings while the call itself still succeeds.
    EXPECT_EQ(*get_model_path("Bar-Q8_0", "tonvera"), models_ / "Bar-Q8_0.gguf");
    EXPECT_TRUE(log.has(spdlog::level::warn, "[find_in_custom_dirs] 所有自定义目录中均未找到: Bar-Q8_0.gguf"));
    EXPECT_TRUE(log.has(spdlog::level::warn, "[get_model_path] 未找到模型文件: Bar-Q8_0.gguf, 返回默认路径（不存在）"));
}

// An id becomes part of a file path, so separators, ".." anywhere in it and embedded NUL
// characters are refused. The commands must return the same error text as get_model_path.
TEST_F(ModelPathTest, IdsThatAreNotPlainNamesAreRefused) {
    // The explicit length of 6 in the last entry keeps the NUL and what follows it. Built from the
    // literal alone, the string would end at "nul", which is a plain name.
    const std::string ids[] = {"", ".", "..", "../escape", "a/b", "/etc/passwd", "a\\b", "x..y", "..gguf",
                               std::string("nul\0in", 6)};
    CapturedLogger log;
    for (const std::string& id : ids) {
        const auto direct = get_model_path(id, kDefaultBackend);
        ASSERT_FALSE(direct.ok()) << id;
        EXPECT_TRUE(direct.error().starts_with("Invalid model id \"")) << direct.error();
        EXPECT_TRUE(direct.error().ends_with("\": a model id must be a plain file name (no path separator, no \"..\")"))
            << direct.error();
        EXPECT_EQ(get_model_path_from_preset(id).error(), direct.error());
        EXPECT_EQ(get_llm_model_path(id).error(), direct.error());
        EXPECT_EQ(get_model_storage_path_cmd(id, std::nullopt).error(), direct.error());
    }
    EXPECT_EQ(get_model_path("../escape", "tonvera").error(),
              "Invalid model id \"../escape\": a model id must be a plain file name (no path separator, no \"..\")");
    EXPECT_FALSE(scanned(log));  // refused before any scan
    // Single dots are fine, as in "3.5" or before an ending. Two in a row are what is refused.
    for (const std::string id : {"Qwen3.5-9B-Q4_K_M", "model.gguf", "a-b_c"}) EXPECT_TRUE(check_model_id(id).ok()) << id;
}

TEST_F(ModelPathTest, PresetPathsNameTheFileThePresenceCheckFound) {
    struct Case {
        std::string id;
        fs::path expected;
    };
    // Nothing on disk: where each download goes.
    const Case absent[] = {
        {"Qwen3-ASR-1.7B", models_ / "Qwen3-ASR-1.7B-Q8_0.gguf"},  // the catalogue's default file
        {"Qwen3-ASR-1.7B-Q5_K_M", models_ / "Qwen3-ASR-1.7B-Q5_K_M.gguf"},
        {"Nowhere", models_ / "Nowhere.gguf"},
    };
    // This loop has to run before the files below are made, since the F16 file changes the answer
    // for the bare id from the Q8_0 download path to itself.
    for (const Case& c : absent) EXPECT_EQ(get_model_path_from_preset(c.id).value(), c.expected) << c.id;

    const fs::path f16 = gguf(models_ / "Qwen3-ASR-1.7B-F16.gguf");
    const fs::path q5 = gguf(models_ / "Qwen3-ASR-1.7B-Q5_K_M.gguf");
    // Two levels down, this file is found through the scan behind get_model_path_from_preset,
    // whereas get_model_path looks only directly inside a custom folder.
    const fs::path deep = gguf(custom_ / "a" / "b" / "Deep-Q8_0.gguf");
    write_settings({custom_.string()});
    // A bare id takes the best file on disk, here F16 over Q5_K_M. An id with a quantisation means
    // exactly that file, so Q8_0 gives its download path although other files of the model exist.
    const Case present[] = {
        {"qwen3-asr-1.7b", f16},                                 // the scanned entry's best file
        {"Qwen3-ASR-1.7B", f16},                                 // not the catalogue's absent default
        {"Qwen3-ASR-1.7B-Q5_K_M", q5}, {"Qwen3-ASR-1.7B-q5_k_m", q5},
        {"Qwen3-ASR-1.7B-Q8_0", models_ / "Qwen3-ASR-1.7B-Q8_0.gguf"},  // absent: where it goes
        {"Deep-Q8_0", deep},                                     // two levels down in a custom folder
        {"deep", deep},
        {"Nowhere", models_ / "Nowhere.gguf"},
    };
    for (const Case& c : present) {
        const auto path = get_model_path_from_preset(c.id);
        ASSERT_TRUE(path.ok()) << c.id << ": " << path.error();
        EXPECT_EQ(*path, c.expected) << c.id;
        // The second argument has no influence on the path, so an arbitrary word serves.
        EXPECT_EQ(get_model_storage_path_cmd(c.id, "anything").value(), c.expected.string()) << c.id;
        // What is reported present is there.
        if (check_model_available_with_cache(c.id, std::nullopt, nullptr)) {
            // Checked only for ids reported as available, since for the others the path is merely
            // where a download would go.
            EXPECT_TRUE(fs::exists(*path)) << c.id;
        }
    }
    EXPECT_EQ(get_llm_model_path("Qwen3.5-9B-Q4_K_M").value(), user_data_ / "llm_models" / "Qwen3.5-9B-Q4_K_M.gguf");
}

// Ids match without regard to case and may carry the .gguf ending. A bare id is available when a
// file of that model is there, but one with a quantisation needs that very file.
TEST_F(ModelPathTest, AvailabilityByBaseIdAndQuantisation) {
    gguf(models_ / "Qwen3-ASR-1.7B-Q8_0.gguf");
    // A better file in a custom folder: the hidden one stays available.
    gguf(models_ / "x-Q5_K_M.gguf");
    gguf(custom_ / "x-Q8_0.gguf");
    write_settings({custom_.string()});
    struct Case {
        std::string id;
        bool available;
    };
    const Case cases[] = {
        {"Qwen3-ASR-1.7B-Q8_0", true}, {"Qwen3-ASR-1.7B-q8_0", true}, {"Qwen3-ASR-1.7B", true},
        {"qwen3-asr-1.7b.gguf", true}, {"Qwen3-ASR-1.7B-F16", false}, {"Other", false},
        {"x-Q8_0", true},              {"x-Q5_K_M", true},            {"x-F16", false},
        {"Qwen3.5-9B-Q4_K_M", false},  // a language model, not downloaded
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utils::downloader::check_model_available_with_cache(c.id, std::nullopt, nullptr), c.available) << c.id;
        EXPECT_EQ(check_model_exists_cmd(services_, c.id, "tonvera"), c.available) << c.id;
    }
    // Language models have a folder of their own, and the command finds this one as soon as a file
    // with the right name is in it.
    junk(user_data_ / "llm_models" / "Qwen3.5-9B-Q4_K_M.gguf");
    EXPECT_TRUE(check_model_exists_cmd(services_, "Qwen3.5-9B-Q4_K_M", std::nullopt));
}

// While the cache is valid its list is final, even where the disk disagrees: "cached-Q8_0" is
// available without a file, and "ondisk-Q8_0" is not despite having one.
TEST_F(ModelPathTest, AValidCacheAnswersAndAnInvalidOneIsNotRefilled) {
    {
        // The scope frees the cache's lock, which the commands below take themselves.
        auto cache = services_.asr_models_cache->lock();
        presets::ModelPreset cached = presets::ModelPreset::asr_preset({.id = "cached"});
        cached.downloaded_quants = {"Q8_0"};
        (*cache)->update({cached});
    }
    gguf(models_ / "ondisk-Q8_0.gguf");
    {
        CapturedLogger log;
        EXPECT_TRUE(check_model_exists_cmd(services_, "cached-Q8_0", std::nullopt));
        EXPECT_FALSE(check_model_exists_cmd(services_, "ondisk-Q8_0", std::nullopt));
        EXPECT_TRUE(log.has(spdlog::level::debug, "[check_model_available] Using cached model list (1 models)"));
        EXPECT_FALSE(scanned(log));
    }
    {
        CapturedLogger log;
        ASSERT_TRUE(invalidate_asr_models_cache(services_).ok());
        EXPECT_TRUE(log.has(spdlog::level::info, "[ASR] Cache invalidated via command"));
    }
    // A new logger starts with no lines, so a scan seen below belongs to this call.
    CapturedLogger log;
    EXPECT_TRUE(check_model_exists_cmd(services_, "ondisk-Q8_0", std::nullopt));
    EXPECT_TRUE(log.has(spdlog::level::debug, "[check_model_available] Cache invalid, scanning models..."));
    EXPECT_TRUE(scanned(log));
    auto cache = services_.asr_models_cache->lock();
    // The command scanned the disk but stored nothing, so later calls scan again until something
    // else updates the cache.
    EXPECT_FALSE((*cache)->is_valid());
    EXPECT_EQ((*cache)->models.size(), 1u);  // the stale list stays
}

TEST_F(ModelPathTest, APoisonedCacheScansAndRefusesInvalidation) {
    gguf(models_ / "ondisk-Q8_0.gguf");
    // Throwing while the guard is alive makes its destructor run during unwinding, and that is
    // what marks the lock as poisoned. The catch only keeps the test going.
    try {
        auto held = services_.asr_models_cache->lock();
        throw std::runtime_error("failed while holding");
    } catch (const std::runtime_error&) {
    }
    CapturedLogger log;
    // A poisoned cache costs speed, not the answer: the check falls back to scanning. Invalidation
    // has no such fallback and returns the lock's error.
    EXPECT_TRUE(check_model_exists_cmd(services_, "ondisk-Q8_0", std::nullopt));
    EXPECT_TRUE(log.has(spdlog::level::warn, "[check_model_available] Failed to lock cache, scanning models..."));
    const auto invalidated = invalidate_asr_models_cache(services_);
    ASSERT_FALSE(invalidated.ok());
    EXPECT_EQ(invalidated.error(), "Failed to lock cache: poisoned lock: another task failed inside");
}

}  // namespace
