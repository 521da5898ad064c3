// The engine handles behind Model, Session and Stream (private to the binding).
#pragma once

#include <memory>
#include <mutex>

#include "transcribe.h"

namespace tonvera::detail {

struct ModelInner {
    explicit ModelInner(transcribe_model* model) : raw(model) {}
    ModelInner(const ModelInner&) = delete;
    ModelInner& operator=(const ModelInner&) = delete;
    ~ModelInner() { transcribe_model_free(raw); }

    transcribe_model* const raw;
    // Held for every run and stream call on any session of the model.
    std::mutex stream_lock;
    bool stream_active = false;  // guarded by stream_lock
};

struct SessionHandle {
    SessionHandle(transcribe_session* session, std::shared_ptr<ModelInner> owner)
        : raw(session), model(std::move(owner)) {}
    SessionHandle(const SessionHandle&) = delete;
    SessionHandle& operator=(const SessionHandle&) = delete;
    // Freed before its share of the model goes.
    ~SessionHandle() { transcribe_session_free(raw); }

    transcribe_session* const raw;
    const std::shared_ptr<ModelInner> model;
};

}  // namespace tonvera::detail
