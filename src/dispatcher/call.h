#pragma once
// One command call as a transport delivers it, and its answer.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "json/value.h"
#include "platform/window.h"
#include "utils/result.h"

namespace dispatcher {

// An argument payload sent as raw bytes instead of a JSON object.
struct BytesPayload {
    std::vector<std::uint8_t> bytes;
};

// The JSON text of the argument object ("{}" for no arguments), or bytes.
using Payload = std::variant<std::string, BytesPayload>;

// The body's value as JSON (null for none), or the error text for the page.
using Answer = utils::Result<json::Value>;

// Takes the answer exactly once, on whatever thread the body ran.
using Responder = std::function<void(Answer)>;

struct CommandCall {
    std::string name;  // compared byte for byte
    Payload payload = std::string("{}");
    // The window whose page made the call; null when the caller is no
    // window's page.
    std::shared_ptr<platform::Window> window;
    Responder respond;
};

}  // namespace dispatcher
