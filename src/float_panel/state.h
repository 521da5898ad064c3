#pragma once
// The float panel's display record: the argument of show_float_panel and
// the payload of "float-panel-update". The back end forwards it unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "json/codec.h"

namespace float_panel {

struct FloatPanelState {
    bool visible = false;
    std::string status = {};  // "idle", "recording", "transcribing", "typing", …
    std::optional<std::string> scene_name = std::nullopt;
    std::optional<std::string> text = std::nullopt;
    std::optional<std::string> model_id = std::nullopt;
    std::optional<std::string> device = std::nullopt;
    std::optional<double> audio_duration = std::nullopt;  // seconds
    std::optional<bool> is_transcribing = std::nullopt;
    std::optional<std::string> llm_model_id = std::nullopt;
    std::optional<bool> has_llm_profile = std::nullopt;
    std::optional<std::uint32_t> text_len = std::nullopt;  // UTF-16 code units, as the page counts
    std::optional<bool> skip_llm = std::nullopt;
    std::optional<bool> segment_transcribe = std::nullopt;
};

}  // namespace float_panel

// "visible" and "status" required, the rest absent or null; the array form
// takes exactly thirteen values. All thirteen keys are written, null when absent.
template <>
struct json::Record<float_panel::FloatPanelState> {
    using T = float_panel::FloatPanelState;
    static constexpr std::string_view expecting = "struct FloatPanelState";
    static constexpr auto fields = std::tuple{
        json::field("visible", &T::visible),
        json::field("status", &T::status),
        json::field("sceneName", &T::scene_name),
        json::field("text", &T::text),
        json::field("modelId", &T::model_id),
        json::field("device", &T::device),
        json::field("audioDuration", &T::audio_duration),
        json::field("isTranscribing", &T::is_transcribing),
        json::field("llmModelId", &T::llm_model_id),
        json::field("hasLlmProfile", &T::has_llm_profile),
        json::field("textLen", &T::text_len),
        json::field("skipLlm", &T::skip_llm),
        json::field("segmentTranscribe", &T::segment_transcribe),
    };
};
