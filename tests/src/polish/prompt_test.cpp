#include "polish/prompt.h"

#include <gtest/gtest.h>

namespace {

using llm::config::UserPromptPresets;
namespace cl = commands::llm;

UserPromptPresets presets() {
    UserPromptPresets p;
    p.light_polish = "LIGHT";
    p.translate = "";
    p.optimize_prompt = "OPT";
    p.professional_polish = "PRO";
    p.meeting_secretary = "MEET";
    p.custom_presets.insert_or_assign("mine", "MINE");
    p.custom_presets.insert_or_assign("translate", "SHADOWED");
    return p;
}

TEST(PolishPrompt, PresetLookup) {
    const std::optional<UserPromptPresets> p = presets();
    EXPECT_EQ(cl::get_preset_prompt(std::nullopt, "lightPolish"), "");
    EXPECT_EQ(cl::get_preset_prompt(p, "lightPolish"), "LIGHT");
    EXPECT_EQ(cl::get_preset_prompt(p, "meetingSecretary"), "MEET");
    // A named field wins over a custom key of the same name, even when empty.
    EXPECT_EQ(cl::get_preset_prompt(p, "translate"), "");
    EXPECT_EQ(cl::get_preset_prompt(p, "mine"), "MINE");
    EXPECT_EQ(cl::get_preset_prompt(p, "Mine"), "");
    EXPECT_EQ(cl::get_preset_prompt(p, "LightPolish"), "");
}

TEST(PolishPrompt, ChoiceFirstMatchWins) {
    struct Case {
        std::optional<std::string> given;
        std::optional<std::string> custom;
        const char* type;
        bool with_presets;
        const char* expected;
    };
    const Case cases[] = {
        {"given", "custom", "professionalPolish", true, "given"},
        {"", "custom", "professionalPolish", true, ""},  // an empty given prompt still wins
        {"  fix it {text} ", std::nullopt, "", true, "fix it"},
        {"  keep spaces  ", std::nullopt, "", true, "  keep spaces  "},
        {std::nullopt, "custom", "translate", true, "custom"},
        {std::nullopt, "", "professionalPolish", true, ""},  // an empty custom prompt counts
        {std::nullopt, "tidy {text}", "", true, "tidy"},
        {std::nullopt, std::nullopt, "professionalPolish", true, "PRO"},
        {std::nullopt, std::nullopt, "", true, "LIGHT"},
        {std::nullopt, std::nullopt, "translate", true, "LIGHT"},  // empty preset falls back
        {std::nullopt, std::nullopt, "unknown", true, "LIGHT"},
        {std::nullopt, std::nullopt, "mine", true, "MINE"},
        {std::nullopt, std::nullopt, "professionalPolish", false, ""},
    };
    for (const auto& c : cases) {
        const auto p = c.with_presets ? std::optional(presets()) : std::nullopt;
        EXPECT_EQ(cl::choose_prompt(c.given, c.custom, c.type, p), c.expected)
            << "given=" << c.given.value_or("<none>") << " custom=" << c.custom.value_or("<none>") << " type=" << c.type;
    }
}

TEST(PolishPrompt, PresetTextsAreNotMigrated) {
    auto p = presets();
    p.light_polish = "polish {text}";
    EXPECT_EQ(cl::choose_prompt(std::nullopt, std::nullopt, "", p), "polish {text}");
}

TEST(PolishPrompt, DictionaryBlock) {
    dictionary::config::UserDictionary dict;
    dict.enabled = true;
    dict.entries = {{"Kafka", {"卡夫卡"}}, {"Rust", {}}};
    const std::string block = "\n\n[用户词典 - 请确保以下词汇被正确识别和使用]\nKafka (别名: 卡夫卡)\nRust";
    EXPECT_EQ(cl::with_dictionary_block("P", dict), "P" + block);
    EXPECT_EQ(cl::with_dictionary_block("", dict), block);
    auto off = dict;
    off.enabled = false;
    EXPECT_EQ(cl::with_dictionary_block("P", off), "P");
    auto empty = dict;
    empty.entries.clear();
    EXPECT_EQ(cl::with_dictionary_block("P", empty), "P");
}

TEST(PolishPrompt, DefaultInstanceAndConfiguration) {
    llm::config::ProviderMeta meta;
    meta.id = "deepseek";
    meta.base_url = "http://127.0.0.1:9/v1";
    const auto instance = cl::default_instance("deepseek", meta);
    EXPECT_EQ(instance.meta_id, "deepseek");
    EXPECT_TRUE(instance.enabled);
    EXPECT_EQ(instance.base_url, meta.base_url);
    EXPECT_FALSE(instance.api_key);
    EXPECT_EQ(instance.keep_alive, "5m");

    auto keyed = instance;
    keyed.base_url = "http://127.0.0.1:10/v1";
    keyed.api_key = "k";
    const auto config = cl::polish_config(meta, keyed, "m", 77, 0.25f, "S");
    EXPECT_TRUE(config.enabled);
    EXPECT_EQ(config.provider.provider_type, llm::config::LlmProviderType::DeepSeek);
    EXPECT_EQ(config.provider.base_url, keyed.base_url);
    EXPECT_EQ(config.provider.api_key, "k");
    EXPECT_EQ(config.provider.model, "m");
    EXPECT_EQ(config.provider.timeout_secs, 3600u);
    EXPECT_EQ(config.system_prompt, "S");
    EXPECT_EQ(config.max_tokens, 77u);
    EXPECT_EQ(config.temperature, 0.25f);
}

TEST(PolishPrompt, ProviderTypeByCatalogueId) {
    using T = llm::config::LlmProviderType;
    const std::pair<const char*, T> cases[] = {
        {"ollama", T::Ollama}, {"openai", T::OpenAi}, {"deepseek", T::DeepSeek},
        {"gemini", T::Gemini}, {"custom", T::Custom}, {"OpenAI", T::Custom},
    };
    for (const auto& [id, type] : cases) EXPECT_EQ(cl::provider_type_for(id), type) << id;
}

}  // namespace
