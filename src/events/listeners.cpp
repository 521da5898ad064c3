#include "events/listeners.h"

namespace events {

void EventListeners::listen(std::string name, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_.emplace_back(std::move(name), std::move(handler));
}

utils::Result<void> EventListeners::emit(std::string_view name, const json::Value& payload) {
    std::vector<Handler> called;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [listened, handler] : handlers_) {
            if (listened == name) called.push_back(handler);
        }
    }
    for (const auto& handler : called) handler(payload);
    return {};
}

utils::Result<void> EventListeners::emit_to(std::string_view, std::string_view name, const json::Value& payload) {
    return emit(name, payload);
}

void ClosableSink::close() {
    std::lock_guard lock(mutex_);
    target_ = nullptr;
}

utils::Result<void> ClosableSink::emit(std::string_view name, const json::Value& payload) {
    std::lock_guard lock(mutex_);
    if (target_ == nullptr) return utils::fail("the application is shutting down");
    return target_->emit(name, payload);
}

utils::Result<void> ClosableSink::emit_to(std::string_view window, std::string_view name, const json::Value& payload) {
    std::lock_guard lock(mutex_);
    if (target_ == nullptr) return utils::fail("the application is shutting down");
    return target_->emit_to(window, name, payload);
}

}  // namespace events
