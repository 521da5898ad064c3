/*
 * Pins the built-in speech and language model presets down to field values, download addresses,
 * JSON text and key order, along with the lookups that take a model id to its kind or backend. The
 * tests fetch presets from the catalogue functions and compare fields directly, or serialise a
 * preset and compare the text. Expected values mostly sit in tables walked by index next to the
 * returned list, so the order of the catalogue is part of what is tested.
 */
#include "catalog/presets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/asr.h"
#include "catalog/resource.h"
#include "support/spdlog_capture.h"

namespace {

using presets::ModelPreset;
using test_support::CapturedLogger;

// Collects the member names in tree order, so one comparison covers which fields are written and
// in what sequence. The named local keeps the tree alive while the loop walks its members.
std::vector<std::string> written_keys(const ModelPreset& preset) {
    std::vector<std::string> keys;
    const json::Value value = json::to_value(preset);
    for (const json::Member& member : value.as_object()) keys.push_back(member.key);
    return keys;
}

struct AsrRow {
    const char* id;
    const char* name;
    const char* size;
    bool auto_detect;
    bool streaming;
    bool translation;
    float accuracy;
    float speed;
    // The accuracy as it must appear in JSON. A writer that widened 0.92f to double would print
    // 0.9200000166..., so this text shows that scores are written as floats.
    const char* accuracy_text;
};

// Rows stand in catalogue order and are matched by position. Other tests also take index 0 for
// Qwen3-ASR-1.7B and index 4 for sensevoice-small, so moving an entry affects them too.
const AsrRow kAsrPresets[] = {
    {"Qwen3-ASR-1.7B", "Qwen3-ASR 1.7B", "2083MB", true, false, false, 0.92f, 0.63f, "0.92"},
    {"cohere-transcribe-03-2026", "Cohere Transcribe 03-2026", "2298MB", false, false, false, 0.9f, 0.63f, "0.9"},
    {"nemotron-3.5-asr-streaming-0.6b", "Nemotron 3.5 ASR Streaming 0.6B", "716MB", true, true, false, 0.82f, 0.84f,
     "0.82"},
    {"parakeet-unified-en-0.6b", "Parakeet Unified EN 0.6B", "697MB", false, true, false, 0.9f, 0.79f, "0.9"},
    {"sensevoice-small", "SenseVoice Small", "240MB", true, false, false, 0.88f, 0.85f, "0.88"},
    {"whisper-large-v3-turbo", "Whisper Large v3 Turbo", "845MB", true, false, true, 0.87f, 0.42f, "0.87"},
};

TEST(Presets, CatalogueSpeechPresets) {
    const std::vector<ModelPreset> list = presets::asr::get_asr_presets();
    // Has to stop the test on a mismatch: the loop runs to list.size() and would read past the end
    // of kAsrPresets if the catalogue were longer.
    ASSERT_EQ(list.size(), std::size(kAsrPresets));
    for (std::size_t i = 0; i < list.size(); ++i) {
        const AsrRow& row = kAsrPresets[i];
        const ModelPreset& preset = list[i];
        SCOPED_TRACE(row.id);
        EXPECT_EQ(preset.id, row.id);
        EXPECT_EQ(preset.name, row.name);
        EXPECT_EQ(preset.size, row.size);
        EXPECT_EQ(preset.filename, std::string(row.id) + "-Q8_0.gguf");
        EXPECT_EQ(preset.quant, "Q8_0");
        EXPECT_EQ(preset.supports_auto_detect, row.auto_detect);
        EXPECT_EQ(preset.supports_streaming, row.streaming);
        EXPECT_EQ(preset.supports_translation, row.translation);
        EXPECT_EQ(preset.accuracy_score, row.accuracy);
        EXPECT_EQ(preset.speed_score, row.speed);
        EXPECT_EQ(json::write_compact(json::to_value(preset.accuracy_score)), row.accuracy_text);
        EXPECT_EQ(preset.model_type, presets::ModelType::Asr);
        EXPECT_EQ(preset.backend, backends::BackendType::Tonvera);
        EXPECT_EQ(preset.path, std::nullopt);
        EXPECT_FALSE(preset.languages.empty());
        EXPECT_TRUE(preset.description.has_value());
        EXPECT_EQ(preset.n_gpu_layers, std::nullopt);
        EXPECT_EQ(preset.n_ctx, std::nullopt);
        EXPECT_EQ(preset.recommended, std::nullopt);
        EXPECT_TRUE(preset.downloaded_quants.empty());
        EXPECT_EQ(preset.active_quant, std::nullopt);
        EXPECT_TRUE(preset.quant_paths.empty());
    }
}

TEST(Presets, SenseVoiceSourcesCarryTheFileName) {
    // Copies the element, since the returned vector is gone at the end of this statement. The id
    // check below stops the test if the entry has moved.
    const ModelPreset preset = presets::asr::get_asr_presets()[4];
    ASSERT_EQ(preset.id, "sensevoice-small");
    // The hubs differ in path as well as base: the first has a models/ segment and the owner
    // murvane, the second the owner murvane-org. The path is joined on without a slash, so the
    // base has to end in one.
    const std::vector<presets::DownloadSourceInfo> expected = {
        {"ModelScope",
         std::string(catalog::resource::china_hub_base()) +
             "models/murvane/sensevoice-small-gguf/resolve/main/sensevoice-small-Q8_0.gguf",
         true, 0},
        {"HuggingFace",
         std::string(catalog::resource::global_hub_base()) +
             "murvane-org/sensevoice-small-gguf/resolve/main/sensevoice-small-Q8_0.gguf",
         false, 1},
    };
    EXPECT_EQ(preset.download_urls, expected);
    EXPECT_EQ(json::write_compact(json::to_value(expected[1])),
              R"({"name":"HuggingFace","url":")" + expected[1].url + R"(","isChinaAccessible":false,"priority":1})");
}

TEST(Presets, SpeechPresetKeyOrder) {
    const ModelPreset preset = presets::asr::get_asr_presets()[0];
    // Missing keys count as much as listed ones: an unset path, nGpuLayers, nCtx or recommended is
    // left out, not written as null.
    const std::vector<std::string> keys = {
        "id",        "name", "size", "description", "downloadUrls", "modelType", "backend",
        "languages", "supportsAutoDetect", "supportsStreaming", "supportsTranslation", "accuracyScore",
        "speedScore", "filename", "quant"};
    EXPECT_EQ(written_keys(preset), keys);
    const std::string compact = json::to_compact(preset);
    EXPECT_THAT(compact, ::testing::StartsWith(R"({"id":"Qwen3-ASR-1.7B","name":"Qwen3-ASR 1.7B","size":"2083MB",)"));
    // Start and end are checked separately, so the description and download addresses between them
    // can change without touching this test.
    EXPECT_THAT(compact, ::testing::EndsWith(
                             R"("modelType":"asr","backend":"Tonvera","languages":["zh","zh-yue","en","ar","de","fr",)"
                             R"("es","pt","id","it","ko","ru","th","vi","ja","tr","hi","ms","nl","sv","da","fi","pl",)"
                             R"("cs","fil","fa","el","hu","mk","ro"],"supportsAutoDetect":true,)"
                             R"("supportsStreaming":false,"supportsTranslation":false,"accuracyScore":0.92,)"
                             R"("speedScore":0.63,"filename":"Qwen3-ASR-1.7B-Q8_0.gguf","quant":"Q8_0"})"));
}

TEST(Presets, EmptyAndAbsentFieldsAreLeftOut) {
    // With just these three inputs the support flags are unset and vanish from the text, while
    // modelType and backend come from the factory. A flag that is set to false is still written,
    // as SpeechListSkipsOnlyExactLlmBackend shows.
    ModelPreset preset = ModelPreset::asr_preset({.id = "x", .name = "X", .size = "1MB"});
    EXPECT_EQ(json::to_compact(preset), R"({"id":"x","name":"X","size":"1MB","modelType":"asr","backend":"Tonvera"})");

    preset = ModelPreset::asr_preset_with_filename({.id = "x", .name = "X", .size = "1MB", .languages = {"en"}},
                                                   "/m/x-Q8_0.gguf", "x-Q8_0.gguf", "Q8_0");
    // The factory call takes no arguments for these three, so they are filled in by hand.
    // quantPaths is written as an object keyed by quant name, not as a list of pairs.
    preset.downloaded_quants = {"Q8_0"};
    preset.active_quant = "Q8_0";
    preset.quant_paths = {{"Q8_0", "/m/x-Q8_0.gguf"}};
    EXPECT_EQ(json::to_compact(preset),
              R"({"id":"x","name":"X","size":"1MB","modelType":"asr","backend":"Tonvera","languages":["en"],)"
              R"("path":"/m/x-Q8_0.gguf","filename":"x-Q8_0.gguf","quant":"Q8_0","downloadedQuants":["Q8_0"],)"
              R"("activeQuant":"Q8_0","quantPaths":{"Q8_0":"/m/x-Q8_0.gguf"}})");
}

TEST(Presets, LanguageModelPresets) {
    const std::vector<ModelPreset> list = presets::builtin_llm_presets();
    ASSERT_EQ(list.size(), 2u);
    struct Row {
        const char* id;
        const char* name;
        const char* size;
        const char* description;
        bool recommended;
    };
    const Row rows[] = {
        {"Qwen3.5-9B-Q4_K_M", "Qwen3.5-9B Q4_K_M", "~5.7GB", "通义千问3.5 9B 模型，Q4_K_M量化，支持GPU加速", false},
        {"Qwen3-4B-Instruct-2507-Q4_K_M", "Qwen3-4B-Instruct-2507 Q4_K_M", "~2.5GB",
         "通义千问3 4B 指令模型，Q4_K_M量化，支持GPU加速", true},
    };
    const std::string china(catalog::resource::china_hub_base());
    const std::string global(catalog::resource::global_hub_base());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Row& row = rows[i];
        const ModelPreset& preset = list[i];
        SCOPED_TRACE(row.id);
        EXPECT_EQ(preset.id, row.id);
        EXPECT_EQ(preset.name, row.name);
        EXPECT_EQ(preset.size, row.size);
        EXPECT_EQ(preset.description, row.description);
        EXPECT_EQ(preset.recommended, row.recommended);
        // The id already contains the quant, so both names need just a suffix: Qwen3.5-9B-Q4_K_M
        // gives the repository Qwen3.5-9B-Q4_K_M-GGUF and the file Qwen3.5-9B-Q4_K_M.gguf.
        const std::string repo = std::string(row.id) + "-GGUF";
        const std::string file = std::string(row.id) + ".gguf";
        const std::vector<presets::DownloadSourceInfo> sources = {
            {"ModelScope", china + "models/murvane/" + repo + "/resolve/main/" + file, true, 0},
            {"HuggingFace", global + "murvane-org/" + repo + "/resolve/main/" + file, false, 1},
        };
        EXPECT_EQ(preset.download_urls, sources);
        // Language model presets write no backend, languages, support flags, filename or quant,
        // all of which a catalogue speech preset has. In turn recommended is written here even
        // when it is false.
        const std::vector<std::string> keys = {"id",        "name",       "size", "description", "downloadUrls",
                                               "modelType", "nGpuLayers", "nCtx", "recommended"};
        EXPECT_EQ(written_keys(preset), keys);
        EXPECT_THAT(json::to_compact(preset),
                    ::testing::EndsWith(std::string(R"("modelType":"llm","nGpuLayers":-1,"nCtx":4096,"recommended":)") +
                                        (row.recommended ? "true}" : "false}")));
    }
}

