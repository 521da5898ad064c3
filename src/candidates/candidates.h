#pragma once
// Correction candidates for a span the user marked as wrong: the request
// record, the prompt and user message for the language model, and the
// reading of its answer.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/codec.h"
#include "memory/model_call.h"
#include "memory/terms.h"
#include "utils/result.h"

namespace commands::tiloma {

// The system prompt of a candidate request, sent as it stands.
extern const std::string_view kCandidatePrompt;

inline constexpr float kCandidateTemperature = 0.2f;
inline constexpr std::chrono::seconds kCandidateLimit{20};
inline constexpr std::size_t kMaxCorrectionPairs = 60;
inline constexpr std::size_t kMaxCandidates = 6;
inline constexpr std::string_view kCandidatesTimedOut = "候选生成超时";
inline constexpr std::string_view kCandidatesFailed = "候选生成失败";

struct CandidateRequest {
    std::string before;    // the text before the span
    std::string selected;  // the span to replace
    std::string after;     // the text after the span
    std::string raw;       // the recognition before polishing
    std::optional<std::string> respoken = std::nullopt;  // what a re-speak of the span recognised
};

struct CandidateMessage {
    std::string text;
    bool respoken = false;  // a re-speak section was added
};

// The user message: the whole text with the span marked, the raw text, then
// the words, the first 60 learned pairs alias→term and the trimmed re-speak,
// each section only when it has something.
CandidateMessage candidate_message(const CandidateRequest& request, const commands::tiloma_memory::HintWords& hints);

// The answer's JSON array of strings (between its first "[" and last "]"),
// else its lines stripped of numbering, bullets and quotes; the selection,
// repeats and blank lines dropped, at most 6.
std::vector<std::string> parse_candidates(std::string_view answer, std::string_view selected);

// The model's answer to a candidate message (none: the limit passed) made
// into the ranked list without the selection. Fails with kCandidatesTimedOut,
// the client's error, or the failed answer's error (kCandidatesFailed when
// it has none).
utils::Result<std::vector<std::string>> candidates_from_answer(std::optional<commands::tiloma_memory::ModelOutcome> answer,
                                                               std::string_view selected, bool respoken,
                                                               const std::vector<std::string>& words);

}  // namespace commands::tiloma

template <>
struct json::Record<commands::tiloma::CandidateRequest> {
    using T = commands::tiloma::CandidateRequest;
    static constexpr std::string_view expecting = "struct CandidateRequest";
    static constexpr auto fields = std::tuple{
        json::field("before", &T::before),
        json::field("selected", &T::selected),
        json::field("after", &T::after),
        json::field("raw", &T::raw),
        json::field("respoken", &T::respoken).or_default(),
    };
};
