/*
 * Runs the scanner on small model files in a temporary folder tree, from a single file up to the
 * complete scan. One file becomes a preset from its name, its head and the catalogue; a folder
 * scan merges files with the same id into one entry with several quantisations; the complete scan
 * joins the models folder, the folders named in the settings and the shipped folder, in that
 * order. Problems with a folder or with the settings end up as log lines and not as errors, so
 * many tests start capturing the log before they call the scanner.
 */
#include "models/asr_scanner.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "catalog/asr.h"
#include "catalog/catalog.h"
#include "support/model_tree.h"
#include "support/spdlog_capture.h"

namespace {

namespace fs = std::filesystem;
using presets::ModelPreset;
using presets::asr_scanner::scan_available_asr_models;
using presets::asr_scanner::scan_gguf_model;
using presets::asr_scanner::scan_single_directory;
using presets::asr_scanner::scan_single_directory_recursive;
using test_support::CapturedLogger;
using Strings = std::vector<std::string>;

class AsrScannerTest : public test_support::ModelTreeTest {};

// Keeps the order of the scan, so comparing the ids also checks how the entries are sorted.
std::vector<std::string> ids_of(const std::vector<ModelPreset>& presets) {
    std::vector<std::string> ids;
    for (const ModelPreset& preset : presets) ids.push_back(preset.id);
    return ids;
}

// The id is the file name without its quantisation, so all three files are one model, although one
// lies in a subfolder and ends in .bin. The preset describes the best file, F16, and the list runs
// from best to worst whatever the order on disk.
TEST_F(AsrScannerTest, TheBestQuantisationOfAFolderWinsAndAllAreListed) {
    const fs::path q8 = gguf(models_ / "model-Q8_0.gguf", "whisper");
    const fs::path f16 = gguf(models_ / "model-F16.gguf", "whisper");
    const fs::path q5 = gguf(models_ / "sub" / "model-Q5_K_M.bin", "whisper");

    const std::vector<ModelPreset> found = scan_single_directory(models_);
    ASSERT_EQ(found.size(), 1u);
    const ModelPreset& model = found[0];
    EXPECT_EQ(model.id, "model");
    EXPECT_EQ(model.quant, "F16");
    EXPECT_EQ(model.filename, "model-F16.gguf");
    EXPECT_EQ(model.path, f16.string());
    EXPECT_EQ(model.downloaded_quants, (Strings{"F16", "Q8_0", "Q5_K_M"}));
    EXPECT_EQ(model.active_quant, "F16");
    EXPECT_EQ(model.quant_paths, (std::map<std::string, std::string>{
                                     {"F16", f16.string()}, {"Q8_0", q8.string()}, {"Q5_K_M", q5.string()}}));
}

TEST_F(AsrScannerTest, OnlyBaseQuantNamesWithALowerCaseGgufOrBinEndingAreListed) {
    struct Case {
        std::string name;
        bool listed;
    };
    // The name must end in a hyphen and a quantisation, in either case, followed by a lower-case
    // ending. An underscore in place of the hyphen is not enough. The name that is not UTF-8 fails
    // because "unknown" has no quantisation in it.
    const Case cases[] = {
        {"model-Q8_0.gguf", true},   {"model-q4_k_m.bin", true},   {"model.gguf", false},
        {"model-final.gguf", false}, {"model_Q8_0.gguf", false},   {"model-Q8_0.GGUF", false},
        {"model-Q8_0.tmp", false},   {"model-Q8_0.gguf.tmp", false}, {".gguf", false},
        {"model-\xff-Q8_0.gguf", false},  // not UTF-8: read as "unknown"
    };
    for (const Case& c : cases) {
        // The position of the case in the array names its folder, so each scan sees exactly one
        // file.
        const fs::path dir = folder(custom_ / std::to_string(&c - cases));
        // The content is not a model at all, which shows that the name alone decides whether a
        // file is listed.
        junk(dir / c.name);
        EXPECT_EQ(scan_single_directory_recursive(dir, 0).size(), c.listed ? 1u : 0u) << c.name;
    }
}

TEST_F(AsrScannerTest, AFolderWhoseNameIsNotUtf8StillYieldsItsModelsWithAReplacedPathText) {
    const fs::path dir = folder(custom_ / "bad\xff");
    gguf(dir / "model-Q8_0.gguf");
    const std::vector<ModelPreset> found = scan_single_directory_recursive(custom_, 0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].filename, "model-Q8_0.gguf");
    // The byte 0xFF is replaced by the three bytes of U+FFFD in the text of the path. The file
    // name is valid by itself and stays as it is.
    EXPECT_EQ(found[0].path, (custom_ / "bad\xEF\xBF\xBD" / "model-Q8_0.gguf").string());
}

