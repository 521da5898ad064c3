/*
 * Pins the built-in model catalogue and the rules for reading it. Some tests compare the shared
 * CATALOG with a table written out here, so a change to the shipped text has to be made in both
 * places. Others feed parse_catalog small texts, or copies of the built-in text altered in one
 * spot, and follow the models through to_preset to the chosen file, size text and URLs. CATALOG is
 * one list for the whole process, so a test that needs a changed model works on a copy.
 */
#include "catalog/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "catalog/resource.h"

namespace {

using catalog::CATALOG;
using catalog::CatalogModel;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Puts the separator before every item but the first, so that a language list can be compared with
// one string in the table.
std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

// The built-in text with the first `from` replaced by `to`.
std::string altered(const std::string& from, const std::string& to) {
    std::string text(catalog::resource::catalog_text());
    const std::size_t at = text.find(from);
    // ASSERT macros return without a value and so cannot be used in a function that returns a
    // string. The check on the next line therefore keeps replace from being called with npos,
    // which would throw.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// One expected catalogue entry. The order of sizes has to match the quants array in the
// FilesAndSizes test, which pairs them by index.
struct ModelRow {
    const char* id;
    const char* name;
    const char* architecture;
    std::uint32_t speed;
    std::uint32_t accuracy;
    bool streaming;
    bool translate;
    bool lang_detect;
    const char* description;
    const char* languages;
    std::uint64_t sizes[3];  // Q5_K_M, Q8_0, F16
};

// Rows stand in catalogue order, because the tests match them to CATALOG by position and not by
// id.
const ModelRow kModels[] = {
    {"Qwen3-ASR-1.7B", "Qwen3-ASR 1.7B", "qwen3", 63, 92, false, false, true,
     "中英文混合录入效果最佳，30种语言+22种中文方言，资源消耗偏大",
     "zh, zh-yue, en, ar, de, fr, es, pt, id, it, ko, ru, th, vi, ja, tr, hi, ms, nl, sv, da, fi, pl, cs, fil, fa, "
     "el, hu, mk, ro",
     {1517290464, 2185030624, 4091390944}},
    {"cohere-transcribe-03-2026", "Cohere Transcribe 03-2026", "cohere_asr", 63, 90, false, false, false,
     "HuggingFace Open ASR排行榜#1，支持14种语言", "zh, en, ja, ko, de, fr, es, it, pt, el, nl, pl, vi, ar",
     {1770270208, 2410655232, 4106644992}},
    {"nemotron-3.5-asr-streaming-0.6b", "Nemotron 3.5 ASR Streaming 0.6B", "parakeet", 84, 82, true, false, true,
     "流式处理，80ms超低延迟，39种语言，纯CPU可运行",
     "ar, bg, cs, da, de, el, en, es, et, fi, fr, he, hi, hr, hu, it, ja, ko, lt, lv, nb, nl, nn, pl, pt, ro, ru, "
     "sk, sl, sv, th, tr, uk, vi, zh",
     {559647200, 751094240, 1277750240}},
    {"parakeet-unified-en-0.6b", "Parakeet Unified EN 0.6B", "parakeet", 79, 90, true, false, false,
     "英语专项优化，支持流式推理，最低160ms延迟", "en", {540795264, 731357568, 1239114240}},
    {"sensevoice-small", "SenseVoice Small", "sensevoice", 85, 88, false, false, true,
     "阿里开源，中文粤语效果极佳，支持情感识别，非自回归架构高效推理", "zh, en, yue, ja, ko",
     {172474880, 252684608, 470412128}},
    {"whisper-large-v3-turbo", "Whisper Large v3 Turbo", "whisper", 42, 87, false, true, true,
     "99种语言覆盖，内置翻译功能",
     "af, am, ar, as, az, ba, be, bg, bn, bo, br, bs, ca, cs, cy, da, de, el, en, es, et, eu, fa, fi, fo, fr, gl, "
     "gu, ha, he, hi, hr, ht, hu, hy, id, is, it, ja, jv, ka, kk, km, kn, ko, ky, la, lo, lt, lv, mg, mk, ml, mn, mr, "
     "ms, mt, my, ne, nl, nn, no, oc, or, pa, pl, ps, pt, ro, ru, sa, sd, si, sk, sl, so, sq, sr, su, sv, sw, ta, "
     "te, tg, th, tk, tl, tr, tt, uk, ur, uz, vi, wo, xh, yi, yo, zh, zu",
     {619628192, 886381824, 1636749024}},
};

TEST(Catalog, ShipsTheSixModelsInOrder) {
    // Has to be an ASSERT: with fewer models than rows, the loop would index past the end of the
    // catalogue.
    ASSERT_EQ(CATALOG.size(), std::size(kModels));
    for (std::size_t i = 0; i < std::size(kModels); ++i) {
        const ModelRow& row = kModels[i];
        const CatalogModel& model = CATALOG[i];
        SCOPED_TRACE(row.id);
        EXPECT_EQ(model.id, row.id);
        EXPECT_EQ(model.name, row.name);
        EXPECT_EQ(model.architecture, row.architecture);
        EXPECT_EQ(model.backend, "Tonvera");
        EXPECT_EQ(model.speed_score, row.speed);
        EXPECT_EQ(model.accuracy_score, row.accuracy);
        EXPECT_EQ(model.capabilities.streaming, row.streaming);
        EXPECT_EQ(model.capabilities.translate, row.translate);
        EXPECT_EQ(model.capabilities.lang_detect, row.lang_detect);
        EXPECT_EQ(model.description, row.description);
        EXPECT_EQ(join(model.languages), row.languages);
        // The shipped models carry no size text of their own; to_preset works one out from the
        // chosen file.
        EXPECT_EQ(model.size, std::nullopt);
        EXPECT_EQ(model.default_quant, "Q8_0");
    }
    // Counted apart from the joined text, since one entry "zh, en" would join to the same string
    // as two entries.
    const std::size_t counts[] = {30, 14, 35, 1, 5, 99};
    for (std::size_t i = 0; i < std::size(counts); ++i) EXPECT_EQ(CATALOG[i].languages.size(), counts[i]);
}

TEST(Catalog, FilesAndSizes) {
    const char* quants[] = {"Q5_K_M", "Q8_0", "F16"};
    for (std::size_t i = 0; i < std::size(kModels); ++i) {
        const ModelRow& row = kModels[i];
        SCOPED_TRACE(row.id);
        ASSERT_TRUE(CATALOG[i].files.has_value());
        const std::vector<catalog::CatalogFile>& files = *CATALOG[i].files;
        ASSERT_EQ(files.size(), 3u);
        for (std::size_t q = 0; q < 3; ++q) {
            // For example "sensevoice-small" with "Q8_0" gives "sensevoice-small-Q8_0.gguf".
            EXPECT_EQ(files[q].filename, std::string(row.id) + "-" + quants[q] + ".gguf");
            EXPECT_EQ(files[q].quant, quants[q]);
            EXPECT_EQ(files[q].size_bytes, row.sizes[q]);
        }
    }
}

TEST(Catalog, TwoHubsPerModel) {
    const std::string china = std::string(catalog::resource::china_hub_base());
    const std::string global = std::string(catalog::resource::global_hub_base());
    EXPECT_THAT(china, StartsWith("https://"));
    EXPECT_THAT(global, StartsWith("https://"));
    // The bases must end in a slash, because the expected URLs below append "models/" or the
    // owner's name straight to them.
    EXPECT_TRUE(china.ends_with('/'));
    EXPECT_TRUE(global.ends_with('/'));
    for (const CatalogModel& model : CATALOG) {
        SCOPED_TRACE(model.id);
        ASSERT_TRUE(model.download_urls.has_value());
        ASSERT_EQ(model.download_urls->size(), 2u);
        const catalog::DownloadSource& first = (*model.download_urls)[0];
        const catalog::DownloadSource& second = (*model.download_urls)[1];
        // The repository name follows from the id, so "sensevoice-small" lives in
        // "sensevoice-small-gguf". Renaming an id therefore moves its URLs as well.
        const std::string repo = model.id + "-gguf";
        EXPECT_EQ(first.name, "ModelScope");
        EXPECT_EQ(first.url, china + "models/murvane/" + repo + "/resolve/main/");
        EXPECT_TRUE(first.is_china_accessible);
        // List order and priority agree: the source reachable from China comes first with 0, the
        // other second with 1.
        EXPECT_EQ(first.priority, 0);
        EXPECT_EQ(second.name, "HuggingFace");
        EXPECT_EQ(second.url, global + "murvane-org/" + repo + "/resolve/main/");
        EXPECT_FALSE(second.is_china_accessible);
        EXPECT_EQ(second.priority, 1);
    }
}

TEST(Catalog, TextCarriesVersionAndLabelsItDoesNotRead) {
    auto value = json::parse(catalog::resource::catalog_text());
    ASSERT_TRUE(value.ok()) << value.error();
    const json::Object& root = value->as_object();
    // Members are looked up by position, so this also pins their order in the text. The size is
    // asserted first to keep the indexing within range.
    ASSERT_EQ(root.size(), 3u);
    EXPECT_EQ(root[0].key, "catalog_version");
    EXPECT_EQ(root[0].value.as_unsigned(), 3u);
    EXPECT_EQ(root[1].key, "quant_labels");
    EXPECT_EQ(json::write_compact(root[1].value), R"({"Q5_K_M":"low","Q8_0":"medium","F16":"high"})");
    EXPECT_EQ(root[2].key, "models");
}

TEST(Catalog, ParsedOnceAndShared) {
    // One slot per thread, so the threads write to different elements and need no lock. The slots
    // are read after the joins.
    std::vector<const std::vector<CatalogModel>*> seen(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value, since the loop changes it while the threads run. The
        // vector can be captured by reference because it outlives them.
        threads.emplace_back([&seen, i] { seen[i] = &CATALOG.models(); });
    }
    for (std::thread& thread : threads) thread.join();
    for (const auto* list : seen) EXPECT_EQ(list, &CATALOG.models());
}

TEST(Catalog, FindModelIgnoresCaseOnly) {
    struct Case {
        const char* id;
        const char* found;  // null: nothing
    };
    // The whole id has to match apart from letter case. A quant suffix, a file extension or a
    // leading space is not stripped, and an empty id finds nothing.
    const Case cases[] = {
        {"sensevoice-small", "sensevoice-small"},
        {"SENSEVOICE-SMALL", "sensevoice-small"},
        {"qwen3-asr-1.7b", "Qwen3-ASR-1.7B"},
        {"sensevoice-small-Q8_0", nullptr},
        {"sensevoice-small.gguf", nullptr},
        {" sensevoice-small", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        const CatalogModel* model = catalog::find_model(c.id);
        if (c.found == nullptr) {
            EXPECT_EQ(model, nullptr) << c.id;
        } else {
            ASSERT_NE(model, nullptr) << c.id;
            // The entry keeps the catalogue's own spelling, whatever case was asked for.
            EXPECT_EQ(model->id, c.found);
        }
    }
}

TEST(Catalog, QuantVariantsFollowDefaultQuant) {
    const CatalogModel* model = catalog::find_model("Qwen3-ASR-1.7B");
    ASSERT_NE(model, nullptr);
    // Comparing the written JSON pins the key names and their order too: the catalogue's
    // size_bytes goes out as sizeBytes.
    EXPECT_EQ(json::write_compact(json::to_value(model->get_quant_variants())),
              R"([{"quant":"Q5_K_M","filename":"Qwen3-ASR-1.7B-Q5_K_M.gguf","sizeBytes":1517290464,)"
              R"("isRecommended":false},)"
              R"({"quant":"Q8_0","filename":"Qwen3-ASR-1.7B-Q8_0.gguf","sizeBytes":2185030624,"isRecommended":true},)"
              R"({"quant":"F16","filename":"Qwen3-ASR-1.7B-F16.gguf","sizeBytes":4091390944,"isRecommended":false}])");

    // A copy, so that the changes below do not reach the shared catalogue.
    CatalogModel other = *model;
    other.default_quant = "q8_0";  // case matters here
    // The files are still listed when the default matches none of them or is missing; they just
    // lose the recommended mark.
    for (const catalog::QuantVariant& variant : other.get_quant_variants()) EXPECT_FALSE(variant.is_recommended);
    other.default_quant.reset();
    for (const catalog::QuantVariant& variant : other.get_quant_variants()) EXPECT_FALSE(variant.is_recommended);
    other.files.reset();
    // A missing file list gives an empty result, not an error.
    EXPECT_TRUE(other.get_quant_variants().empty());
}

// A model read from a small text, for the preset rules.
CatalogModel model_from(const std::string& members) {
    // The members are pasted right after the capabilities object, so the argument must be empty or
    // start with a comma.
    auto models = catalog::parse_catalog(
        R"({"models": [{"id": "m", "name": "M", "languages": ["en"],
            "capabilities": {"streaming": true, "translate": false, "lang_detect": true})" +
        members + "}]}");
    EXPECT_TRUE(models.ok()) << models.error();
    // A failed parse is reported above and then answered with an empty model, so the caller goes
    // on without dereferencing an error.
    return models.ok() ? models->front() : CatalogModel{};
}

TEST(Catalog, PresetFileChoice) {
    // The file order is chosen so that each rule picks a different file: the named default is
    // last, Q5_K_M is second, and the first file is neither. The sizes test the rounding: 3145728
    // is exactly 3 × 1048576, while 2097151 is one byte short of 2 × 1048576 and gives "1MB".
    const std::string files = R"(, "files": [
        {"filename": "m-F16.gguf", "quant": "F16", "size_bytes": 3145728},
        {"filename": "m-Q5_K_M.gguf", "quant": "Q5_K_M", "size_bytes": 2097151},
        {"filename": "m-Q8_0.gguf", "quant": "Q8_0", "size_bytes": 1048576}])";
    struct Case {
        const char* extra;
        const char* filename;
        const char* quant;
        const char* size;
    };
    // Q5_K_M steps in just when no default is given. A default that names no existing file, such
    // as "Q4_0", skips it and takes the first file.
    const Case cases[] = {
        {R"(, "default_quant": "Q8_0")", "m-Q8_0.gguf", "Q8_0", "1MB"},
        {"", "m-Q5_K_M.gguf", "Q5_K_M", "1MB"},                          // no default: Q5_K_M, 2097151 B rounds down
        {R"(, "default_quant": null)", "m-Q5_K_M.gguf", "Q5_K_M", "1MB"},  // null counts as absent
        {R"(, "default_quant": "q8_0")", "m-F16.gguf", "F16", "3MB"},     // other case: the first file
        {R"(, "default_quant": "Q4_0")", "m-F16.gguf", "F16", "3MB"},
    };
    for (const Case& c : cases) {
        const presets::ModelPreset preset = model_from(files + c.extra).to_preset();
        EXPECT_EQ(preset.filename, c.filename) << c.extra;
        EXPECT_EQ(preset.quant, c.quant) << c.extra;
        EXPECT_EQ(preset.size, c.size) << c.extra;
        EXPECT_EQ(preset.path, std::nullopt);
    }
    // Without a default and without Q5_K_M: the first file.
    const presets::ModelPreset first = model_from(R"(, "files": [
        {"filename": "m-Q8_0.gguf", "quant": "Q8_0", "size_bytes": 5},
        {"filename": "m-F16.gguf", "quant": "F16", "size_bytes": 9}])").to_preset();
    EXPECT_EQ(first.filename, "m-Q8_0.gguf");
    // Whole megabytes, rounded down, so 5 bytes show as 0.
    EXPECT_EQ(first.size, "0MB");
}

