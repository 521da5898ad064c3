// A device list of one CPU and one device of a chosen kind whose back end is
// a real CPU back end, installed behind the product's init_backends while the
// scope lives: a family loaded in the scope plans as if on that device (and
// takes its GPU-only paths) while computing on the CPU.
#pragma once

#include "core/backend.h"
#include "ggml-cpu.h"

namespace test_support {

class StandInDevices final : public transcribe::DeviceSource {
public:
    // kind: metal, vulkan, cuda, sycl, gpu (a GPU of another registry) or accel.
    explicit StandInDevices(transcribe::BackendKind kind) : kind_(kind) {}

    size_t count() const override { return 2; }
    enum ggml_backend_dev_type type(size_t index) const override {
        if (index == 0) return GGML_BACKEND_DEVICE_TYPE_CPU;
        return kind_ == transcribe::BackendKind::accel ? GGML_BACKEND_DEVICE_TYPE_ACCEL : GGML_BACKEND_DEVICE_TYPE_GPU;
    }
    const char* reg_name(size_t index) const override { return index == 0 ? "CPU" : registry(); }
    const char* name(size_t index) const override { return index == 0 ? "CPU" : "StandIn0"; }
    ggml_backend_t init(size_t) const override { return ggml_backend_cpu_init(); }
    ggml_backend_t init_cpu() const override { return ggml_backend_cpu_init(); }
    bool metal_has_simdgroup_mm(ggml_backend_t) const override { return true; }

private:
    const char* registry() const {
        switch (kind_) {
            case transcribe::BackendKind::metal:
                return "MTL";
            case transcribe::BackendKind::vulkan:
                return "Vulkan";
            case transcribe::BackendKind::cuda:
                return "CUDA";
            case transcribe::BackendKind::sycl:
                return "SYCL";
            case transcribe::BackendKind::accel:
                return "BLAS";
            default:
                return "OpenCL";
        }
    }

    transcribe::BackendKind kind_;
};

// Installs a StandInDevices of `kind` for the scope.
class ScopedStandInDevices {
public:
    explicit ScopedStandInDevices(transcribe::BackendKind kind)
        : devices_(kind), previous_(transcribe::set_device_source_override(&devices_)) {}
    ~ScopedStandInDevices() { transcribe::set_device_source_override(previous_); }
    ScopedStandInDevices(const ScopedStandInDevices&) = delete;
    ScopedStandInDevices& operator=(const ScopedStandInDevices&) = delete;

private:
    StandInDevices devices_;
    const transcribe::DeviceSource* previous_;
};

}  // namespace test_support
