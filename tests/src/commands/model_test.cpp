/*
 * Covers how the ASR model list is merged from scanned files and the catalogue, and how its cache
 * behaves between requests. build_model_list_from_presets is called directly for order, hiding,
 * sizes and path look-up. get_asr_model_list scans only when the cache is invalid, stores the
 * scanned presets and builds the list from them on each request. A file added later therefore
 * stays unseen until the cache is invalidated, while capability updates edit the cached presets
 * and show up at once.
 */
#include "commands/model.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/asr.h"
#include "models/asr_scanner.h"
#include "support/model_tree.h"
#include "support/spdlog_capture.h"

namespace {

namespace fs = std::filesystem;
using commands::model::AsrModelWithStatus;
using commands::model::build_model_list_from_presets;
using presets::ModelPreset;
using test_support::CapturedLogger;
using Strings = std::vector<std::string>;

class ModelListTest : public test_support::ModelTreeTest {
protected:
    config::AppServices services_;

    // Throws while the guard is held, so the guard is released by unwinding and leaves the lock
    // poisoned for later callers.
    void poison_cache() {
        try {
            auto held = services_.asr_models_cache->lock();
            throw std::runtime_error("failed while holding");
        } catch (const std::runtime_error&) {
        }
    }
};

Strings ids_of(const std::vector<AsrModelWithStatus>& list) {
    Strings ids;
    for (const AsrModelWithStatus& entry : list) ids.push_back(entry.preset.id);
    return ids;
}

// Takes the expected ids from the catalogue itself, in its own order, so the tests keep working
// when models are added to it.
Strings catalogue_ids() {
    Strings ids;
    for (const ModelPreset& preset : presets::asr::get_asr_presets()) ids.push_back(preset.id);
    return ids;
}

// Stands in for a scan result. Without a path, the list builder looks for a file by the id in the
// models folder.
ModelPreset preset_with(std::string id, std::optional<std::string> path) {
    ModelPreset preset = ModelPreset::asr_preset_with_filename({.id = std::move(id)}, std::move(path), std::nullopt,
                                                               std::nullopt);
    return preset;
}

TEST_F(ModelListTest, NothingScannedListsTheCatalogueAsNotDownloaded) {
    const std::vector<AsrModelWithStatus> list = build_model_list_from_presets({});
    // Asserted, not just expected, because list[0] is read further down.
    ASSERT_EQ(ids_of(list), catalogue_ids());
    for (const AsrModelWithStatus& entry : list) {
        EXPECT_FALSE(entry.downloaded);
        EXPECT_FALSE(entry.path.has_value());
        EXPECT_FALSE(entry.size_mb.has_value());
        EXPECT_TRUE(entry.downloaded_quants.empty());
        EXPECT_FALSE(entry.active_quant.has_value());
        // The variants on offer come from the catalogue, so they are filled in although nothing
        // has been downloaded.
        EXPECT_EQ(entry.quant_variants.size(), catalog::find_model(entry.preset.id)->get_quant_variants().size());
    }
    // Every key is written, absent values as null.
    const std::string text = json::to_compact(list[0]);
    EXPECT_TRUE(text.find(R"("downloaded":false,"path":null,"sizeMb":null,"quantVariants":[{"quant":)") !=
                std::string::npos)
        << text;
    // Matching the end of the text also fixes the key order: activeQuant is written last.
    EXPECT_TRUE(text.ends_with(R"("downloadedQuants":[],"activeQuant":null})")) << text;
}

TEST_F(ModelListTest, ScannedModelsComeFirstAndHideTheCatalogueModelOfTheirBaseId) {
    // Two quantisations of one model become a single list entry whose id is the lower-case base
    // name, "qwen3-asr-1.7b".
    gguf(models_ / "Qwen3-ASR-1.7B-Q8_0.gguf");
    gguf(models_ / "Qwen3-ASR-1.7B-F16.gguf");
    gguf(models_ / "my-own-Q4_0.gguf", "whisper");
    const std::vector<ModelPreset> scanned = presets::asr_scanner::scan_available_asr_models();

    CapturedLogger log;
    const std::vector<AsrModelWithStatus> list = build_model_list_from_presets(scanned);
    // Scanned models come before all catalogue ones. The catalogue's "Qwen3-ASR-1.7B" differs from
    // the scanned base id only in case and is left out, so the model is not listed twice.
    Strings expected = {"my-own", "qwen3-asr-1.7b"};
    for (const std::string& id : catalogue_ids()) {
        if (id != "Qwen3-ASR-1.7B") expected.push_back(id);
    }
    ASSERT_EQ(ids_of(list), expected);
    const AsrModelWithStatus& qwen = list[1];
    EXPECT_TRUE(qwen.downloaded);
    // With both files present, F16 is the active one and supplies the path, although the Q8_0 file
    // was written first.
    EXPECT_EQ(qwen.path, (models_ / "Qwen3-ASR-1.7B-F16.gguf").string());
    // Sizes are whole mebibytes rounded down, so these tiny files count as 0, which is still a
    // value and not null.
    EXPECT_EQ(qwen.size_mb, 0u);
    EXPECT_EQ(qwen.downloaded_quants, (Strings{"F16", "Q8_0"}));
    EXPECT_EQ(qwen.active_quant, "F16");
    EXPECT_EQ(qwen.quant_variants.size(), 3u);  // catalogue look-up ignores case
    EXPECT_TRUE(list[0].quant_variants.empty());
    EXPECT_TRUE(log.has(spdlog::level::debug,
                        "[ASR] Skipping undownloaded preset 'Qwen3-ASR-1.7B' (base_id='qwen3-asr-1.7b') - already "
                        "downloaded"));
    // Both scanned models exist on disk, so everything else in the list is a catalogue preset:
    // total minus 2.
    EXPECT_TRUE(log.has(spdlog::level::info, fmt::format("[ASR] Total {} models (2 downloaded, {} presets)",
                                                         list.size(), list.size() - 2)));
}

TEST_F(ModelListTest, AFileDeletedAfterTheScanIsListedAsNotDownloaded) {
    // A stale lower-case entry: the catalogue model of its base id is listed too.
    const std::vector<AsrModelWithStatus> stale =
        build_model_list_from_presets({preset_with("qwen3-asr-1.7b", (models_ / "gone-Q8_0.gguf").string())});
    // Asserted first because a path to a missing file is dropped altogether: the entry stays, but
    // without path and size.
    ASSERT_FALSE(stale[0].downloaded);
    EXPECT_FALSE(stale[0].path.has_value());
    EXPECT_FALSE(stale[0].size_mb.has_value());
    // One more than the catalogue: only a downloaded entry hides a catalogue model by its base id,
    // and this one is no longer downloaded, so both spellings are listed.
    EXPECT_EQ(stale.size(), catalogue_ids().size() + 1);

    // One with exactly the catalogue's id hides it.
    const std::vector<AsrModelWithStatus> same_id =
        build_model_list_from_presets({preset_with("Qwen3-ASR-1.7B", std::nullopt)});
    // An identical id replaces the catalogue entry even when nothing is downloaded, so the count
    // does not grow.
    EXPECT_EQ(same_id.size(), catalogue_ids().size());
}

TEST_F(ModelListTest, SizesOfFilesAndFoldersOneLevelDeep) {
    const fs::path model_dir = folder(custom_ / "folder-model");
    junk(model_dir / "a.bin");
    fs::resize_file(model_dir / "a.bin", 1 << 20);
    junk(model_dir / "b.bin");
    fs::resize_file(model_dir / "b.bin", 2 << 20);
    junk(model_dir / "inner" / "big.bin");
    fs::resize_file(model_dir / "inner" / "big.bin", 64 << 20);  // not counted
    struct stat inner{};
    // The folder's own entry size depends on the file system, so it is measured here instead of
    // assumed.
    ASSERT_EQ(::lstat((model_dir / "inner").c_str(), &inner), 0);
    const fs::path small = junk(custom_ / "small.gguf", "x");

    const auto list = build_model_list_from_presets(
        {preset_with("folder", model_dir.string()), preset_with("small", small.string())});
    // The two direct files give 1 MiB + 2 MiB, and "inner" adds only the size of its directory
    // entry. With an entry of 4096 bytes that is 3149824 >> 20 = 3. Had the look-up gone deeper,
    // the 64 MiB file would show.
    EXPECT_EQ(list[0].size_mb, ((3u << 20) + static_cast<std::uint64_t>(inner.st_size)) >> 20);
    // One byte shifted right by 20 is 0, yet the file counts as present and its path is kept.
    EXPECT_EQ(list[1].size_mb, 0u);
    EXPECT_EQ(list[1].path, small.string());
}

TEST_F(ModelListTest, APresetWithoutAPathIsLookedForInTheModelsFolder) {
    junk(models_ / "only-bin.bin");
    junk(models_ / "both.gguf");
    junk(models_ / "both.bin");
    // Same id as the first entry, so the missing backend is the only reason why only-bin.bin is
    // not found for it. The two entries also show that equal ids among the given presets are not
    // merged.
    ModelPreset no_backend = preset_with("only-bin", std::nullopt);
    no_backend.backend.reset();
    const auto list = build_model_list_from_presets(
        {preset_with("only-bin", std::nullopt), no_backend, preset_with("both", std::nullopt)});
    EXPECT_EQ(list[0].path, (models_ / "only-bin.bin").string());
    EXPECT_FALSE(list[1].downloaded);
    // When both endings exist, .gguf is preferred to .bin.
    EXPECT_EQ(list[2].path, (models_ / "both.gguf").string());
}

TEST_F(ModelListTest, NoModelsFolderGivesAnEmptyListAndNoError) {
    // A regular file now sits where the user data folder belongs, so the models folder below it
    // cannot be had.
    junk(user_data_, "a file where the folder should be");
    CapturedLogger log;
    const auto list = commands::model::get_asr_model_list(services_);
    ASSERT_TRUE(list.ok()) << list.error();
    // Not even the catalogue is listed in this case. The caller sees a success, and only the log
    // tells why the list is empty.
    EXPECT_TRUE(list->empty());
    EXPECT_TRUE(log.has(spdlog::level::err, "[ASR] Failed to get model storage dir"));
}

TEST_F(ModelListTest, TheSecondRequestUsesTheCacheUntilItIsInvalidated) {
    gguf(models_ / "first-Q8_0.gguf");
    {
        CapturedLogger log;
        const auto list = commands::model::get_asr_model_list(services_);
        ASSERT_TRUE(list.ok()) << list.error();
        EXPECT_EQ((*list)[0].preset.id, "first");
        EXPECT_TRUE(log.has(spdlog::level::info, "[ASR] Cache invalid, scanning models..."));
        EXPECT_TRUE(log.has(spdlog::level::info, "[ASR] Found 1 available models in directory"));
        EXPECT_TRUE(log.has(spdlog::level::info, "[ASR] Cache updated with 1 models"));
    }
    gguf(models_ / "second-Q8_0.gguf");
    {
        CapturedLogger log;
        const auto list = commands::model::get_asr_model_list(services_);
        ASSERT_TRUE(list.ok()) << list.error();
        // Index 1 is already the first catalogue model, so the cached scan holds "first" alone.
        EXPECT_EQ((*list)[1].preset.id, catalogue_ids()[0]);  // second is not seen
        EXPECT_TRUE(log.has(spdlog::level::info, "[ASR] Using cached model list (1 models)"));
        EXPECT_FALSE(log.has(spdlog::level::info, "[ASR] Cache invalid, scanning models..."));
    }
    // A fresh scan leaves the cache alone.
    EXPECT_EQ(commands::model::scan_asr_models().size(), 2u);
    EXPECT_EQ(commands::model::get_asr_model_list(services_)->at(1).preset.id, catalogue_ids()[0]);
    {
        CapturedLogger log;
        commands::model::invalidate_asr_models_cache(services_);
        EXPECT_TRUE(log.has(spdlog::level::info, "[ASR] Cache invalidated"));
    }
    // Invalidating only marks the cache; the new scan happens with the next request.
    EXPECT_FALSE((*services_.asr_models_cache->lock())->is_valid());
    const auto list = commands::model::get_asr_model_list(services_);
    ASSERT_TRUE(list.ok());
    EXPECT_EQ((*list)[1].preset.id, "second");
}

TEST_F(ModelListTest, CapabilityUpdatesEditTheCachedEntryInPlace) {
    gguf(models_ / "model-Q8_0.gguf", "whisper");
    ASSERT_TRUE(commands::model::get_asr_model_list(services_).ok());

    CapturedLogger log;
    // Each argument is optional: nullopt leaves the cached value as it is, and an empty language
    // list is treated the same way, so a probe that found no languages cannot erase known ones.
    commands::model::update_asr_model_capabilities(services_, "model", true, std::nullopt, false, Strings{});
    {
        // The block ends the lock before the next update, which needs the cache for itself.
        auto cache = services_.asr_models_cache->lock();
        const ModelPreset& entry = (*cache)->models[0];
        EXPECT_EQ(entry.supports_streaming, true);
        EXPECT_EQ(entry.supports_translation, true);  // unchanged
        EXPECT_EQ(entry.supports_auto_detect, false);
        EXPECT_EQ(entry.languages, (Strings{"zh", "en"}));  // an empty list keeps them
        EXPECT_TRUE((*cache)->is_valid());
    }
    // The line shows the values after the update: translation was passed as nullopt but is logged
    // as the true already in the cache.
    EXPECT_TRUE(log.has(spdlog::level::info, "[ASR] Updated capabilities for model model: streaming=true, translation=true"));

    commands::model::update_asr_model_capabilities(services_, "model", std::nullopt, std::nullopt, std::nullopt,
                                                   Strings{"fr"});
    EXPECT_EQ((*services_.asr_models_cache->lock())->models[0].languages, Strings{"fr"});
    // The list is rebuilt from the edited entry.
    EXPECT_EQ(commands::model::get_asr_model_list(services_)->at(0).preset.languages, Strings{"fr"});

    // Ids are compared with case here, so "Model" does not match "model". All flags passed are
    // false, so the streaming flag still being true proves that the entry was not touched.
    commands::model::update_asr_model_capabilities(services_, "Model", false, false, false, std::nullopt);
    EXPECT_TRUE(log.has(spdlog::level::info, "[ASR] Model Model not found in cache, skipping capability update"));
    EXPECT_EQ((*services_.asr_models_cache->lock())->models[0].supports_streaming, true);
}

TEST_F(ModelListTest, APoisonedCacheLock) {
    poison_cache();
    const auto list = commands::model::get_asr_model_list(services_);
    ASSERT_FALSE(list.ok());
    // The list request can return the lock error to its caller, whereas the two calls below return
    // nothing and can only log it.
    EXPECT_EQ(list.error(), "Failed to lock ASR models cache: poisoned lock: another task failed inside");

    CapturedLogger log;
    commands::model::invalidate_asr_models_cache(services_);
    commands::model::update_asr_model_capabilities(services_, "x", true, true, true, std::nullopt);
    // The success line must be missing: nothing was invalidated when the lock could not be taken.
    EXPECT_FALSE(log.has(spdlog::level::info, "[ASR] Cache invalidated"));
    EXPECT_TRUE(log.has(spdlog::level::err, "[ASR] Failed to lock cache: poisoned lock: another task failed inside"));
}

}  // namespace