TEST_F(AsrScannerTest, FilesUpToTwoFolderLevelsDownAreFound) {
    gguf(models_ / "top-Q8_0.gguf");
    gguf(models_ / "a" / "one-Q8_0.gguf");
    gguf(models_ / "a" / "b" / "two-Q8_0.gguf");
    gguf(models_ / "a" / "b" / "c" / "three-Q8_0.gguf");
    // A link back up is walked only to the depth limit.
    fs::create_directory_symlink(models_, models_ / "a" / "loop");

    // "three" lies three levels down and is left out. The link is itself two levels down, so the
    // scan reaches "top" a second time through it and then stops; both finds have the same id and
    // give one entry.
    std::vector<std::string> ids = ids_of(scan_single_directory(models_));
    EXPECT_EQ(ids, (Strings{"one", "top", "two"}));
}

// A missing folder is normal before the first download and is logged as info, while a path that
// exists but cannot be listed is a warning with the system's reason. Both give an empty list.
TEST_F(AsrScannerTest, AMissingOrUnlistableFolderYieldsNothing) {
    CapturedLogger log;
    EXPECT_TRUE(scan_single_directory_recursive(home_ / "nowhere", 0).empty());
    EXPECT_TRUE(log.has(spdlog::level::info, "ASR 模型目录不存在: " + (home_ / "nowhere").string()));
    const fs::path file = junk(home_ / "plain-Q8_0.gguf");
    EXPECT_TRUE(scan_single_directory_recursive(file, 0).empty());
    EXPECT_TRUE(log.has(spdlog::level::warn, "无法读取 ASR 模型目录 " + file.string() + ": Not a directory"));
}

TEST_F(AsrScannerTest, ACatalogueFileTakesTheCatalogueFieldsAndItsOwnSize) {
    const fs::path file = gguf(models_ / "Qwen3-ASR-1.7B-Q8_0.gguf");
    // The file grows behind its head, which stays readable. 1717986918 bytes divided by 1048576 is
    // about 1638.4, which is shown as "1638MB", so the size comes from the file and not from the
    // catalogue.
    fs::resize_file(file, 1717986918);  // sparse
    const catalog::CatalogModel* model = catalog::find_model("Qwen3-ASR-1.7B");
    ASSERT_NE(model, nullptr);
    const ModelPreset from_catalogue = model->to_preset();

    CapturedLogger log;
    // The file name without its quantisation finds the catalogue entry, and the id then takes the
    // lower-case form used there.
    const auto found = scan_gguf_model(file, presets::asr::get_asr_presets());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->id, "qwen3-asr-1.7b");
    EXPECT_EQ(found->name, model->name);
    EXPECT_EQ(found->size, "1638MB");
    EXPECT_EQ(found->description, model->description);
    EXPECT_EQ(found->download_urls, from_catalogue.download_urls);
    EXPECT_EQ(found->accuracy_score, from_catalogue.accuracy_score);
    EXPECT_EQ(found->speed_score, from_catalogue.speed_score);
    // The head names no languages: the catalogue's, with one warning.
    EXPECT_EQ(found->languages, model->languages);
    EXPECT_TRUE(log.has(spdlog::level::warn, "[Scanner] GGUF 缺少语言信息，尝试使用预设 fallback: Qwen3-ASR-1.7B-Q8_0"));
    // A readable head always says no streaming; the rest comes from the catalogue.
    EXPECT_EQ(found->supports_streaming, false);
    EXPECT_EQ(found->supports_auto_detect, model->capabilities.lang_detect);
    EXPECT_EQ(found->supports_translation, model->capabilities.translate);
    EXPECT_EQ(found->backend, backends::BackendType::Tonvera);
    EXPECT_EQ(found->quant, "Q8_0");
    EXPECT_EQ(found->filename, "Qwen3-ASR-1.7B-Q8_0.gguf");
    EXPECT_EQ(found->path, file.string());
}

