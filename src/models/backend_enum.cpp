/*
 * Runs one streaming job on the loaded speech engine and passes its answer on, with a log line
 * before the call and a warning when it reports false.
 */
#include "models/backend_enum.h"

#include <spdlog/spdlog.h>

namespace model_manager {

bool BackendEnum::with_stream(const backends::StreamJob& job) const {
    return std::visit(
        [&job](const Tonvera& tonvera) {
            spdlog::info("[BackendEnum] Calling with_stream on Tonvera backend");
            const bool ran = tonvera.backend->with_stream(job);
            if (!ran) spdlog::warn("[BackendEnum] with_stream returned None");
            return ran;
        },
        value);
}

}  // namespace model_manager
