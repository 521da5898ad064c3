/*
 * Copies one engine device record into a Device that owns its strings.
 */
#include "raw_params.h"
#include "tonvera/text.h"

namespace tonvera::backend {

Device to_device(size_t index, const transcribe_backend_device& record) {
    Device device;
    device.index = index;
    device.name = text::from_c_lossy(record.name);
    device.description = text::from_c_lossy(record.description);
    device.kind = text::from_c_lossy(record.kind);
    // Null and "" both leave device_id as Device initialises it.
    if (record.device_id != nullptr && record.device_id[0] != '\0') device.device_id = text::from_c_lossy(record.device_id);
    device.memory_total = record.memory_total;
    device.memory_free = record.memory_free;
    // Types 0 to 3 pass unchanged; others, such as 7 or -1, become 4.
    device.device_type = record.type >= 0 && record.type <= 3 ? record.type : 4;
    return device;
}

}  // namespace tonvera::backend