TEST_F(AsrScannerTest, OtherFilesAreDescribedFromTheirProbe) {
    struct Case {
        std::string file;
        std::optional<std::string> architecture;  // none with readable: no architecture key
        bool readable;
        std::string name;
        std::string description;
        Strings languages;
        // An empty flag means that nothing is known, which is not the same as false. A readable
        // head of an unknown architecture sets streaming to false and leaves the other two empty.
        std::optional<bool> streaming;
        std::optional<bool> translation;
        std::optional<bool> detect;
    };
    // Names come from the file name: the quantisation is dropped, hyphens become spaces and words
    // get a capital. The architecture leads the description, and without one a general text for
    // user models is used.
    const Case cases[] = {
        {"my-model-Q8_0.gguf", std::nullopt, true, "My Model", "用户自定义 GGUF 模型", {"zh", "en"}, false,
         std::nullopt, std::nullopt},
        {"custom-whisper-Q8_0.gguf", "whisper", true, "Custom Whisper", "WhisperGGUF 模型，批量转录", {"zh", "en"},
         false, true, true},
        {"own-arch-F16.bin", "my_arch", true, "Own Arch", "my_archGGUF 模型，批量转录", {"zh", "en"}, false,
         std::nullopt, std::nullopt},
        // An unreadable head: the probe's file-name guess.
        {"parakeet-tiny-Q4_0.gguf", std::nullopt, false, "Parakeet Tiny", "ParakeetGGUF 模型，支持流式转录", {"en"},
         true, false, true},
    };
    for (const Case& c : cases) {
        const fs::path file = c.readable ? gguf(custom_ / c.file, c.architecture) : junk(custom_ / c.file);
        const auto found = scan_gguf_model(file, presets::asr::get_asr_presets());
        ASSERT_TRUE(found.has_value()) << c.file;
        EXPECT_EQ(found->name, c.name) << c.file;
        EXPECT_EQ(found->description, c.description) << c.file;
        EXPECT_EQ(found->languages, c.languages) << c.file;
        EXPECT_EQ(found->supports_streaming, c.streaming) << c.file;
        EXPECT_EQ(found->supports_translation, c.translation) << c.file;
        EXPECT_EQ(found->supports_auto_detect, c.detect) << c.file;
        // These files hold far less than a megabyte, so the size in whole megabytes is zero.
        EXPECT_EQ(found->size, "0MB") << c.file;
        EXPECT_TRUE(found->download_urls.empty()) << c.file;
        EXPECT_FALSE(found->accuracy_score.has_value()) << c.file;
    }
}

// Languages are looked for in the head, then in the presets, and then set to a default. Each of
// the first two steps that finds nothing logs its own warning.
TEST_F(AsrScannerTest, AFileWithoutLanguagesAnywhereGetsChineseAndEnglishWithTwoWarnings) {
    const fs::path file = gguf(custom_ / "plain-Q8_0.gguf");
    CapturedLogger log;
    const auto found = scan_gguf_model(file, presets::asr::get_asr_presets());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->languages, (Strings{"zh", "en"}));
    EXPECT_TRUE(log.has(spdlog::level::warn, "[Scanner] GGUF 缺少语言信息，尝试使用预设 fallback: plain-Q8_0"));
    EXPECT_TRUE(log.has(spdlog::level::warn, "[Scanner] 预设也缺少语言信息，使用默认值: plain-Q8_0"));
}

TEST_F(AsrScannerTest, ALaterFolderReplacesAnEntryOnlyWithAStrictlyBetterQuantisation) {
    struct Case {
        std::string in_models;
        std::string in_custom;
        std::string kept_quant;
        Strings downloaded;
        std::string log_line;
        spdlog::level::level_enum level;
    };
    // A tie keeps the file of the earlier folder, so the models folder wins with Q8_0 against
    // Q8_0. The list of quantisations is sorted from best to worst whichever folder each came
    // from.
    const Case cases[] = {
        {"Q5_K_M", "Q8_0", "Q8_0", {"Q8_0", "Q5_K_M"}, "[Scanner] 替换为更高精度版本: x (Q8_0 > Q5_K_M)",
         spdlog::level::info},
        {"Q8_0", "Q5_K_M", "Q8_0", {"Q8_0", "Q5_K_M"}, "[Scanner] 保留现有版本: x (Q8_0 >= Q5_K_M)",
         spdlog::level::debug},
        {"Q8_0", "Q8_0", "Q8_0", {"Q8_0"}, "[Scanner] 保留现有版本: x (Q8_0 >= Q8_0)", spdlog::level::debug},
    };
    for (const Case& c : cases) {
        // Both folders are emptied first, as a file left by the previous case would add a
        // quantisation to "x".
        fs::remove_all(models_);
        fs::remove_all(custom_);
        const fs::path in_models = gguf(models_ / ("x-" + c.in_models + ".gguf"));
        // A second model after "x" shows that a replaced entry keeps its position in the list.
        gguf(models_ / "zz-Q8_0.gguf");
        const fs::path in_custom = gguf(custom_ / ("x-" + c.in_custom + ".gguf"));
        write_settings({custom_.string()});

        CapturedLogger log;
        const std::vector<ModelPreset> found = scan_available_asr_models();
        ASSERT_EQ(ids_of(found), (Strings{"x", "zz"})) << c.log_line;
        const ModelPreset& x = found[0];
        // Only a replacement is logged at info level, so the level also tells which folder's path
        // to expect.
        const bool replaced = c.level == spdlog::level::info;
        EXPECT_EQ(x.quant, c.kept_quant);
        EXPECT_EQ(x.path, (replaced ? in_custom : in_models).string());
        EXPECT_EQ(x.active_quant, c.kept_quant);
        // Both folders' quantisations stay reachable.
        EXPECT_EQ(x.downloaded_quants, c.downloaded);
        EXPECT_EQ(x.quant_paths.at(c.in_models), in_models.string());
        // With equal quantisations the map has one slot, and it keeps the file from the models
        // folder.
        if (c.in_models != c.in_custom) {
            EXPECT_EQ(x.quant_paths.at(c.in_custom), in_custom.string());
        }
        EXPECT_TRUE(log.has(c.level, c.log_line)) << c.log_line;
        // The count covers new ids only, so it is 0 even when the file from this folder replaced
        // the entry.
        EXPECT_TRUE(log.has(spdlog::level::info, "自定义目录 " + custom_.string() + " 扫描到 0 个新模型"));
    }
}

