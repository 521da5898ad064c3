#pragma once
// Back-end listeners of named events: a sink that hands each emission it
// is given (to every window or to one) to the handlers of that name.

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "events/event_sink.h"

namespace events {

class EventListeners final : public EventSink {
public:
    using Handler = std::function<void(const json::Value& payload)>;

    // The handler stays for the sink's life; it is called on the emitting
    // thread, without any lock of the sink held.
    void listen(std::string name, Handler handler);

    utils::Result<void> emit(std::string_view name, const json::Value& payload) override;
    utils::Result<void> emit_to(std::string_view window, std::string_view name, const json::Value& payload) override;

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, Handler>> handlers_;
};

// A sink in front of another that can be closed: after close() (which waits
// for emissions in progress) nothing more reaches the other sink, and
// emissions fail with "the application is shutting down". For threads that
// may outlive the sinks of a run.
class ClosableSink final : public EventSink {
public:
    explicit ClosableSink(EventSink& target) : target_(&target) {}

    void close();

    utils::Result<void> emit(std::string_view name, const json::Value& payload) override;
    utils::Result<void> emit_to(std::string_view window, std::string_view name, const json::Value& payload) override;

private:
    std::mutex mutex_;
    EventSink* target_;
};

}  // namespace events