TEST(Presets, IsLlmModelComparesExactly) {
    struct Case {
        const char* id;
        bool llm;
    };
    // Both real ids match, but a .gguf ending or lower case is enough to miss. get_model_backend
    // below is looser: it accepts an id with a quant and extension added.
    const Case cases[] = {
        {"Qwen3-4B-Instruct-2507-Q4_K_M", true},
        {"Qwen3.5-9B-Q4_K_M", true},
        {"Qwen3-4B-Instruct-2507-Q4_K_M.gguf", false},
        {"qwen3-4b-instruct-2507-q4_k_m", false},
        {"qwen3.5-9b-q4_k_m", false},
        {"sensevoice-small", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(presets::is_llm_model(c.id), c.llm) << c.id;
}

// The backend is Tonvera in all six cases, even for an unknown id, so the result alone cannot tell
// how an id was resolved. The debug line is what shows a match by base name.
TEST(Presets, ModelBackendAndItsLogLine) {
    struct Case {
        const char* id;
        const char* logged;  // null: nothing at debug level
    };
    // The base name is the id without extension and quant, in lower case: Qwen3-ASR-1.7B-F16.gguf
    // becomes qwen3-asr-1.7b and finds Qwen3-ASR-1.7B, although the preset's own quant is Q8_0. An
    // id that differs from a preset's just in case logs nothing.
    const Case cases[] = {
        {"sensevoice-small", nullptr},
        {"SenseVoice-Small", nullptr},
        {"sensevoice-small-Q8_0",
         "[get_model_backend] Matched 'sensevoice-small-Q8_0' to preset 'sensevoice-small' via base name "
         "'sensevoice-small'"},
        {"Qwen3-ASR-1.7B-F16.gguf",
         "[get_model_backend] Matched 'Qwen3-ASR-1.7B-F16.gguf' to preset 'Qwen3-ASR-1.7B' via base name "
         "'qwen3-asr-1.7b'"},
        {"unknown-model", nullptr},
        {"Qwen3.5-9B-Q4_K_M", nullptr},
    };
    for (const Case& c : cases) {
        CapturedLogger log;
        EXPECT_EQ(presets::get_model_backend(c.id), backends::BackendType::Tonvera) << c.id;
        const auto lines = log.lines();
        if (c.logged == nullptr) {
            EXPECT_TRUE(lines.empty()) << c.id;
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.id;
            EXPECT_EQ(lines[0].first, spdlog::level::debug);
            EXPECT_EQ(lines[0].second, c.logged);
        }
    }
}

TEST(Presets, SpeechListSkipsOnlyExactLlmBackend) {
    // Entry a is dropped for its backend LLM; b, with llm in lower case, and c, with no backend at
    // all, stay in the list.
    auto parsed = catalog::parse_catalog(R"({"models": [
        {"id": "a", "name": "A", "backend": "LLM", "languages": [],
         "capabilities": {"streaming": false, "translate": false, "lang_detect": false}},
        {"id": "b", "name": "B", "backend": "llm", "languages": [],
         "capabilities": {"streaming": false, "translate": false, "lang_detect": false}},
        {"id": "c", "name": "C", "languages": [],
         "capabilities": {"streaming": false, "translate": false, "lang_detect": false}}]})");
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    const std::vector<ModelPreset> list = presets::asr::presets_of(*parsed);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "b");
    EXPECT_EQ(list[1].id, "c");
    // Entry c gives no size, yet the size key is written. Its false capabilities are written too,
    // while the empty languages and the missing description, scores and quant are left out.
    EXPECT_EQ(written_keys(list[1]), (std::vector<std::string>{"id", "name", "size", "modelType", "backend",
                                                               "supportsAutoDetect", "supportsStreaming",
                                                               "supportsTranslation"}));
}