TEST(Catalog, PresetUrlJoining) {
    struct Case {
        const char* folder;
        const char* url;
    };
    // All trailing slashes are cut and a single one is put back before the file name, so "x", "x/"
    // and "x//" give the same URL. An empty folder leaves just "/" and the name.
    const Case cases[] = {
        {"https://h/x/", "https://h/x/m-Q8_0.gguf"},
        {"https://h/x", "https://h/x/m-Q8_0.gguf"},
        {"https://h/x//", "https://h/x/m-Q8_0.gguf"},
        {"", "/m-Q8_0.gguf"},
    };
    for (const Case& c : cases) {
        const presets::ModelPreset preset =
            model_from(std::string(R"(, "files": [{"filename": "m-Q8_0.gguf", "quant": "Q8_0", "size_bytes": 1}],)") +
                       R"("download_urls": [{"name": "H", "url": ")" + c.folder +
                       R"(", "is_china_accessible": false, "priority": 7}])")
                .to_preset();
        ASSERT_EQ(preset.download_urls.size(), 1u);
        // The name, the China flag and the priority pass through unchanged; the URL alone is
        // rebuilt.
        EXPECT_EQ(preset.download_urls[0], (presets::DownloadSourceInfo{"H", c.url, false, 7})) << c.folder;
    }
}

