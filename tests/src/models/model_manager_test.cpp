/*
 * Checks how the model manager turns the global model in the settings, or a scene's model, into a
 * loaded file, and when it lets loaded models go. The fixture supplies a fake scan, clock and
 * loader, and a manager built on them reads its model choice from the shared settings at call
 * time. Tests can therefore change the settings, the clock or the load error after building a
 * manager and watch the next call. The load counter, table size and use counts show whether a call
 * loaded, reused or dropped a model. Locks are held in short scopes because the code under test
 * takes the same ones.
 */
#include "models/model_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/settings.h"
#include "services/config_save.h"
#include "support/fake_models.h"
#include "support/poison.h"
#include "support/recording_sink.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using model_manager::ModelManager;
using test_support::FakeModels;

class ModelManagerTest : public ::testing::Test {
protected:
    // The preset "m" leads to two files: Q8_0 selects m-Q8_0.gguf, and no quantisation selects
    // m.gguf. "other" has just its default file and plays the model that is not the global one.
    void SetUp() override {
        models.scanned = {FakeModels::preset("m", {{"Q8_0", models.file("m-Q8_0.gguf")}}, models.file("m.gguf")),
                          FakeModels::preset("other", {}, models.file("other.gguf"))};
    }

    // Overwrites the global model before building, so a test that needs a different choice must
    // call set_global after manager(), not before it.
    ModelManager manager() {
        set_global("m", "Q8_0");
        return ModelManager(services.settings, models.options());
    }

    void set_global(const std::string& id, std::optional<std::string> quant) {
        test_support::set_global_model(services, id, std::move(quant));
    }

    // A manager built from options() still sees later changes made here, such as advance() on the
    // clock or a new load_error.
    FakeModels models;
    config::AppServices services;
};

// The table key is the preset id joined to the quantisation with a hyphen, so "m" with Q8_0 is
// held as "m-Q8_0". Without a quantisation the bare id is the key.
TEST_F(ModelManagerTest, FileLevelIds) {
    struct Case {
        const char* model_id;
        std::optional<std::string> quant;
        const char* loaded_as;
        const char* file;
    };
    const Case cases[] = {{"m", "Q8_0", "m-Q8_0", "m-Q8_0.gguf"}, {"m", std::nullopt, "m", "m.gguf"}};
    for (const Case& c : cases) {
        set_global(c.model_id, c.quant);
        ModelManager manager(services.settings, models.options());
        EXPECT_EQ(*manager.get_global_asr_model(), c.loaded_as);
        // The settings hold no scene with this id, so the answer comes from the global model.
        auto loaded = manager.get_or_load_model("scene");
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        EXPECT_TRUE(manager.contains(c.loaded_as));
        EXPECT_EQ(manager.size(), 1u);
        EXPECT_EQ((*loaded)->path, (models.dir / c.file).string());
        EXPECT_EQ((*loaded)->estimated_memory_mb, 42u);
        EXPECT_EQ(*manager.get_model_path_for_scene("scene"), (models.dir / c.file).string());
    }
}

TEST_F(ModelManagerTest, SecondLoadReturnsTheSameEntry) {
    auto m = manager();
    auto first = m.load_model("m-Q8_0");
    auto second = m.load_model("m-Q8_0");
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ(models.loads->load(), 1);
    EXPECT_EQ((*first)->last_used_ms.load(), model_manager::epoch_ms(*models.now));
}

