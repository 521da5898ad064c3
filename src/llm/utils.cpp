/*
 * Strips the old placeholder from prompts and formats name lists for log lines.
 */
#include "llm/utils.h"

#include "json/write.h"
#include "utils/text.h"

namespace llm::utils {

std::string migrate_prompt(std::string_view prompt) {
    constexpr std::string_view kPlaceholder = "{text}";
    std::string_view trimmed = ::utils::trim_whitespace(prompt);
    if (!trimmed.ends_with(kPlaceholder)) return std::string(prompt);
    while (trimmed.ends_with(kPlaceholder)) trimmed.remove_suffix(kPlaceholder.size());
    // "Fix this: {text}{text}" has become "Fix this: " here, and this trim drops the last space.
    return std::string(::utils::trim_whitespace(trimmed));
}

std::string debug_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (const std::string& name : names) {
        // Longer than the opening bracket means a name is already there.
        if (out.size() > 1) out += ", ";
        out += json::quote(name);
    }
    return out + "]";
}

}  // namespace llm::utils