TEST(Catalog, PresetWithoutFiles) {
    const std::string hub = R"(, "download_urls": [{"name": "H", "url": "https://h/x/",
        "is_china_accessible": true, "priority": 3}])";
    // A missing list and an empty one behave alike. With no file to append, the URL stays the
    // plain folder, and file name and quant stay unset.
    for (const char* files : {"", R"(, "files": [])"}) {
        const presets::ModelPreset preset = model_from(hub + files).to_preset();
        EXPECT_EQ(preset.size, "未知大小");
        ASSERT_EQ(preset.download_urls.size(), 1u);
        EXPECT_EQ(preset.download_urls[0], (presets::DownloadSourceInfo{"H", "https://h/x/", true, 3}));
        EXPECT_EQ(preset.filename, std::nullopt);
        EXPECT_EQ(preset.quant, std::nullopt);
    }
    // A size text in the catalogue is used as it stands when there is no file to measure.
    EXPECT_EQ(model_from(R"(, "size": "1.2GB")").to_preset().size, "1.2GB");
}

TEST(Catalog, PresetFields) {
    const presets::ModelPreset bare = model_from("").to_preset();
    EXPECT_EQ(bare.accuracy_score, std::nullopt);  // absent, not 0
    EXPECT_EQ(bare.speed_score, std::nullopt);
    EXPECT_EQ(bare.description, std::nullopt);
    EXPECT_TRUE(bare.download_urls.empty());
    // The three capability flags come from the base text in model_from: lang_detect feeds
    // supports_auto_detect, and the other two keep their meaning.
    EXPECT_EQ(bare.supports_auto_detect, true);
    EXPECT_EQ(bare.supports_streaming, true);
    EXPECT_EQ(bare.supports_translation, false);
    EXPECT_EQ(bare.backend, backends::BackendType::Tonvera);
    EXPECT_EQ(bare.model_type, presets::ModelType::Asr);

    const presets::ModelPreset scored =
        model_from(R"(, "speed_score": 42, "accuracy_score": 100, "architecture": "x", "backend": "Other")")
            .to_preset();
    // Scores are whole percentages in the catalogue and fractions in the preset: 42 becomes 0.42
    // and 100 becomes 1.
    EXPECT_EQ(scored.speed_score, 0.42f);
    EXPECT_EQ(scored.accuracy_score, 1.0f);
    EXPECT_EQ(scored.backend, backends::BackendType::Tonvera);  // set by the constructor, not copied
}

