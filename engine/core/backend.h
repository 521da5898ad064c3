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

// Test seam: while an override is set, the product init_backends (the one
// without a device list) plans from it in place of the registry, so a test
// can load a family onto CPU back ends that stand for another kind of
// device. Null restores the registry; returns the previous override. Set it
// only while no load is running; the source must outlive its use.
const DeviceSource* set_device_source_override(const DeviceSource* devices);

// Starts device `index`; an exception (or the TRANSCRIBE_TEST_DEV_INIT_THROW
// fault injection) is logged as a warning and gives null.
ggml_backend_t dev_init_checked(const DeviceSource& devices, size_t index, const char* family);

// Guarded frees: null is ignored; an exception is contained and logged as a warning.
void safe_backend_free(ggml_backend_t backend);
void safe_buffer_free(ggml_backend_buffer_t buffer);
void safe_sched_free(ggml_backend_sched_t sched);

// The CPUs this process may run on (its affinity mask; else the hardware
// thread count), at least 1.
int hardware_threads();
// The request when it is between 1 and hardware - 1, otherwise hardware.
int default_n_threads(int requested);
int default_n_threads(int requested, int hardware);
// The compute thread count for a request: below 1 min(hardware, 8), and never
// above hardware (ggml's workers spin at every node's barrier, so one thread
// more than the CPUs stalls each node for a scheduler time slice).
int compute_n_threads(int requested);
int compute_n_threads(int requested, int hardware);
// Sets compute_n_threads(n) on every back end of the scheduler whose registry
// offers "ggml_backend_set_n_threads"; returns the count used.
int configure_sched_n_threads(ggml_backend_sched_t sched, int n);

// Runnable tasks on the machine now, the calling thread included (the
// running count of /proc/loadavg); -1 when it cannot be read.
int runnable_tasks();
// This process's threads that are runnable now (state R in
// /proc/self/task/*/stat), the caller included; -1 when unknown.
int own_runnable_threads();
// The state letter and the CPU (the one it runs or waits on) of a task from
// its /proc stat line ("tid (name) S ... processor ..."; the name may hold
// spaces and parentheses); false when the line is cut short.
bool parse_task_stat(const char* stat, char* state, int* cpu);
// Runnable threads of other processes whose CPU is in this process's affinity
// mask (every /proc/<pid>/task/<tid>/stat read); -1 when /proc cannot be read.
int others_runnable_on_our_cpus();
// Of `usable` CPUs (the affinity mask) out of `online`, those that `others`
// runnable tasks of other processes leave free, the others taken as spread
// evenly over the online CPUs (usable / online of them on ours); at least 1,
// all of them when `others` is 0 or unknown (below 0).
int free_cpus(int usable, int online, int others);
// free_cpus for this process now: hardware_threads(), the online CPUs and
// runnable_tasks() less own_runnable_threads() (our own workers and the
// caller hold no CPU from us); when the mask holds fewer CPUs than are online
// the others are counted on our CPUs (others_runnable_on_our_cpus, redone at
// most every 500 ms), since programs started beside us under the same mask
// crowd ours alone. Read at most every 50 ms; of that read and the one
// before it (when less than a second old) the larger count, so that a task
// that was runnable for an instant takes no thread away.
int free_cpus_now();
// Test and bench seam: while above 0, free_cpus_now() answers this count
// (0 restores the reading); returns the previous value.
int set_free_cpus_override(int cpus);

// A thread pool of n threads made and attached to the CPU back end `backend`
// through its registry's "ggml_threadpool_new" and
// "ggml_backend_cpu_set_threadpool"; null when n < 1 or a procedure is
// missing. Its workers sleep between computes instead of polling (poll 0):
// no CPU is held while the host decodes or the app waits for speech.
ggml_threadpool* attach_cpu_threadpool(ggml_backend_t backend, int n_threads);
// Detaches `pool` from `backend` and frees it ("ggml_threadpool_free"); null is ignored.
void free_cpu_threadpool(ggml_backend_t backend, ggml_threadpool* pool);

// A session's own CPU back end, standing in for the model's in the session's
// scheduler, with one thread pool kept from compute to compute: no thread is
// made per compute and no session's thread count reaches another session.
class SessionCpu {
public:
    SessionCpu() = default;
    SessionCpu(const SessionCpu&) = delete;
    SessionCpu& operator=(const SessionCpu&) = delete;
    // Frees the pool and the back end; the scheduler using them goes first.
    ~SessionCpu();
    // `plan` with this session's CPU back end (made on first use) in place of
    // every CPU back end; a CPU back end that cannot be made stays the plan's.
    std::vector<ggml_backend_t> backends(const std::vector<ggml_backend_t>& plan);
    // The pool sized to compute_n_threads(requested); the scheduler's back
    // ends set (configure_sched_n_threads) to that count or, when fewer CPUs
    // are free now (free_cpus_now), to the free count: a worker whose CPU
    // another program holds stalls every node's barrier. Returns the count set.
    int configure(ggml_backend_sched_t sched, int requested);
    ggml_backend_t backend() const { return backend_; }
    int pool_threads() const { return pool_threads_; }
    // The count the last configure set (0 before the first).
    int compute_threads() const { return compute_threads_; }

private:
    ggml_backend_t backend_ = nullptr;
    ggml_threadpool* pool_ = nullptr;
    int pool_threads_ = 0;
    int compute_threads_ = 0;
};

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
