// Small enumerations of the binding.
#pragma once

#include <cstdint>

namespace tonvera::types {

// Compute back-end request of a model load.
enum class Backend { Auto, Cpu, CpuAccel, Metal, Vulkan, Cuda };

// Inverse text normalisation request; the values are the engine's.
enum class Itn : uint8_t { Default = 0, Off = 1, On = 2 };

}  // namespace tonvera::types
