/*
 * Decides whether a recognised text should change script and runs it through the matching OpenCC
 * converter. Two scans over the code points come first: one looks for Chinese characters, the
 * other for kana, and a text that fails the first or meets the second is returned as it came. The
 * converters are shared by the whole process and built on first need, so texts that are skipped
 * never load a dictionary. convert_result applies the same decision to the full text and to each
 * segment separately.
 */
#include "script_conversion/script_conversion.h"

#include <opencc/SimpleConverter.hpp>
#include <spdlog/spdlog.h>

#include <exception>
#include <memory>
#include <mutex>

#include "utils/text.h"

namespace commands::transcribe {

namespace {

// Code points of a UTF-8 text; a byte that starts no valid sequence is
// skipped.
template <class Visit>
bool any_code_point(std::string_view text, Visit&& visit) {
    // Stops at the first code point the visitor accepts, and gives false for an empty text.
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start
        // one.
        std::size_t length = lead < 0x80 ? 1 : lead >> 5 == 0x6 ? 2 : lead >> 4 == 0xE ? 3 : lead >> 3 == 0x1E ? 4 : 0;
        // The second test also catches a sequence cut off at the end of the text, so the loop
        // below never reads past it.
        if (length == 0 || i + length > text.size()) {
            ++i;
            continue;
        }
        // The mask keeps the lead byte's payload bits, and each further byte adds six. For E4 B8
        // AD the length is 3 and the mask 0x0F, giving 0x4, then 0x138, then 0x4E2D.
        char32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (visit(code)) return true;
        i += length;
    }
    return false;
}

// Covers hiragana and katakana, the small katakana extensions and the half-width forms.
bool is_kana(char32_t code) {
    return (code >= 0x3040 && code <= 0x30FF) || (code >= 0x31F0 && code <= 0x31FF) ||
           (code >= 0xFF66 && code <= 0xFF9F);
}

// The first n characters of a UTF-8 text.
struct Converter {
    const char* config;
    const char* built_line;
    const char* failed_line;
    std::once_flag once;
    std::unique_ptr<opencc::SimpleConverter> converter;

    const opencc::SimpleConverter* get() {
        // The exception is caught inside the callable, so call_once counts a failed build as done:
        // it is logged once and not tried again. Threads that arrive during the build wait for it
        // to finish.
        std::call_once(once, [this] {
            try {
                converter = std::make_unique<opencc::SimpleConverter>(config);
                spdlog::info("{}", built_line);
            } catch (const std::exception& error) {
                spdlog::info("{}{}", failed_line, error.what());
            }
        });
        return converter.get();
    }

    std::string convert(const std::string& text) {
        const auto* built = get();
        return built != nullptr ? built->Convert(text) : text;
    }
};

Converter OPENCC_CONVERTER{"tw2sp.json", "[OpenCC] Converter initialized successfully",
                           "[OpenCC] Failed to initialize converter: ", {}, {}};
Converter OPENCC_S2T_CONVERTER{"s2t.json", "[OpenCC] S2t converter initialized successfully",
                               "[OpenCC] Failed to initialize S2t converter: ", {}, {}};

}  // namespace

bool contains_chinese(std::string_view text) {
    return any_code_point(text, [](char32_t code) {
        return (code >= 0x4E00 && code <= 0x9FFF) || (code >= 0x3400 && code <= 0x4DBF) ||
               (code >= 0xF900 && code <= 0xFAFF);
    });
}

bool is_japanese(std::string_view text, const std::optional<std::string>& language) {
    // A Japanese language code decides alone, even for a text without kana. Any other code, such
    // as "zh", still leaves the decision to the kana scan. The separator is part of the prefix, so
    // a longer code that merely begins with "ja" does not match.
    if (language) {
        const std::string code = utils::to_lower(*language);
        if (code == "ja" || code.starts_with("ja-") || code.starts_with("ja_")) return true;
    }
    return any_code_point(text, is_kana);
}

std::string to_traditional_chinese(const std::string& text) { return OPENCC_S2T_CONVERTER.convert(text); }

std::string convert_script(const std::string& text, std::string_view output_script,
                           const std::optional<std::string>& language) {
    // Tested before the Japanese check, so a text of kana alone already ends here. A text mixing
    // kanji and kana passes this test and is stopped by the next one.
    if (!contains_chinese(text)) {
        spdlog::debug("[Transcribe] 文本不含中文，跳过转换");
        return text;
    }
    if (is_japanese(text, language)) {
        spdlog::debug("[Transcribe] 日文文本，跳过转换");
        return text;
    }
    spdlog::info("[Transcribe] 输出文字设置: {}, 执行转换", output_script);
    if (output_script == "zh-TW") {
        // Dictated text goes to the log only at debug level.
        spdlog::info("[Transcribe] 执行简体转繁体转换，原文长度: {} 字符", utils::char_count(text));
        spdlog::debug("[Transcribe] 执行简体转繁体转换，原文: {}", utils::first_chars(text, 50));
        std::string converted = OPENCC_S2T_CONVERTER.convert(text);
        spdlog::debug("[Transcribe] 转换结果: {}", utils::first_chars(converted, 50));
        return converted;
    }
    spdlog::info("[Transcribe] 执行繁体转简体转换");
    return OPENCC_CONVERTER.convert(text);
}

TranscribeResponse convert_result(const backends::TranscribeResult& result,
                                  const dictionary::config::UserDictionary& dictionary,
                                  std::string_view output_script) {
    spdlog::debug("[Transcribe] 检测语言字段: {}, 文本是否含中文: {}, 输出文字: {}",
                  result.language.value_or("unknown"), contains_chinese(result.text), output_script);
    TranscribeResponse response;
    response.text = convert_script(result.text, output_script, result.language);
    // Only logs; the entries are not applied to the response.
    if (dictionary.enabled && !dictionary.entries.empty()) {
        spdlog::debug("[Transcribe] 模型已原生处理热词，跳过后处理修正");
    }
    // Every segment is judged by its own characters but with the language of the whole result, so
    // a segment of kanji without kana stays unchanged when the result is marked "ja". The times
    // are copied as they are.
    for (const auto& segment : result.segments) {
        response.segments.push_back(
            {convert_script(segment.text, output_script, result.language), segment.start, segment.end});
    }
    response.language = result.language;
    return response;
}

}  // namespace commands::transcribe
