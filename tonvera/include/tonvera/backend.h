// Compute devices and the engine's one-time back-end start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tonvera/error.h"

namespace tonvera::backend {

struct Device {
    std::optional<size_t> index;  // the position passed to the engine
    std::string name;
    std::string description;
    std::string kind;
    std::optional<std::string> device_id;  // absent when null or empty
    uint64_t memory_total = 0;
    uint64_t memory_free = 0;
    int32_t device_type = 0;  // 0 CPU, 1 GPU, 2 integrated GPU, 3 accelerator, 4 other
};

Result<void> init_backends_default();

// Every device the engine can describe; never fails.
std::vector<Device> devices();

}  // namespace tonvera::backend