TEST(Catalog, StrictParseOfAlteredCopies) {
    struct Case {
        std::string text;
        std::string error;  // start of the error text
    };
    // altered changes the first match, so these errors arise in the first model or at the root.
    // 256 and -1 lie just outside the u8 range 0 to 255. A required field may be neither missing
    // nor null. Column 22 is the closing brace of the one-line text, the point where the parser
    // learns that `models` did not come.
    const Case cases[] = {
        {altered(R"("models": [)", R"("models": [], "models": [)"), "duplicate field `models` at line"},
        {altered(R"("priority": 0)", R"("priority": 256)"), "invalid value: integer `256`, expected u8 at line"},
        {altered(R"("priority": 0)", R"("priority": -1)"), "invalid value: integer `-1`, expected u8 at line"},
        {altered(R"(, "size_bytes": 1517290464)", ""), "missing field `size_bytes` at line"},
        {altered(R"("name": "Qwen3-ASR 1.7B",)", ""), "missing field `name` at line"},
        {altered(R"("lang_detect": true)", R"("lang_detect": null)"), "invalid type: null, expected a boolean"},
        {altered(R"("speed_score": 63)", R"("speed_score": "63")"), "invalid type: string \"63\", expected u32"},
        {altered(R"("id": "Qwen3-ASR-1.7B",)", R"("id": "Qwen3-ASR-1.7B", "id": "x",)"), "duplicate field `id`"},
        {R"({"catalog_version": 3})", "missing field `models` at line 1 column 22"},
        {"", "syntax error"},
    };
    for (const Case& c : cases) {
        auto models = catalog::parse_catalog(c.text);
        ASSERT_FALSE(models.ok()) << c.error;
        // Comparing the start is enough, so the line and column after "at line" may shift when the
        // catalogue is edited.
        EXPECT_THAT(models.error(), StartsWith(c.error));
    }
}

