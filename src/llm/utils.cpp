#include "llm/utils.h"

#include "utils/text.h"

namespace llm::utils {

std::string migrate_prompt(std::string_view prompt) {
    constexpr std::string_view kPlaceholder = "{text}";
    std::string_view trimmed = ::utils::trim_whitespace(prompt);
    if (!trimmed.ends_with(kPlaceholder)) return std::string(prompt);
    while (trimmed.ends_with(kPlaceholder)) trimmed.remove_suffix(kPlaceholder.size());
    return std::string(::utils::trim_whitespace(trimmed));
}

}  // namespace llm::utils