TEST(Presets, DownloadSourceReading) {
    struct Case {
        const char* text;
        const char* error;  // null: accepted
    };
    // Columns count from 1 and point at the last character read. For the missing field that is the
    // closing brace, character 47; for -1 it is the final digit, 60; for the duplicate it is the
    // closing quote of the second name key, 18. The priority must fit 0 to 255, so 255 passes and
    // 300 fails. The unknown key extra is skipped.
    const Case cases[] = {
        {R"({"name":"H","url":"u","isChinaAccessible":true,"priority":255})", nullptr},
        {R"({"name":"H","url":"u","isChinaAccessible":true,"priority":0,"extra":[1]})", nullptr},
        {R"({"name":"H","url":"u","isChinaAccessible":true})", "missing field `priority` at line 1 column 47"},
        {R"({"name":"H","url":"u","isChinaAccessible":true,"priority":-1})",
         "invalid value: integer `-1`, expected u8 at line 1 column 60"},
        {R"({"name":"H","url":"u","isChinaAccessible":true,"priority":300})",
         "invalid value: integer `300`, expected u8 at line 1 column 61"},
        {R"({"name":"H","url":"u","isChinaAccessible":true,"priority":1.5})",
         "invalid type: floating point `1.5`, expected u8 at line 1 column 61"},
        {R"({"name":"H","name":"I","url":"u","isChinaAccessible":true,"priority":1})",
         "duplicate field `name` at line 1 column 18"},
    };
    for (const Case& c : cases) {
        auto source = json::from_text<utils::downloader::DownloadSourceInfo>(c.text);
        if (c.error == nullptr) {
            ASSERT_TRUE(source.ok()) << c.text << ": " << source.error();
            EXPECT_EQ(source->name, "H");
        } else {
            ASSERT_FALSE(source.ok()) << c.text;
            EXPECT_EQ(source.error(), c.error);
        }
    }
}

}  // namespace
