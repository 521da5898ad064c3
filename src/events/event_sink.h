#pragma once
// Where the back end sends its named events for the pages (every window).

#include <string_view>

#include "json/value.h"
#include "utils/result.h"

namespace events {

class EventSink {
public:
    virtual ~EventSink() = default;

    // Sends one event with its JSON payload to every window. May be called
    // from any thread; fails with a text when the event cannot be delivered.
    virtual utils::Result<void> emit(std::string_view name, const json::Value& payload) = 0;
};

}  // namespace events