// Idle time is counted in whole seconds and must exceed the timeout: 300'999 ms counts as 300 s
// and stays, 301'000 ms counts as 301 s and goes.
TEST_F(ModelManagerTest, IdleAfterTimeoutPlusOneSecondOnly) {
    auto m = manager();
    ASSERT_TRUE(m.load_model("m-Q8_0").ok());
    EXPECT_TRUE(m.cleanup_idle_models(0).empty());

    models.advance(std::chrono::milliseconds(300'999));  // idle 300 s, rounded down
    EXPECT_TRUE(m.cleanup_idle_models(300).empty());
    // After 300 idle seconds a timeout of 0 still removes nothing, so 0 switches the clean-up off
    // rather than meaning "at once".
    EXPECT_TRUE(m.cleanup_idle_models(0).empty());
    models.advance(std::chrono::milliseconds(1));  // 301 s
    EXPECT_EQ(m.cleanup_idle_models(300), std::vector<std::string>{"m-Q8_0"});
    EXPECT_EQ(m.size(), 0u);
}

// An idle model goes only when the manager holds the last share of it. Both models are an hour old
// here, so the share in held is the one difference between them.
TEST_F(ModelManagerTest, IdleCleanupSparesAModelHeldByACaller) {
    auto m = manager();
    auto held = m.load_model("m-Q8_0");
    ASSERT_TRUE(m.load_model("other").ok());
    models.advance(std::chrono::hours(1));
    EXPECT_EQ(m.cleanup_idle_models(60), std::vector<std::string>{"other"});
    EXPECT_TRUE(m.contains("m-Q8_0"));

    // Assigning a failure over the result destroys the share it held, which leaves the manager as
    // sole owner.
    held = utils::fail("released");
    EXPECT_EQ(m.cleanup_idle_models(60), std::vector<std::string>{"m-Q8_0"});
}

// With the clock an hour behind the last use the difference is negative. Taken as an unsigned
// number it would wrap to a huge idle time and drop a model just loaded.
TEST_F(ModelManagerTest, ClockBeforeTheLastUseCountsAsNotIdle) {
    auto m = manager();
    ASSERT_TRUE(m.load_model("m-Q8_0").ok());
    models.advance(-std::chrono::hours(1));
    EXPECT_TRUE(m.cleanup_idle_models(1).empty());
}

TEST_F(ModelManagerTest, OnDemandLoadDropsEveryOtherModel) {
    auto m = manager();
    auto other = m.load_model("other");
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(m.get_or_load_model("1").ok());
    EXPECT_FALSE(m.contains("other"));
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(other->use_count(), 1);  // the caller's share lives on

    // Loaded: no clean-up, no second load.
    ASSERT_TRUE(m.load_model("other").ok());
    ASSERT_TRUE(m.get_or_load_model("1").ok());
    EXPECT_TRUE(m.contains("other"));
    // The three loads are "other", then the global model on demand, then "other" again after it
    // was dropped. The second on-demand call adds none.
    EXPECT_EQ(models.loads->load(), 3);
}

// The settings change after the model is loaded, and the clean-up still follows them, so the model
// to keep is looked up at clean-up time and not remembered from the load.
TEST_F(ModelManagerTest, WithoutAGlobalModelTheCleanupKeepsNothing) {
    auto m = manager();
    ASSERT_TRUE(m.load_model("m-Q8_0").ok());
    set_global("", std::nullopt);
    m.cleanup_unused_models();
    EXPECT_EQ(m.size(), 0u);

    auto loaded = m.get_or_load_model("1");
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), "Model not found: ");
}

TEST_F(ModelManagerTest, LookupFallsThroughFromScanToCatalogue) {
    const std::string q4 = models.file("m-Q4_0.gguf");
    // Both ids equal "m" when case is ignored, so their order decides the result: "M" comes first
    // and has Q4_0 but not Q5_0, which is why m-Q5_0 is not found.
    models.catalogue = {FakeModels::preset("M", {{"Q4_0", q4}}), FakeModels::preset("m", {{"Q5_0", q4}})};
    auto m = manager();

    struct Case {
        const char* id;
        const char* path_or_error;
    };
    // Like q4, this string must outlive the table, which keeps bare pointers into it.
    const std::string q8 = (models.dir / "m-Q8_0.gguf").string();
    const Case cases[] = {
        {"m-Q8_0", q8.c_str()},               // scanned
        {"M-q8_0", q8.c_str()},               // ids compared ignoring case
        {"m-Q4_0", q4.c_str()},               // scanned preset lacks Q4_0: first catalogue match
        {"m-Q5_0", "Model not found: m-Q5_0"},  // only the first catalogue match is tried
        {"nothing", "Model not found: nothing"},
    };
    for (const Case& c : cases) {
        auto config = m.get_model_config(c.id);
        // One column serves both outcomes. A lookup that wrongly succeeds compares a path with the
        // expected error text, and the reverse, so either mistake fails the test.
        if (config.ok()) {
            EXPECT_EQ(config->path, c.path_or_error) << c.id;
            EXPECT_TRUE(config->downloaded);
            EXPECT_EQ(config->default_language, "auto");
        } else {
            EXPECT_EQ(config.error(), c.path_or_error) << c.id;
        }
    }
}

