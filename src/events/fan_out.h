#pragma once
// An event sink that hands every emission to several sinks in turn (the
// desktop's views and the loopback bridge's streams).

#include <vector>

#include "events/event_sink.h"

namespace events {

class FanOut final : public EventSink {
public:
    // The sinks outlive the fan-out.
    explicit FanOut(std::vector<EventSink*> sinks) : sinks_(std::move(sinks)) {}

    // Every sink gets the emission, even after one refused it; the first
    // refusal is the result.
    utils::Result<void> emit(std::string_view name, const json::Value& payload) override;
    utils::Result<void> emit_to(std::string_view window, std::string_view name, const json::Value& payload) override;

private:
    std::vector<EventSink*> sinks_;
};

}  // namespace events
