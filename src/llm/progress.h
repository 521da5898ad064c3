#pragma once
// Progress reports of a polishing call, the payload of "llm-progress", and
// the sending end of the channel that carries them.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "json/codec.h"
#include "utils/channel.h"

namespace llm::progress {

enum class LlmStage { Loading, Tokenizing, Decoding, Generating, Complete };

// "Loading", "Tokenizing", …: the stage as log lines name it.
std::string_view stage_log_name(LlmStage stage);

struct LlmProgressEvent {
    LlmStage stage = LlmStage::Loading;
    std::uint32_t current = 0;
    std::uint32_t total = 0;
    std::uint8_t percentage = 0;
    std::optional<double> tokens_per_sec;
    std::optional<double> estimated_remaining_secs;
    std::optional<double> elapsed_secs;

    bool operator==(const LlmProgressEvent&) const = default;
};

using ProgressSender = ::utils::channel::Sender<LlmProgressEvent>;

}  // namespace llm::progress

template <>
struct json::Variants<llm::progress::LlmStage> {
    static constexpr std::string_view expecting = "enum LlmStage";
    static constexpr std::array<std::string_view, 5> names = {"loading", "tokenizing", "decoding", "generating",
                                                              "complete"};
};

template <>
struct json::Record<llm::progress::LlmProgressEvent> {
    using T = llm::progress::LlmProgressEvent;
    static constexpr std::string_view expecting = "struct LlmProgressEvent";
    static constexpr auto fields = std::tuple{
        json::field("stage", &T::stage),
        json::field("current", &T::current),
        json::field("total", &T::total),
        json::field("percentage", &T::percentage),
        json::field("tokensPerSec", &T::tokens_per_sec).omit_if_none(),
        json::field("estimatedRemainingSecs", &T::estimated_remaining_secs).omit_if_none(),
        json::field("elapsedSecs", &T::elapsed_secs).omit_if_none(),
    };
};