TEST_F(ModelManagerTest, PresetToModelChecksTheFile) {
    auto with_dir = FakeModels::preset("d", {}, models.dir.string());
    EXPECT_FALSE(model_manager::preset_to_model(with_dir, std::nullopt));
    auto missing = FakeModels::preset("x", {}, (models.dir / "missing.gguf").string());
    EXPECT_FALSE(model_manager::preset_to_model(missing, std::nullopt));
    // The file exists here, which leaves the model type as the reason for the refusal.
    auto llm = FakeModels::preset("l", {}, models.file("l.gguf"));
    llm.model_type = presets::ModelType::Llm;
    EXPECT_FALSE(model_manager::preset_to_model(llm, std::nullopt));

    // This preset has no path of its own, so preset_to_model must ask the model_path callback,
    // passing the preset's id and the backend name.
    auto resolved = FakeModels::preset("r", {});
    const std::string file = models.file("r.gguf");
    model_manager::ModelSources sources{.scan = {}, .catalogue = {}, .model_path = [&](std::string_view id,
                                                                                   std::string_view backend) {
        EXPECT_EQ(id, "r");
        EXPECT_EQ(backend, "tonvera");
        return utils::Result<fs::path>(fs::path(file));
    }};
    EXPECT_EQ(model_manager::preset_to_model(resolved, std::nullopt, sources)->path, file);
}

TEST_F(ModelManagerTest, LoadFailuresLeaveTheTableUnchanged) {
    auto m = manager();
    *models.load_error = "engine refused";
    // The error is planted after the manager was built and still takes effect. The manager puts
    // its own prefix before the loader's text and adds no entry.
    auto failed = m.load_model("m-Q8_0");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Failed to load GGUF model: engine refused");
    EXPECT_EQ(m.size(), 0u);
}

// Preloading reports through the sink: nothing when no global model is set, "loading" then
// "loaded" on success, and a single "load-failed" that carries both the error and the id.
TEST_F(ModelManagerTest, PreloadEvents) {
    test_support::RecordingSink sink;
    {
        set_global("", std::nullopt);
        ModelManager m(services.settings, models.options());
        auto preloaded = m.preload_always_models(&sink);
        ASSERT_TRUE(preloaded.ok());
        EXPECT_EQ(*preloaded, "");
        EXPECT_TRUE(sink.events().empty());
    }
    {
        auto m = manager();
        auto preloaded = m.preload_always_models(&sink);
        ASSERT_TRUE(preloaded.ok());
        EXPECT_EQ(*preloaded, "m-Q8_0");
        ASSERT_EQ(sink.events().size(), 2u);
        EXPECT_EQ(sink.events()[0].name, "asr-model-loading");
        EXPECT_EQ(sink.events()[0].payload, R"({"modelId":"m-Q8_0"})");
        EXPECT_EQ(sink.events()[1].name, "asr-model-loaded");
        EXPECT_TRUE(m.preload_always_models(nullptr).ok());  // no sink, no event
        EXPECT_EQ(sink.events().size(), 2u);
    }
    sink.clear();
    set_global("absent", std::nullopt);
    ModelManager m(services.settings, models.options());
    auto failed = m.preload_always_models(&sink);
    ASSERT_FALSE(failed.ok());
    ASSERT_EQ(sink.named("asr-model-load-failed").size(), 1u);
    EXPECT_EQ(sink.events().back().payload, R"({"error":"Model not found: absent","modelId":"absent"})");
}