TEST_F(AsrScannerTest, ExtraFoldersComeAfterTheModelsFolderInOrderAndBadOnesAreSkipped) {
    gguf(models_ / "base-Q8_0.gguf");
    gguf(custom_ / "first" / "one-Q8_0.gguf");
    gguf(custom_ / "second" / "two-Q8_0.gguf");
    gguf(bundled_ / "shipped-Q8_0.gguf");
    gguf(models_ / "models-copy-Q8_0.gguf");
    const fs::path file = junk(custom_ / "a-file");
    const std::string missing = (custom_ / "missing").string();
    // The same folder spelt another way. The scanner has to compare the folders rather than the
    // text, or it would scan the models folder twice.
    const std::string models_again = models_.string() + "/./";
    write_settings({(custom_ / "second").string(), missing, file.string(), models_again, (custom_ / "first").string()});

    CapturedLogger log;
    const std::vector<ModelPreset> found = scan_available_asr_models();
    // "two" precedes "one" because the settings name its folder first: ids are sorted within a
    // folder but not across folders. The three unusable settings entries are skipped without
    // stopping the scan.
    EXPECT_EQ(ids_of(found), (Strings{"base", "models-copy", "two", "one", "shipped"}));
    EXPECT_TRUE(log.has(spdlog::level::warn, "自定义 ASR 模型目录不存在: " + missing));
    EXPECT_TRUE(log.has(spdlog::level::warn, "自定义 ASR 模型路径不是目录: " + file.string()));
    EXPECT_TRUE(log.has(spdlog::level::debug, "自定义目录与默认目录相同，跳过: " + models_again));
    EXPECT_TRUE(log.has(spdlog::level::info, "默认目录扫描到 2 个模型"));
    EXPECT_TRUE(log.has(spdlog::level::info, "扫描自定义 ASR 模型目录: " + bundled_.string()));
    EXPECT_TRUE(log.has(spdlog::level::info, "总共扫描到 5 个 ASR 模型"));
}

TEST_F(AsrScannerTest, UnreadableSettingsStillScanTheModelsAndShippedFolders) {
    gguf(models_ / "base-Q8_0.gguf");
    gguf(bundled_ / "shipped-Q8_0.gguf");
    // These bytes can never occur in UTF-8, so reading the settings fails before any JSON is
    // parsed. Only the folders named in the settings are lost.
    junk(user_data_ / "config.json", "\xff\xfe");
    CapturedLogger log;
    EXPECT_EQ(ids_of(scan_available_asr_models()), (Strings{"base", "shipped"}));
    EXPECT_TRUE(log.has(spdlog::level::warn,
                        "无法加载配置文件获取自定义模型目录: Failed to read config file: stream did not contain valid UTF-8"));
}

TEST_F(AsrScannerTest, NoModelsFolderGivesAnEmptyList) {
    // With a plain file in place of the data folder, there can be no models folder below it, and
    // the scan gives up with a warning.
    junk(user_data_, "a file where the folder should be");
    CapturedLogger log;
    EXPECT_TRUE(scan_available_asr_models().empty());
    bool warned = false;
    // Only the start of the message is compared, because the rest is the reason for the failure.
    for (const auto& [level, text] : log.lines()) warned |= text.starts_with("无法获取 ASR 模型存储目录: ");
    EXPECT_TRUE(warned);
}

}  // namespace
