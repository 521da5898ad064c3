/*
 * Checks how transcribed text is converted between Simplified and Traditional Chinese, and when it
 * is left alone. contains_chinese detects Han characters, convert_script picks a direction from
 * the script setting and the reported language, and convert_result applies the conversion to a
 * whole transcription. Captured logs show which path ran and that dictated text does not appear at
 * info level.
 */
#include "script_conversion/script_conversion.h"

#include <gtest/gtest.h>

#include "json/write.h"
#include "support/spdlog_capture.h"

namespace {

using namespace commands::transcribe;

TEST(ScriptConversion, ContainsChinese) {
    struct Case {
        const char* text;
        bool chinese;
    };
    // U+3400 and U+FA00 count as Chinese. Kana, Hangul and CJK punctuation do not, and neither do
    // U+4DC0 or U+20000, although the latter is a Han character outside the basic plane.
    const Case cases[] = {
        {"hello 123", false}, {"", false},          {"中", true},           {"abc 一 def", true},
        {"\u3400", true},     {"\uFA00", true},     {"ひらがな", false},     {"カタカナ", false},
        {"한국어", false},     {"。、「」", false},    {"\U00020000", false},  {"\u4DC0", false},
    };
    for (const Case& c : cases) EXPECT_EQ(contains_chinese(c.text), c.chinese) << c.text;
}

TEST(ScriptConversion, ScriptTable) {
    struct Case {
        const char* text;
        const char* script;
        std::optional<std::string> language;
        const char* expected;
    };
    const Case cases[] = {
        {"汉语简体字", "zh-TW", std::nullopt, "漢語簡體字"},
        {"漢語簡體字", "zh-CN", std::nullopt, "汉语简体字"},
        {"這個軟體很好用", "zh-CN", "zh", "这个软件很好用"},  // Taiwan phrasing to mainland
        {"漢語", "zh-tw", std::nullopt, "汉语"},             // only exact "zh-TW" picks Traditional
        {"漢語", "", std::nullopt, "汉语"},
        {"Hello 汉字 world", "zh-TW", std::nullopt, "Hello 漢字 world"},
        {"Hello world 123", "zh-TW", std::nullopt, "Hello world 123"},
        {"Hello world 123", "zh-CN", std::nullopt, "Hello world 123"},
        {"ひらがなだけ", "zh-CN", std::nullopt, "ひらがなだけ"},
        // Japanese is left alone by both conversions: kana with kanji, and
        // kanji only when the model reports Japanese.
        {"今日は東京へ行きます", "zh-CN", std::nullopt, "今日は東京へ行きます"},
        {"今日は學校へ行きます", "zh-TW", std::nullopt, "今日は學校へ行きます"},
        {"東京駅", "zh-CN", "ja", "東京駅"},
        {"東京駅", "zh-CN", "JA-jp", "東京駅"},
        {"學校", "zh-CN", "zh", "学校"},
    };
    for (const Case& c : cases) {
        // The language takes part in the choice: "學校" reported as zh becomes "学校", while "東京駅"
        // reported as ja stays, and so does "JA-jp" in spite of its case and region suffix.
        EXPECT_EQ(convert_script(c.text, c.script, c.language), c.expected) << c.text << " " << c.script;
    }
    EXPECT_EQ(to_traditional_chinese("简体"), "簡體");
    EXPECT_EQ(to_traditional_chinese("hello"), "hello");
}

TEST(ScriptConversion, ConvertResultKeepsTimesLanguageAndIgnoresTheDictionary) {
    backends::TranscribeResult result{"说话", {{"说", 0.5f, 1.25f}, {"话", 1.25f, 2.0f}}, "zh"};
    dictionary::config::UserDictionary dictionary;
    dictionary.enabled = true;
    // Were this entry applied, the text would contain "説"; the expected "說話" comes from script
    // conversion alone.
    dictionary.entries = {{"説話", {"说话"}}};
    test_support::CapturedLogger log;
    // Text and segments are both converted, while start, end and language pass through unchanged.
    const TranscribeResponse response = convert_result(result, dictionary, "zh-TW");
    EXPECT_EQ(json::to_compact(response),
              R"({"text":"說話","language":"zh","segments":[{"text":"說","start":0.5,"end":1.25},)"
              R"({"text":"話","start":1.25,"end":2.0}]})");
    EXPECT_TRUE(log.has(spdlog::level::debug, "[Transcribe] 模型已原生处理热词，跳过后处理修正"));

    // An empty result still yields every member, with language written as null and segments as an
    // empty array.
    const TranscribeResponse empty = convert_result({}, {}, "zh-CN");
    EXPECT_EQ(json::to_compact(empty), R"({"text":"","language":null,"segments":[]})");
}

TEST(ScriptConversion, DictatedTextStaysOutOfTheInfoLog) {
    test_support::CapturedLogger log("", spdlog::level::info);
    EXPECT_EQ(convert_script("私密的内容", "zh-TW"), "私密的內容");
    // Guards the loop below, which would pass without checking anything if no line had been
    // logged.
    ASSERT_FALSE(log.lines().empty());
    for (const auto& [level, line] : log.lines()) {
        EXPECT_EQ(line.find("私密"), std::string::npos) << line;
    }
    // The length is in characters: five here, although the text takes 15 bytes in UTF-8.
    EXPECT_TRUE(log.has(spdlog::level::info, "[Transcribe] 执行简体转繁体转换，原文长度: 5 字符"));
}

}  // namespace
