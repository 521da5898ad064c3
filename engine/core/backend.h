// Compute back ends: device classification, the per-model back-end plan,
// guarded frees and thread counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "transcribe.h"

struct ggml_threadpool;

namespace transcribe {

enum class BackendKind : int32_t {
    unknown = 0,
    cpu = 1,
    metal = 2,
    vulkan = 3,
    cuda = 4,
    sycl = 5,
    accel = 6,
    gpu = 7,  // any other GPU
};

// "cpu", "metal", ... for 1 to 7, "unknown" otherwise.
const char* kind_name(BackendKind kind);
// True when `name` begins with `prefix`; false for a null name.
bool reg_name_is(const char* name, const char* prefix);
// Kind from a ggml device type and the name of the device's registry.
BackendKind classify_backend_type(enum ggml_backend_dev_type type, const char* reg_name);
BackendKind classify_device(ggml_backend_dev_t device);
// Indices of the GPU devices in list order, then those of the integrated GPUs.
std::vector<size_t> gpu_probe_order(const std::vector<enum ggml_backend_dev_type>& device_types);

// One per model. The model owns the back ends in `backends` and frees them
// (free_backends) in its destructor.
struct BackendPlan {
    int32_t requested = TRANSCRIBE_BACKEND_AUTO;  // values of 6 or more are stored as 0
    ggml_backend_t primary = nullptr;             // where the family allocates its weights
    BackendKind primary_kind = BackendKind::unknown;
    std::vector<ggml_backend_t> backends;  // a GPU primary, accelerators, the CPU back end last
};

// Frees every back end of the plan with safe_backend_free and empties it.
void free_backends(BackendPlan& plan);

// The devices a plan is chosen from: the tensor library's registry in the
// product, a double in tests.
class DeviceSource {
public:
    virtual ~DeviceSource() = default;
    virtual size_t count() const = 0;
    virtual enum ggml_backend_dev_type type(size_t index) const = 0;
    virtual const char* reg_name(size_t index) const = 0;
    virtual const char* name(size_t index) const = 0;  // may be null
    // Starts the device; null on failure; may throw.
    virtual ggml_backend_t init(size_t index) const = 0;
    // A new CPU back end, or null.
    virtual ggml_backend_t init_cpu() const = 0;
    // False only for a Metal back end without simdgroup matrix multiply.
    virtual bool metal_has_simdgroup_mm(ggml_backend_t backend) const = 0;
};

// The tensor library's own device list.
const DeviceSource& registry_devices();

// Starts device `index`; an exception (or the TRANSCRIBE_TEST_DEV_INIT_THROW
// fault injection) is logged as a warning and gives null.
ggml_backend_t dev_init_checked(const DeviceSource& devices, size_t index, const char* family);

// Guarded frees: null is ignored; an exception is contained and logged as a warning.
void safe_backend_free(ggml_backend_t backend);
void safe_buffer_free(ggml_backend_buffer_t buffer);
void safe_sched_free(ggml_backend_sched_t sched);

// The hardware thread count, at least 1.
int hardware_threads();
// The request when it is between 1 and hardware - 1, otherwise hardware.
int default_n_threads(int requested);
int default_n_threads(int requested, int hardware);
// Sets n threads (below 1: min(hardware, 8)) on every back end of the scheduler
// whose registry offers "ggml_backend_set_n_threads"; returns the count used.
int configure_sched_n_threads(ggml_backend_sched_t sched, int n);

// A thread pool of n threads (ggml's default settings) made and attached to
// the CPU back end `backend` through its registry's "ggml_threadpool_new" and
// "ggml_backend_cpu_set_threadpool"; null when n < 1 or a procedure is missing.
ggml_threadpool* attach_cpu_threadpool(ggml_backend_t backend, int n_threads);
// Detaches `pool` from `backend` and frees it ("ggml_threadpool_free"); null is ignored.
void free_cpu_threadpool(ggml_backend_t backend, ggml_threadpool* pool);

// A session's own CPU back end and the pool attached to it, so that its
// computes never share the model's CPU work buffer or thread setting.
struct SessionCpu {
    ggml_backend_t backend = nullptr;  // made by session_backends on first use
    ggml_threadpool* pool = nullptr;
    int pool_threads = 0;
};
// The plan's back ends with the session's CPU back end in place of the CPU one.
std::vector<ggml_backend_t> session_backends(const BackendPlan& plan, SessionCpu& cpu);
// Sets n threads on the scheduler (configure_sched_n_threads) and sizes the
// session's pool to the count used.
void configure_session_threads(ggml_backend_sched_t sched, int n, SessionCpu& cpu);
// Frees the pool and the back end.
void free_session_cpu(SessionCpu& cpu);

}  // namespace transcribe

namespace transcribe::load_common {

// Fills `plan` from the caller's request; every message is prefixed with
// `family`. Returns 0, 1 for a request that cannot be met, 8 when a device or
// the CPU back end does not start. On failure the plan holds no back end.
transcribe_status init_backends(transcribe_backend_request request, int32_t gpu_device, const char* family,
                                BackendPlan& plan);
transcribe_status init_backends(const DeviceSource& devices, transcribe_backend_request request,
                                int32_t gpu_device, const char* family, BackendPlan& plan);

}  // namespace transcribe::load_common
