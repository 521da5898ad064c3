#include "events/fan_out.h"

namespace events {

namespace {

template <class Send>
utils::Result<void> to_each(const std::vector<EventSink*>& sinks, Send send) {
    utils::Result<void> first;
    for (EventSink* sink : sinks) {
        auto sent = send(*sink);
        if (!sent && first) first = std::move(sent);
    }
    return first;
}

}  // namespace

utils::Result<void> FanOut::emit(std::string_view name, const json::Value& payload) {
    return to_each(sinks_, [&](EventSink& sink) { return sink.emit(name, payload); });
}

utils::Result<void> FanOut::emit_to(std::string_view window, std::string_view name, const json::Value& payload) {
    return to_each(sinks_, [&](EventSink& sink) { return sink.emit_to(window, name, payload); });
}

}  // namespace events
