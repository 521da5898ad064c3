#pragma once
// Prompt and log-line helpers of the language-model client.
//
// Inside namespace llm, write ::utils for the back end's utils namespace.

#include <string>
#include <string_view>
#include <vector>

namespace llm::utils {

// A prompt of the older format ended in the placeholder "{text}": the
// trimmed prompt loses every trailing "{text}" and is trimmed again. Any
// other prompt comes back unchanged, surrounding white space included.
std::string migrate_prompt(std::string_view prompt);

// A list of names in the log lines' debug form: ["a", "b"].
std::string debug_list(const std::vector<std::string>& names);

}  // namespace llm::utils
