/*
 * Runs the settings migrations on in-memory AppConfig values and checks both what they change and
 * the bool they return. Tables hold the starting scenes, profiles or provider instances next to
 * the expected outcome, and the loops build a new AppConfig per row so that no row inherits state
 * from another. The four steps are tested alone first, then together through run_migrations, where
 * order matters: the step that adds a scene looks at prompt types which an earlier step may have
 * filled in. The config is changed in place and no settings file is involved.
 */
#include "config/migrate.h"

#include <gtest/gtest.h>

namespace {

using config::AppConfig;
using config::ModelRef;
using config::Scene;

// An empty prompt_type stands for a scene that has not chosen one yet, the state
// migrate_scene_prompt_types acts on. Tests of the other single steps pass a value.
Scene scene(std::string id, std::string name, std::string prompt_type = "") {
    Scene out;
    out.id = std::move(id);
    out.name = std::move(name);
    out.enabled = true;
    out.prompt_type = std::move(prompt_type);
    return out;
}

llm::config::LlmProfile profile(std::string scene_id, std::string user_prompt_type) {
    llm::config::LlmProfile out;
    // The id is built before scene_id is moved from; with the two lines swapped it could come out
    // as a bare "p".
    out.id = "p" + scene_id;
    out.scene_id = std::move(scene_id);
    out.user_prompt_type = std::move(user_prompt_type);
    return out;
}

// The instance's key is not set here: it is the map key each test supplies. meta_id is a separate
// value that must not turn up as the chosen provider_id.
llm::config::LlmProviderInstance instance(std::string meta_id, bool enabled, std::optional<std::string> model) {
    llm::config::LlmProviderInstance out;
    out.meta_id = std::move(meta_id);
    out.enabled = enabled;
    out.default_model = std::move(model);
    return out;
}

TEST(MigrateSceneModels, LegacyIdsBecomeModelReferences) {
    struct Case {
        ModelRef model;
        std::optional<std::string> legacy;
        ModelRef expected_model;
        std::optional<std::string> expected_legacy;
        bool changed;
    };
    // "m_q4_k_m" becomes model "m" with quantization "Q4_K_M": an underscore separates as well as
    // a hyphen, and the quantization is upper-cased while a model id is lower-cased. Without a
    // quantization at the end, the whole text is the model. An empty legacy text is left as "",
    // whereas a converted one becomes nullopt.
    const Case cases[] = {
        {{}, "whisper-large-v3-turbo-Q8_0", {"whisper-large-v3-turbo", "Q8_0"}, std::nullopt, true},
        {{}, "SenseVoice-Small", {"sensevoice-small", std::nullopt}, std::nullopt, true},
        {{}, "m_q4_k_m", {"m", "Q4_K_M"}, std::nullopt, true},
        // A reference already set wins; dropping the legacy text is no change.
        {{"kept", "F16"}, "other-Q8_0", {"kept", "F16"}, std::nullopt, false},
        {{}, "", {}, "", false},
        {{}, std::nullopt, {}, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legacy.value_or("(none)"));
        AppConfig config;
        config.scenes = {scene("1", "n", "lightPolish")};
        config.scenes[0].model = c.model;
        config.scenes[0].model_id = c.legacy;
        // The return value and the legacy field are checked separately because they can differ:
        // where a reference is already set, model_id is cleared and the call still returns false.
        EXPECT_EQ(config::migrate_scene_models(config), c.changed);
        EXPECT_EQ(config.scenes[0].model, c.expected_model);
        EXPECT_EQ(config.scenes[0].model_id, c.expected_legacy);
    }
}

TEST(MigrateScenePromptTypes, FromTheSceneProfileElseFromTheName) {
    struct Case {
        std::string name;
        std::vector<llm::config::LlmProfile> profiles;
        std::string expected;
        bool changed;
    };
    // The scene under test has id "1". With three profiles, the one for scene "2" is passed over,
    // then "custom-x" wins over both the later profile and the name. A name without a rule, such
    // as "Anything", falls back to lightPolish.
    const Case cases[] = {
        {"翻译", {}, "translate", true},
        {"专业润色", {}, "professionalPolish", true},
        {"优化提示词", {}, "optimizePrompt", true},
        {"轻度润色", {}, "lightPolish", true},
        {"Anything", {}, "lightPolish", true},
        {"翻译", {profile("2", "meetingSecretary"), profile("1", "custom-x"), profile("1", "translate")}, "custom-x",
         true},
        // The first matching profile decides, even when it chose nothing.
        {"翻译", {profile("1", ""), profile("1", "translate")}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppConfig config;
        config.scenes = {scene("1", c.name)};
        config.llm_profiles = c.profiles;
        EXPECT_EQ(config::migrate_scene_prompt_types(config), c.changed);
        EXPECT_EQ(config.scenes[0].prompt_type, c.expected);
    }
    // A prompt type that is already set stays, although this name alone would give "translate".
    AppConfig set;
    set.scenes = {scene("1", "翻译", "professionalPolish")};
    EXPECT_FALSE(config::migrate_scene_prompt_types(set));
    EXPECT_EQ(set.scenes[0].prompt_type, "professionalPolish");
}

TEST(MigrateGlobalLlm, FillsTheChoiceFromAProviderInstance) {
    struct Case {
        const char* label;
        std::string provider_id;
        std::string model;
        json::OrderedMap<llm::config::LlmProviderInstance> providers;
        std::string expected_provider_id;
        std::string expected_model;
        bool changed;
    };
    // Being enabled matters only while a provider is being picked: "off" is skipped and "work"
    // taken because it precedes "home" in the ordered map. Once "home" is the chosen provider, it
    // supplies "qwen" even though it is disabled. Filling in only one of the two values still
    // counts as a change.
    const Case cases[] = {
        {"complete choice", "a", "m", {{"b", instance("openai", true, "x")}}, "a", "m", false},
        {"no providers", "", "", {}, "", "", false},
        {"none enabled", "", "", {{"b", instance("openai", false, "x")}}, "", "", false},
        // The provider id is the instance's key, not its catalogue id.
        {"first enabled in order", "", "",
         {{"off", instance("gemini", false, "g")}, {"work", instance("openai", true, "gpt")},
          {"home", instance("ollama", true, "qwen")}},
         "work", "gpt", true},
        {"instance without a model", "", "", {{"work", instance("openai", true, std::nullopt)}}, "work", "", true},
        {"model only", "", "kept", {{"work", instance("openai", true, "gpt")}}, "work", "kept", true},
        // A chosen provider is completed from its own instance only.
        {"model of the chosen instance", "home", "",
         {{"work", instance("openai", true, "gpt")}, {"home", instance("ollama", false, "qwen")}}, "home", "qwen",
         true},
        {"chosen instance unknown", "gone", "", {{"work", instance("openai", true, "gpt")}}, "gone", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        AppConfig config;
        config.global_model_config.llm.provider_id = c.provider_id;
        config.global_model_config.llm.model = c.model;
        config.llm_providers = c.providers;
        EXPECT_EQ(config::migrate_global_llm(config), c.changed);
        EXPECT_EQ(config.global_model_config.llm.provider_id, c.expected_provider_id);
        EXPECT_EQ(config.global_model_config.llm.model, c.expected_model);
    }
}

TEST(MigrateOptimizePromptScene, AddsTheSceneOnceWithAFreeId) {
    struct Case {
        std::vector<Scene> scenes;
        std::string expected_id;  // empty: nothing added
    };
    // The ids fit a search that starts at the scene count plus one and steps up while the id is
    // taken. With "3" and "4" present it starts at 3, passes both and ends at 5. With the single
    // long id it starts at 2, which is free; taking the highest id plus one would give
    // 1714000000001 instead.
    const Case cases[] = {
        {{scene("1", "a", "lightPolish"), scene("2", "b", "professionalPolish")}, "3"},
        {{}, "1"},
        {{scene("1", "a", "lightPolish"), scene("3", "b", "translate")}, "4"},
        {{scene("3", "a", "lightPolish"), scene("4", "b", "translate")}, "5"},
        {{scene("1714000000000", "a", "lightPolish")}, "2"},
        {{scene("1", "mine", "optimizePrompt")}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected_id);
        AppConfig config;
        config.scenes = c.scenes;
        // True is expected even for the row that adds no scene, because setting the flag is itself
        // a change to the config.
        EXPECT_TRUE(config::migrate_optimize_prompt_scene(config));
        EXPECT_EQ(config.optimize_prompt_scene_added, true);
        if (c.expected_id.empty()) {
            EXPECT_EQ(config.scenes, c.scenes);
            continue;
        }
        // This has to be a fatal check: back() on an empty vector is undefined.
        ASSERT_EQ(config.scenes.size(), c.scenes.size() + 1);
        const Scene& added = config.scenes.back();
        EXPECT_EQ(added.id, c.expected_id);
        EXPECT_EQ(json::to_compact(added),
                  R"({"id":")" + c.expected_id +
                      R"(","name":"优化提示词","shortcut":"","model":{"modelId":""},"enabled":true,)"
                      R"("loadStrategy":{"type":"Lazy","idle_timeout":{"idle_timeout":300}},"autoType":true,)"
                      R"("promptType":"optimizePrompt"})");
        // Offered once: deleting it afterwards is final.
        config.scenes.pop_back();
        // The flag stops a second addition, not the presence of the scene, which has just been
        // removed.
        EXPECT_FALSE(config::migrate_optimize_prompt_scene(config));
        EXPECT_EQ(config.scenes, c.scenes);
    }
}

TEST(RunMigrations, RunsAllFourInOrder) {
    AppConfig config;
    // This one scene gives work to the prompt type step through its name and to the model step
    // through its legacy id.
    config.scenes = {scene("1", "优化提示词")};
    config.scenes[0].model_id = "m-Q8_0";
    config.llm_providers.insert_or_assign("i", instance("ollama", true, "qwen"));
    EXPECT_TRUE(config::run_migrations(config));
    // The name rule gave optimizePrompt first, so no second such scene is added.
    ASSERT_EQ(config.scenes.size(), 1u);
    // Were the scene step to run before the name step, it would find no optimizePrompt scene and
    // append one with id "2".
    EXPECT_EQ(config.scenes[0].prompt_type, "optimizePrompt");
    EXPECT_EQ(config.scenes[0].model, (ModelRef{"m", "Q8_0"}));
    EXPECT_EQ(config.global_model_config.llm.provider_id, "i");
    // A second run must find nothing to do. That includes the flag, which the first run set
    // without adding a scene.
    EXPECT_FALSE(config::run_migrations(config));
}

}  // namespace
