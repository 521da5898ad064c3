#pragma once
// The scripts the shell runs in its pages: the hook put on a page before
// its own scripts, and the calls that bring it answers and events.

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"
#include "utils/result.h"

namespace shell {

// Defines globalThis.__TILOMA_SHELL__ for the window of that label.
std::string page_hook_script(std::string_view label);

// Settles the page's request id: resolved with the value, or rejected with
// the error text.
std::string answer_script(std::uint64_t id, const utils::Result<json::Value>& answer);

// Hands one emission to the page's listeners; target null when it went to
// every window.
std::string event_script(std::string_view name, const json::Value& payload, const std::string* target);

}  // namespace shell
