#include "tonvera/backend.h"

#include "tonvera/text.h"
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
        if (transcribe_get_backend_device(static_cast<int>(index), &record) != TRANSCRIBE_OK) continue;
        Device device;
        device.index = index;
        device.name = text::from_c_lossy(record.name);
        device.description = text::from_c_lossy(record.description);
        device.kind = text::from_c_lossy(record.kind);
        if (record.device_id != nullptr && record.device_id[0] != '\0') {
            device.device_id = text::from_c_lossy(record.device_id);
        }
        device.memory_total = record.memory_total;
        device.memory_free = record.memory_free;
        device.device_type = record.type >= 0 && record.type <= 3 ? record.type : 4;
        out.push_back(std::move(device));
    }
    return out;
}

}  // namespace tonvera::backend
