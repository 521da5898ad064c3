/*
 * Turns a dictated text into a proposed memory item without holding up the caller.
 * classify_in_background does the cheap checks on the calling thread and moves the text into a
 * task; classify then builds the model service, waits for the answer, has parse_classification
 * judge it and appends the item to the shared store. Each step that yields nothing ends the task,
 * so an item appears only after a usable reply. The event goes out after the store's lock is
 * released.
 */
#include "memory/classify.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <utility>

#include "cloud_settings/settings.h"
#include "json/value.h"
#include "logging/logging.h"
#include "memory/model_call.h"
#include "memory/store.h"
#include "utils/text.h"

namespace commands::tiloma_memory {

// The kind names offered here must match kClassifiedKinds, and the member names must match those
// parse_classification looks up.
const std::string_view kClassificationPrompt = R"prompt(你是个人记忆助手。用户刚用语音输入了一段文字。判断它是否值得记进用户的个人记忆库，并归为一类：
- meeting：会议要点、讨论结论、纪要
- todo：待办，要去做的事（有动作，常带时间或对象）
- memo：备忘，以后要查的信息，比如地址、号码、账号说明、决定、事实
- idea：想法、灵感、创意
普通聊天回复、寒暄、搜索词、代码、提示词、太短或没有信息量的内容，都归为 none。拿不准就选 none。

只输出一个 JSON 对象，不要解释：
{"kind":"todo","text":"整理后的简短记录，保留人名、时间、数字等关键信息，不超过80字"}
不值得记时输出：{"kind":"none"})prompt";

namespace {

// "none" is left out on purpose of the lookup: a reply of {"kind":"none"} fails it and so proposes
// nothing.
constexpr std::array<std::string_view, 4> kClassifiedKinds = {"meeting", "todo", "memo", "idea"};

// The member's string value; none when it is missing or not a string.
std::optional<std::string> string_member(const json::Value& object, std::string_view key) {
    // The first member with the key decides, even when its value is not a string.
    for (const json::Member& member : object.as_object()) {
        if (member.key == key) {
            if (!member.value.is_string()) return std::nullopt;
            return member.value.as_string();
        }
    }
    return std::nullopt;
}

// An absent flag counts as on.
bool global_model_enabled(const config::AppServices& services) {
    // The lock ends with this function, so it is not held while the model is asked. A failed lock
    // counts as off.
    auto settings = services.settings->lock("config");
    return settings && (**settings).global_model_config.llm.enabled.value_or(true);
}

void classify(config::AppServices& services, events::EventSink& events, const std::string& text,
              std::optional<std::string> source_app) {
    if (!global_model_enabled(services)) return;
    auto service =
        global_model_service(services, kClassificationPrompt, kClassificationTemperature, kClassificationLimit);
    if (!service) return;

    // The answer has three layers: none for a passed limit, an error for a failed call, and a
    // response that may itself report no success.
    auto answer = ask_model(std::move(*service), text, kClassificationLimit);
    if (!answer) return;  // abandoned: a late answer writes nothing
    const auto log = logging::logger(kMemoryLogTarget);
    if (!*answer) {
        log->warn("[tiloma] classify failed: {}", answer->error());
        return;
    }
    const ::llm::provider::LlmResponse& response = **answer;
    if (!response.success) {
        log->warn("[tiloma] classify failed: {}", response.error.value_or("(no error text)"));
        return;
    }
    auto classified = parse_classification(response.text);
    if (!classified) return;

    const std::uint64_t now = now_ms();
    // The kind is copied because the log line below still needs it. The note keeps the start of
    // the dictated words, since text is the model's rewording.
    MemoryItem item{
        .id = commands::tiloma_settings::new_id(),
        .kind = classified->kind,
        .text = std::move(classified->text),
        .note = std::string(utils::first_chars(text, kClassifiedNoteChars)),
        .source_app = std::move(source_app),
        .created_at = now,
        .updated_at = now,
        .status = "pending",
    };
    auto saved = with_store([&](MemoryStore& store) {
        store.items.push_back(std::move(item));
        return save_to_disk(store);
    });
    if (!saved) return;
    log->info("[tiloma] proposed memory item ({})", classified->kind);
    notify(events);
}

}  // namespace

std::optional<Classification> parse_classification(std::string_view reply) {
    const std::string_view trimmed = utils::trim_whitespace(reply);
    // Text around the object is tolerated: in ok {"kind":"none"}. the braces are at 3 and 17, so
    // 15 characters are parsed.
    const std::size_t open = trimmed.find('{');
    const std::size_t close = trimmed.rfind('}');
    // With the braces reversed, the unsigned length below would wrap around.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    auto value = json::parse(trimmed.substr(open, close - open + 1));
    if (!value || !value->is_object()) return std::nullopt;

    const auto kind = string_member(*value, "kind");
    if (!kind) return std::nullopt;
    std::string lowered = utils::to_lower(utils::trim_whitespace(*kind));
    if (std::find(kClassifiedKinds.begin(), kClassifiedKinds.end(), lowered) == kClassifiedKinds.end()) {
        return std::nullopt;
    }
    const auto text = string_member(*value, "text");
    if (!text) return std::nullopt;
    const std::string_view kept = utils::trim_whitespace(*text);
    if (kept.empty()) return std::nullopt;
    // kept points into the local text, so it is copied before that goes away.
    return Classification{std::move(lowered), std::string(kept)};
}

void classify_in_background(config::AppServices& services, events::EventSink& events, platform::TaskPool& tasks,
                            std::string text, std::optional<std::string> source_app) {
    if (!commands::tiloma_settings::get().classify_memory) return;
    if (utils::char_count(utils::trim_whitespace(text)) < kMinClassifiedChars) return;
    // The task owns both strings, because the caller's may be gone when it runs; mutable lets it
    // move source_app on.
    tasks.spawn([&services, &events, text = std::move(text), source_app = std::move(source_app)]() mutable {
        classify(services, events, text, std::move(source_app));
    });
}

}  // namespace commands::tiloma_memory
