/*
 * Initialises the engine's default back ends and lists its compute devices, copying each engine
 * record into an owned Device through to_device.
 */
#include "tonvera/backend.h"

#include "raw_params.h"
#include "transcribe.h"

namespace tonvera::backend {

Result<void> init_backends_default() { return error::check(transcribe_init_backends_default(), "init_backends_default"); }

std::vector<Device> devices() {
    std::vector<Device> out;
    const size_t first_count = transcribe_backend_device_count();
    if (first_count < 1) return out;
    out.reserve(first_count);
    const size_t count = transcribe_backend_device_count();
    for (size_t index = 0; index < count; ++index) {
        transcribe_backend_device record;
        transcribe_backend_device_init(&record);
        // A record the engine refuses is skipped while index still advances: if 1 of 0 to 2 fails,
        // the devices carry 0 and 2.
        if (transcribe_get_backend_device(static_cast<int>(index), &record) != TRANSCRIBE_OK) continue;
        out.push_back(to_device(index, record));
    }
    return out;
}

}  // namespace tonvera::backend
