#pragma once
// Prompt helpers of the language-model client.
//
// Inside namespace llm, write ::utils for the back end's utils namespace.

#include <string>
#include <string_view>

namespace llm::utils {

// A prompt of the older format ended in the placeholder "{text}": the
// trimmed prompt loses every trailing "{text}" and is trimmed again. Any
// other prompt comes back unchanged, surrounding white space included.
std::string migrate_prompt(std::string_view prompt);

}  // namespace llm::utils
