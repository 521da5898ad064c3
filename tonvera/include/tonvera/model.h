// Model handles: loading and sessions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "tonvera/error.h"
#include "tonvera/session.h"
#include "tonvera/types.h"

namespace tonvera::detail {
struct ModelInner;
}

namespace tonvera::model {

struct LoadOptions {
    int32_t gpu_device = 0;  // index among GPU devices
    types::Backend backend = types::Backend::Auto;
};

// A shared, cheaply copied handle; the engine model is freed with the last
// handle (every session holds one).
class Model {
public:
    // Refused with VersionMismatch when the engine library does not match.
    static Result<Model> load_with(const std::filesystem::path& path, const LoadOptions& options);

    // n_threads: compute threads of the session's runs; 0 lets the engine
    // choose (every core, at most 8). Negative counts are refused.
    Result<session::Session> session(int n_threads = 0) const;

    // True while a stream of any session of this model holds the slot.
    bool stream_active() const;

private:
    explicit Model(std::shared_ptr<detail::ModelInner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<detail::ModelInner> inner_;
};

}  // namespace tonvera::model
