#pragma once
// Proposing memory notes from dictations: after a paste, the global
// language model is asked whether the text is a meeting note, a to-do, a
// memo or an idea, and a yes becomes a pending item of the memory store.
// Nothing is reported to the caller; failures are a warning in the log.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "events/event_sink.h"
#include "platform/task_pool.h"
#include "services/app_services.h"

namespace commands::tiloma_memory {

// The system prompt of a classification, sent as it stands.
extern const std::string_view kClassificationPrompt;

inline constexpr std::size_t kMinClassifiedChars = 8;  // the dictated text, trimmed
inline constexpr std::size_t kClassifiedNoteChars = 2000;
inline constexpr float kClassificationTemperature = 0.1f;
inline constexpr std::chrono::seconds kClassificationLimit{30};

struct Classification {
    std::string kind;  // "meeting", "todo", "memo" or "idea"
    std::string text;  // trimmed, not empty

    bool operator==(const Classification&) const = default;
};

// The object between the reply's first "{" and last "}" when it reads as
// JSON with a kind (trimmed, lower-cased) among the four and a text that is
// not blank; none otherwise.
std::optional<Classification> parse_classification(std::string_view reply);

// Caller's thread: when classifyMemory is on and the text has at least 8
// characters once trimmed, starts a detached task on tasks that asks the
// global model (when it is enabled) and appends a pending item with the
// text's first 2000 characters as its note, then sends
// "tiloma-memory-changed". services, events and tasks must outlive the task.
void classify_in_background(config::AppServices& services, events::EventSink& events, platform::TaskPool& tasks,
                            std::string text, std::optional<std::string> source_app);

}  // namespace commands::tiloma_memory
