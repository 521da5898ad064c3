/*
 * Loads engine models and opens sessions on them. load_with checks the library version, converts
 * the path and options, and wraps the raw model in a shared ModelInner that frees it. session
 * passes that same ModelInner to each SessionHandle, so the engine model outlives the Model object
 * while a session remains.
 */
#include "tonvera/model.h"

#include <string>

#include "handles.h"
#include "raw_params.h"
#include "tonvera/text.h"
#include "tonvera/version.h"
#include "transcribe.h"

namespace tonvera::model {

// Without a default label, compilers can warn about an enumerator left out; Auto falls through to
// the final return.
int32_t engine_backend(types::Backend backend) {
    switch (backend) {
        case types::Backend::Cpu:
            return TRANSCRIBE_BACKEND_CPU;
        case types::Backend::CpuAccel:
            return TRANSCRIBE_BACKEND_CPU_ACCEL;
        case types::Backend::Metal:
            return TRANSCRIBE_BACKEND_METAL;
        case types::Backend::Vulkan:
            return TRANSCRIBE_BACKEND_VULKAN;
        case types::Backend::Cuda:
            return TRANSCRIBE_BACKEND_CUDA;
        case types::Backend::Auto:
            break;
    }
    return TRANSCRIBE_BACKEND_AUTO;
}

Result<Model> Model::load_with(const std::filesystem::path& path, const LoadOptions& options) {
    // Comes first, so a mismatched library is refused before it is given a parameter record.
    if (Result<void> gate = version::ensure_compatible(); !gate) return std::move(gate).take_error();
    Result<std::vector<char>> c_path = family::c_text(path.native());
    if (!c_path) return std::move(c_path).take_error();

    transcribe_model_load_params params;
    transcribe_model_load_params_init(&params);
    params.backend = engine_backend(options.backend);
    params.gpu_device = options.gpu_device;

    transcribe_model* raw = nullptr;
    const transcribe_status status = transcribe_model_load_file(c_path->data(), &params, &raw);
    if (status != TRANSCRIBE_OK) {
        transcribe_model_free(raw);
        return error::error_for_status(status, "load " + text::from_utf8_lossy(path.native()));
    }
    return Model(std::make_shared<detail::ModelInner>(raw));
}

Result<session::Session> Model::session(int n_threads) const {
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    params.n_threads = n_threads;
    params.precision = TRANSCRIBE_PRECISION_AUTO;
    params.n_ctx = 0;
    transcribe_session* raw = nullptr;
    const transcribe_status status = transcribe_session_init(inner_->raw, &params, &raw);
    if (status != TRANSCRIBE_OK) {
        transcribe_session_free(raw);
        return error::error_for_status(status, "session init");
    }
    return session::Session(std::make_shared<detail::SessionHandle>(raw, inner_));
}

// Can block: runs and stream calls on any session of the model hold stream_lock for the whole
// engine call.
bool Model::stream_active() const {
    std::lock_guard<std::mutex> lock(inner_->stream_lock);
    return inner_->stream_active;
}

}  // namespace tonvera::model
