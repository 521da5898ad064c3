#pragma once
// Recognised text in the configured Chinese script, and the response record
// of the transcription commands.
//
// Two process-wide OpenCC converters, each built once on first use from the
// installed dictionaries: "tw2sp" (to Simplified, mainland phrasing) and
// "s2t" (to Traditional). A converter that failed to build stays absent and
// its conversion leaves the text unchanged.
//
// Namespace commands::transcribe: the transcription commands' conversion
// helpers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/speech_backend.h"
#include "dictionary/config.h"
#include "json/codec.h"

namespace commands::transcribe {

struct TranscribeSegment {
    std::string text;
    float start = 0.0f;  // seconds from the start of the audio
    float end = 0.0f;

    bool operator==(const TranscribeSegment&) const = default;
};

struct TranscribeResponse {
    std::string text;
    std::optional<std::string> language = {};
    std::vector<TranscribeSegment> segments = {};

    bool operator==(const TranscribeResponse&) const = default;
};

// True when a character lies in U+4E00–U+9FFF, U+3400–U+4DBF or
// U+F900–U+FAFF. Kana, Hangul and CJK punctuation do not count.
bool contains_chinese(std::string_view text);

// True when the text has kana in it, or the language is Japanese ("ja",
// "ja-JP", any case). Such text is never rewritten by a script conversion.
bool is_japanese(std::string_view text, const std::optional<std::string>& language);

// Simplified to Traditional with "s2t"; no CJK test.
std::string to_traditional_chinese(const std::string& text);

// The text in the output script: unchanged without Chinese characters or
// when Japanese; "s2t" for exactly "zh-TW", "tw2sp" for every other script.
std::string convert_script(const std::string& text, std::string_view output_script,
                           const std::optional<std::string>& language = std::nullopt);

// The result with its text and every segment's text in the output script.
// The dictionary never changes the text here (the model handles hot words).
TranscribeResponse convert_result(const backends::TranscribeResult& result,
                                  const ::dictionary::config::UserDictionary& dictionary,
                                  std::string_view output_script);

}  // namespace commands::transcribe

template <>
struct json::Record<commands::transcribe::TranscribeSegment> {
    using T = commands::transcribe::TranscribeSegment;
    static constexpr std::string_view expecting = "struct TranscribeSegment";
    static constexpr auto fields = std::tuple{
        json::field("text", &T::text),
        json::field("start", &T::start),
        json::field("end", &T::end),
    };
};

template <>
struct json::Record<commands::transcribe::TranscribeResponse> {
    using T = commands::transcribe::TranscribeResponse;
    static constexpr std::string_view expecting = "struct TranscribeResponse";
    static constexpr auto fields = std::tuple{
        json::field("text", &T::text),
        json::field("language", &T::language),
        json::field("segments", &T::segments),
    };
};