// The settings' lock is unusable here. Lookups that return a result pass the lock's error on, the
// path lookup gives no value, and the clean-up, unable to learn which model to keep, drops the one
// loaded beforehand.
TEST_F(ModelManagerTest, PoisonedSettingsMakeTheGlobalIdAnError) {
    auto m = manager();
    ASSERT_TRUE(m.load_model("m-Q8_0").ok());
    test_support::poison(*services.settings);
    EXPECT_EQ(m.get_global_asr_model().error(), locks::kPoisonedText);
    EXPECT_EQ(m.get_or_load_model("1").error(), locks::kPoisonedText);
    EXPECT_FALSE(m.get_model_path_for_scene("1"));
    m.cleanup_unused_models();
    EXPECT_EQ(m.size(), 0u);
}

// A scene's own model is used once the global one is unset. Scene "8" does not exist, so nothing
// is left to fall back to.
TEST_F(ModelManagerTest, DictationModelFallsBackToTheScene) {
    auto m = manager();
    set_global("", std::nullopt);
    {
        // The scope releases the settings before the manager reads them through the same lock.
        auto settings = services.settings->lock();
        config::Scene scene;
        scene.id = "7";
        scene.model = {"other", std::nullopt};
        (*settings)->scenes = {scene};
    }
    EXPECT_EQ(*m.get_model_path_for_scene("7"), (models.dir / "other.gguf").string());
    EXPECT_FALSE(m.get_model_path_for_scene("8"));
}

TEST_F(ModelManagerTest, SavingTheSettingsDropsModelsLoadedByCommand) {
    const fs::path home = models.dir / "home";
    // With XDG_CONFIG_HOME unset the configuration folder follows HOME, which keeps the saved file
    // inside the test's own folder.
    test_support::ScopedEnv xdg{"XDG_CONFIG_HOME", nullptr};
    test_support::ScopedEnv env_home{"HOME", home.c_str()};
    set_global("m", "Q8_0");
    model_manager::install_model_manager(services, models.options());
    {
        // The slot must be unlocked again before saving, because the save reaches this manager
        // through it.
        auto slot = services.model_manager->lock();
        ASSERT_TRUE((*slot)->value().load_model("m-Q8_0").ok());
        ASSERT_TRUE((*slot)->value().load_model("other").ok());
    }
    // The settings are saved unchanged, so it is the save itself, not a new model choice, that
    // drops "other".
    config::AppConfig saved = *services.settings->lock().value();
    ASSERT_TRUE(config::save_config_internal(saved, services).ok());
    {
        auto slot = services.model_manager->lock();
        EXPECT_TRUE((*slot)->value().contains("m-Q8_0"));
        EXPECT_FALSE((*slot)->value().contains("other"));
        (*slot)->reset();  // the shutdown clean-up
    }
    // With the slot emptied the clean-up still returns a result, and the value inside it is false.
    EXPECT_FALSE(*services.cleanup_unused_models());
}

// Sizes and times are whole units rounded down: 2'500 ms of idling is listed as 2 s, and a file of
// a few bytes as 0 MB.
TEST_F(ModelManagerTest, LoadedModelsListing) {
    auto m = manager();
    ASSERT_TRUE(m.load_model("m-Q8_0").ok());
    models.advance(std::chrono::milliseconds(2'500));
    auto listed = m.get_loaded_models();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, "m-Q8_0");
    EXPECT_EQ(listed[0].backend, "tonvera");
    EXPECT_EQ(listed[0].memory_mb, 42u);
    EXPECT_EQ(listed[0].disk_mb, 0u);  // a five-byte file
    EXPECT_EQ(listed[0].idle_secs, 2u);
}

TEST(CalcDirSize, SumsNestedFiles) {
    const fs::path dir = test_support::temp_dir();
    fs::create_directories(dir / "a" / "b");
    // The temporary stream closes at the end of the statement, so the bytes are written before the
    // folder is measured: 5 here and 3 in the nested file make 8.
    std::ofstream(dir / "one") << "12345";
    std::ofstream(dir / "a" / "b" / "two") << "123";
    EXPECT_EQ(model_manager::calc_dir_size(dir), 8u);
    EXPECT_EQ(model_manager::calc_dir_size(dir / "missing"), 0u);
}

}  // namespace