TEST(Catalog, UnknownKeysAndNullOptionalsAreAccepted) {
    // The unknown keys sit on two levels: "extra" at the root, and "rating" inside a model next to
    // a null score.
    std::string text = altered(R"("catalog_version": 3,)", R"("catalog_version": 3, "extra": {"a": [1]},)");
    const std::string patched = altered(R"("speed_score": 63,)", R"("speed_score": null, "rating": 5,)");
    auto models = catalog::parse_catalog(text);
    ASSERT_TRUE(models.ok()) << models.error();
    EXPECT_EQ(models->size(), 6u);
    auto with_null = catalog::parse_catalog(patched);
    ASSERT_TRUE(with_null.ok()) << with_null.error();
    // For an optional field null means the same as absent, and the preset leaves it unset instead
    // of showing 0.
    EXPECT_EQ(with_null->front().speed_score, std::nullopt);
    EXPECT_EQ(with_null->front().to_preset().speed_score, std::nullopt);
}

// gtest runs suites whose names end in DeathTest before the others, which matters as the statement
// runs in a child process and another test here starts threads.
TEST(CatalogDeathTest, BrokenTextEndsTheProcess) {
    // Where parse_catalog returns an error, load_catalog ends the process. The pattern is matched
    // against what the child writes to stderr.
    EXPECT_DEATH(catalog::load_catalog(R"({"models": [{"id": 1}]})"),
                 "catalog.json should be valid JSON: invalid type: integer `1`, expected a string");
}

}  // namespace
