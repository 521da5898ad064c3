/*
 * Chooses and starts the ggml back ends a model runs on, sets how many CPU threads its graphs use,
 * and contains exceptions during teardown. At load, init_backends probes a DeviceSource and fills
 * a BackendPlan in the order GPU, accelerators, CPU. For a run, SessionCpu::backends() swaps in a
 * CPU back end of the session's own and must come before configure(), which sizes its thread pool
 * from the request and the active threads from the CPUs other tasks leave free. Load readings are
 * cached process-wide under a mutex. The C functions at the end describe the ggml registry's
 * devices.
 */
#include "core/backend.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#ifdef __linux__
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#endif

#include "core/env.h"
#include "core/guard.h"
#include "core/log.h"
#include "core/profile.h"

#if defined(GGML_USE_METAL)
#include "ggml-metal.h"
#endif

namespace transcribe {

namespace {

// The kind names, indexed by BackendKind.
const char* const kKindNames[] = {"unknown", "cpu", "metal", "vulkan", "cuda", "sycl", "accel", "gpu"};

// Integrated GPUs pass too, so an explicit gpu_device may point at one.
bool is_gpu_type(enum ggml_backend_dev_type type) {
    return type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU;
}

// True when the fault-injection variable is set to "*" or to a part of the device name.
bool env_names_device(const char* variable, const char* device_name) {
    const char* value = env::str(variable);
    if (value == nullptr) return false;
    if (std::strcmp(value, "*") == 0) return true;
    return device_name != nullptr && std::strstr(device_name, value) != nullptr;
}

// Device names may be null, and a null must not reach a %s in the log calls.
const char* name_or_unknown(const char* name) { return name != nullptr ? name : "?"; }

// The DeviceSource over ggml's own registry. It holds no state and looks the device up again on
// each call, so an index means whatever the registry has at that position at that moment.
class RegistryDevices final : public DeviceSource {
public:
    size_t count() const override { return ggml_backend_dev_count(); }
    enum ggml_backend_dev_type type(size_t index) const override {
        return ggml_backend_dev_type(ggml_backend_dev_get(index));
    }
    const char* reg_name(size_t index) const override {
        ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_dev_get(index));
        return reg != nullptr ? ggml_backend_reg_name(reg) : nullptr;
    }
    const char* name(size_t index) const override { return ggml_backend_dev_name(ggml_backend_dev_get(index)); }
    ggml_backend_t init(size_t index) const override {
        return ggml_backend_dev_init(ggml_backend_dev_get(index), nullptr);
    }
    ggml_backend_t init_cpu() const override {
        return ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    }
    bool metal_has_simdgroup_mm([[maybe_unused]] ggml_backend_t backend) const override {
#if defined(GGML_USE_METAL)
        // A back end that is not Metal passes, so callers may ask about any started device. For
        // Metal, family 7 is the threshold that the log messages call Apple7.
        return !ggml_backend_is_metal(backend) || ggml_backend_metal_supports_family(backend, 7);
#else
        return true;
#endif
    }
};

// A started Metal back end that lacks simdgroup matrix multiply (or is named
// by TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM).
bool lacks_simdgroup_mm(const DeviceSource& devices, ggml_backend_t backend, const char* device_name) {
    // The variable is tested first, so the missing feature can be simulated on a device that has
    // it, even in a build without Metal.
    return env_names_device("TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM", device_name) ||
           !devices.metal_has_simdgroup_mm(backend);
}

// Runs one release and turns an exception into a warning. Releases also run from destructors such
// as ~SessionCpu, where an escaping exception would end the process.
template <typename Free>
void contained_free(const char* what, Free&& free_resource) {
    try {
        free_resource();
        // The injected fault is thrown after the release has run, so a test exercises the catch
        // path without leaking the resource.
        if (env::str("TRANSCRIBE_TEST_TEARDOWN_THROW") != nullptr) {
            throw std::runtime_error("TRANSCRIBE_TEST_TEARDOWN_THROW fault injection");
        }
    } catch (const std::exception& e) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s threw during teardown (contained; resource may leak): %s", what, e.what());
    } catch (...) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s threw an unknown exception during teardown (contained; resource may leak)",
                what);
    }
}

}  // namespace

const char* kind_name(BackendKind kind) {
    const auto index = static_cast<int32_t>(kind);
    // The range check keeps a kind outside the table from indexing past it; 0 and such values both
    // give "unknown".
    return index >= 1 && index <= 7 ? kKindNames[index] : kKindNames[0];
}

bool reg_name_is(const char* name, const char* prefix) {
    // A case-sensitive prefix match: "Vulkan0" matches "Vulkan", "vulkan" does not. A null on
    // either side is no match.
    return name != nullptr && prefix != nullptr && std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// The registry name matters only for GPU types. A GPU whose registry matches none of the prefixes
// becomes the generic gpu kind, which an automatic request accepts but a request for a named kind
// does not.
BackendKind classify_backend_type(enum ggml_backend_dev_type type, const char* reg_name) {
    switch (type) {
        case GGML_BACKEND_DEVICE_TYPE_CPU:
            return BackendKind::cpu;
        case GGML_BACKEND_DEVICE_TYPE_ACCEL:
            return BackendKind::accel;
        case GGML_BACKEND_DEVICE_TYPE_GPU:
        case GGML_BACKEND_DEVICE_TYPE_IGPU:
            if (reg_name_is(reg_name, "MTL") || reg_name_is(reg_name, "Metal")) return BackendKind::metal;
            if (reg_name_is(reg_name, "Vulkan")) return BackendKind::vulkan;
            if (reg_name_is(reg_name, "CUDA")) return BackendKind::cuda;
            if (reg_name_is(reg_name, "SYCL")) return BackendKind::sycl;
            return BackendKind::gpu;
        default:
            return BackendKind::unknown;
    }
}

BackendKind classify_device(ggml_backend_dev_t device) {
    if (device == nullptr) return BackendKind::unknown;
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
    return classify_backend_type(ggml_backend_dev_type(device), reg != nullptr ? ggml_backend_reg_name(reg) : nullptr);
}

// Puts discrete GPUs ahead of integrated ones and keeps registry order within each group; other
// types are dropped. The types CPU, IGPU, GPU, GPU give the order 2, 3, 1.
std::vector<size_t> gpu_probe_order(const std::vector<enum ggml_backend_dev_type>& device_types) {
    std::vector<size_t> order;
    for (enum ggml_backend_dev_type wanted : {GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_IGPU}) {
        for (size_t i = 0; i < device_types.size(); ++i) {
            if (device_types[i] == wanted) order.push_back(i);
        }
    }
    return order;
}

// The primary is also an entry of the list, so it is only cleared here; freeing it separately
// would free it twice. Emptying the list makes a second call harmless. The requested field is
// kept.
void free_backends(BackendPlan& plan) {
    for (ggml_backend_t backend : plan.backends) safe_backend_free(backend);
    plan.backends.clear();
    plan.primary = nullptr;
    plan.primary_kind = BackendKind::unknown;
}

const DeviceSource& registry_devices() {
    // Built on first use; the language makes that initialisation thread-safe.
    static const RegistryDevices devices;
    return devices;
}

namespace {
// Null means that loading uses the ggml registry.
std::atomic<const DeviceSource*> g_device_override{nullptr};
}  // namespace

// Returns the source that was set before, null if none, so a caller can restore it. Only the
// pointer is kept: the source must outlive its use here.
const DeviceSource* set_device_source_override(const DeviceSource* devices) {
    return g_device_override.exchange(devices);
}

// Starts one device and reports an exception as null, so that a driver that throws costs the probe
// one device and not the whole load. A null from the device's own init is passed on without a log
// line here.
ggml_backend_t dev_init_checked(const DeviceSource& devices, size_t index, const char* family) {
    const char* device_name = devices.name(index);
    try {
        if (env_names_device("TRANSCRIBE_TEST_DEV_INIT_THROW", device_name)) {
            throw std::runtime_error("TRANSCRIBE_TEST_DEV_INIT_THROW fault injection");
        }
        return devices.init(index);
    } catch (const std::exception& e) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s: device \"%s\" init threw: %s - skipping it", family,
                name_or_unknown(device_name), e.what());
    } catch (...) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s: device \"%s\" init threw an unknown exception - skipping it", family,
                name_or_unknown(device_name));
    }
    return nullptr;
}

void safe_backend_free(ggml_backend_t backend) {
    if (backend == nullptr) return;
    contained_free("ggml_backend_free", [&] { ggml_backend_free(backend); });
}

void safe_buffer_free(ggml_backend_buffer_t buffer) {
    if (buffer == nullptr) return;
    contained_free("ggml_backend_buffer_free", [&] { ggml_backend_buffer_free(buffer); });
}

void safe_sched_free(ggml_backend_sched_t sched) {
    if (sched == nullptr) return;
    contained_free("ggml_backend_sched_free", [&] { ggml_backend_sched_free(sched); });
}

// The affinity mask comes first because the process may be confined to part of the machine: with 4
// of 16 CPUs allowed this gives 4. If the mask cannot be read, the standard library's count is
// used, raised to 1 because it may be 0.
int hardware_threads() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
#endif
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

int default_n_threads(int requested) { return default_n_threads(requested, hardware_threads()); }

int default_n_threads(int requested, int hardware) {
    hardware = std::max(1, hardware);
    // Anything outside 1 to hardware - 1 means all CPUs. With 8 CPUs, a request of 3 gives 3,
    // while 0, 8 and 12 give 8.
    return requested >= 1 && requested <= hardware - 1 ? requested : hardware;
}

int compute_n_threads(int requested) { return compute_n_threads(requested, hardware_threads()); }

int compute_n_threads(int requested, int hardware) {
    hardware = std::max(1, hardware);
    // Unlike default_n_threads, an unset request is capped at 8. With 16 CPUs, 0 gives 8, 12 gives
    // 12 and 32 gives 16.
    return requested < 1 ? std::min(hardware, 8) : std::min(requested, hardware);
}

// Resolves the count and hands it to each of the scheduler's back ends that has a thread setting.
// A null scheduler still gets the resolved count back, which lets a caller ask for the number
// alone.
int configure_sched_n_threads(ggml_backend_sched_t sched, int n) {
    n = compute_n_threads(n);
    if (sched == nullptr) return n;
    profile::watch(sched);
    const int n_backends = ggml_backend_sched_get_n_backends(sched);
    for (int i = 0; i < n_backends; ++i) {
        ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
        ggml_backend_dev_t device = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
        ggml_backend_reg_t reg = device != nullptr ? ggml_backend_dev_backend_reg(device) : nullptr;
        if (reg == nullptr) continue;
        // The setter is looked up by name in the back end's registry, so back ends without one,
        // such as a GPU's, are passed over.
        auto set_n_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(
            ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
        if (set_n_threads != nullptr) set_n_threads(backend, n);
    }
    return n;
}

int runnable_tasks() {
    // "0.52 0.58 0.59 3/211 4242": the fourth field is running/total.
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    // Systems without procfs end here; -1 stands for an unknown count.
    if (f == nullptr) return -1;
    double one = 0, five = 0, fifteen = 0;
    int running = -1, total = 0;
    const int read = std::fscanf(f, "%lf %lf %lf %d/%d", &one, &five, &fifteen, &running, &total);
    std::fclose(f);
    // All five fields must parse, or the running count is not trusted to be the fourth field.
    return read == 5 ? running : -1;
}

// Counts this process's threads in state R, normally including the caller, so that read_free_cpus
// can take them off the machine-wide figure. -1 when the task directory cannot be read.
int own_runnable_threads() {
#ifdef __linux__
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    int running = 0;
    char path[sizeof("/proc/self/task//stat") + sizeof(dirent::d_name)];
    char stat[512];
    while (const dirent* entry = readdir(dir)) {
        // Thread directories have numeric names; this passes over "." and "..".
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::snprintf(path, sizeof(path), "/proc/self/task/%s/stat", entry->d_name);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;  // the thread ended meanwhile
        // One byte is held back for the terminator. A cut-off read does no harm, since the state
        // stands near the start of the line.
        const ssize_t n = read(fd, stat, sizeof(stat) - 1);
        close(fd);
        if (n <= 0) continue;
        stat[n] = '\0';
        // "tid (name) S ...": the name may hold spaces and parentheses.
        const char* close_paren = std::strrchr(stat, ')');
        // The last parenthesis closes the name, so for "12 (a) b) R 1" the state is still found
        // two characters after it.
        if (close_paren != nullptr && close_paren[1] == ' ' && close_paren[2] == 'R') ++running;
    }
    closedir(dir);
    return running;
#else
    return -1;
#endif
}

// Extracts the state and the last-used CPU from one stat line. The state is stored before the CPU
// is found, so both outputs count only when the result is true.
bool parse_task_stat(const char* stat, char* state, int* cpu) {
    const char* p = stat != nullptr ? std::strrchr(stat, ')') : nullptr;
    if (p == nullptr || p[1] != ' ' || p[2] == '\0') return false;
    *state = p[2];
    // The CPU is field 39; the state is field 3.
    p += 3;
    // The pointer now stands just behind the state, so the next token is field 4. Each round skips
    // spaces, then one token, until field 39 is reached; a line that ends sooner is refused.
    for (int field = 4; field <= 39; ++field) {
        while (*p == ' ') ++p;
        if (*p == '\0') return false;
        if (field == 39) {
            char* end = nullptr;
            const long n = std::strtol(p, &end, 10);
            // A token without leading digits or a negative CPU is refused, which lets the caller
            // check only the upper bound.
            if (end == p || n < 0) return false;
            *cpu = static_cast<int>(n);
            return true;
        }
        while (*p != ' ' && *p != '\0') ++p;
    }
    return false;
}

// Counts the runnable threads of other processes whose last CPU lies in this process's affinity
// mask. It opens a file per thread on the system, hence the cache in scanned_others_on_our_cpus. 0
// means none were found, -1 that the count is unknown.
int others_runnable_on_our_cpus() {
#ifdef __linux__
    cpu_set_t ours;
    CPU_ZERO(&ours);
    if (sched_getaffinity(0, sizeof(ours), &ours) != 0) return -1;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return -1;
    const long self = static_cast<long>(getpid());
    int count = 0;
    char path[64];
    char stat[1024];
    while (const dirent* process = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(process->d_name, &end, 10);
        // Only wholly numeric names are processes: "4242" is followed, "meminfo" is not. The own
        // process is left out because its threads are not competition.
        if (end == process->d_name || *end != '\0' || pid == self) continue;
        std::snprintf(path, sizeof(path), "/proc/%ld/task", pid);
        DIR* tasks = opendir(path);
        if (tasks == nullptr) continue;  // the process ended meanwhile
        while (const dirent* task = readdir(tasks)) {
            if (task->d_name[0] < '0' || task->d_name[0] > '9') continue;
            // The precision bounds the name for the 64-byte buffer: with a 19-digit process id the
            // path has at most 6 + 19 + 6 + 20 + 5 = 56 characters.
            std::snprintf(path, sizeof(path), "/proc/%ld/task/%.20s/stat", pid, task->d_name);
            const int fd = open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            const ssize_t n = read(fd, stat, sizeof(stat) - 1);
            close(fd);
            if (n <= 0) continue;
            stat[n] = '\0';
            char state = 0;
            int cpu = -1;
            // The bound is tested before CPU_ISSET because a cpu_set_t holds only CPU_SETSIZE
            // entries.
            if (parse_task_stat(stat, &state, &cpu) && state == 'R' && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &ours)) {
                ++count;
            }
        }
        closedir(tasks);
    }
    closedir(proc);
    return count;
#else
    return -1;
#endif
}

// Estimates how many usable CPUs remain when the other tasks are spread evenly over the online
// ones. The result stays between 1 and usable, so a loaded machine still leaves one thread to run
// on.
int free_cpus(int usable, int online, int others) {
    usable = std::max(1, usable);
    online = std::max(usable, online);
    if (others <= 0) return usable;
    // Rounded to the nearest share: 4 usable of 16 online with 6 others gives (24 + 8) / 16 = 2
    // taken, so 2 free. With 40 others the share is 10 and the clamp gives 1. The wide type keeps
    // the product from overflowing.
    const long long on_ours = (static_cast<long long>(others) * usable + online / 2) / online;
    return static_cast<int>(std::clamp<long long>(usable - on_ours, 1, usable));
}

namespace {
// 0 means no override; a positive value replaces the measurement in free_cpus_now.
std::atomic<int> free_cpus_override{0};

// The last two reads of free_cpus_now, each with its time.
struct FreeCpuReads {
    // Guards the other fields and also the cached scan. A stored count of 0 marks a reading not
    // taken yet, which works because read_free_cpus returns at least 1.
    std::mutex mutex;
    std::chrono::steady_clock::time_point last_at{}, previous_at{};
    int last = 0, previous = 0;
};
FreeCpuReads& free_cpu_reads() {
    static FreeCpuReads reads;
    return reads;
}

// Counts the machine's online CPUs whatever the affinity mask says. hardware_threads gives the
// allowed ones, and the gap between the two shows that the process is confined.
int online_cpus() {
#ifdef __linux__
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n > 0) return static_cast<int>(n);
#endif
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// others_runnable_on_our_cpus reads every task's stat, some milliseconds on a
// desktop: its count is kept for half a second. Called under the reads' lock.
int scanned_others_on_our_cpus() {
    static std::chrono::steady_clock::time_point at{};
    static int count = -1;
    const auto now = std::chrono::steady_clock::now();
    // A negative count, at the start or after a failed scan, is retried on each call without
    // waiting for the half second.
    if (count < 0 || now - at >= std::chrono::milliseconds(500)) {
        count = others_runnable_on_our_cpus();
        at = now;
    }
    return count;
}

// One reading: the machine's runnable tasks less this process's own (its
// compute workers may still be finishing the last graph, and the caller is
// one of them).
int read_free_cpus() {
    const int usable = hardware_threads();
    const int running = runnable_tasks();
    if (running <= 1) return usable;  // unknown, or the caller alone
    const int own = own_runnable_threads();
    // At least one is taken off even when the own count is unknown (-1), because the caller itself
    // is running. With 5 running and 2 of them own, 3 are others.
    const int others = running - std::max(1, own);
    const int online = online_cpus();
    // The costly scan is needed only when there is competition and the mask is narrower than the
    // machine. With all CPUs usable, the machine-wide count already applies.
    if (others > 0 && usable < online) {
        // Spread evenly is a guess when the mask is narrower than the machine.
        if (const int on_ours = scanned_others_on_our_cpus(); on_ours >= 0) {
            // Passing usable as the online count turns the scaling off, since these tasks are
            // known to sit on our CPUs: 4 usable with 3 tasks gives 1 free.
            return free_cpus(usable, usable, on_ours);
        }
    }
    // Reached with the full mask, with no other tasks, or when the scan failed; the even-spread
    // estimate then has to do.
    return free_cpus(usable, online, others);
}
}  // namespace

// Returns the larger of the last two readings, so a short burst of other work does not cut the
// thread count at once. After readings of 8 and then 3 the answer stays 8 until the 8 is a second
// old or a third reading displaces it.
int free_cpus_now() {
    if (const int forced = free_cpus_override.load(); forced > 0) return forced;
    using std::chrono::milliseconds;
    FreeCpuReads& reads = free_cpu_reads();
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(reads.mutex);
    // Calls less than 50 ms after the last reading share it. The lock is held while measuring, so
    // callers arriving together wait for one measurement. One that waited may hold a time before
    // last_at; the negative difference also counts as recent.
    if (reads.last == 0 || now - reads.last_at >= milliseconds(50)) {
        reads.previous = reads.last;
        reads.previous_at = reads.last_at;
        reads.last = read_free_cpus();
        reads.last_at = now;
    }
    const bool previous_fresh = reads.previous > 0 && now - reads.previous_at < milliseconds(1000);
    return previous_fresh ? std::max(reads.last, reads.previous) : reads.last;
}

// Zero or a negative value removes the override. The previous value is returned so that it can be
// restored.
int set_free_cpus_override(int cpus) { return free_cpus_override.exchange(std::max(0, cpus)); }

namespace {
// Null for a null back end or one without a device or registry; both thread pool functions then do
// nothing.
ggml_backend_reg_t registry_of(ggml_backend_t backend) {
    ggml_backend_dev_t device = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    return device != nullptr ? ggml_backend_dev_backend_reg(device) : nullptr;
}
using threadpool_new_t = ggml_threadpool* (*)(ggml_threadpool_params*);
using threadpool_free_t = void (*)(ggml_threadpool*);
using set_threadpool_t = void (*)(ggml_backend_t, ggml_threadpool*);
}  // namespace

// Creates a pool of n_threads and attaches it to the CPU back end. The caller keeps the returned
// pool and must hand it to free_cpu_threadpool. Null means no pool was attached.
ggml_threadpool* attach_cpu_threadpool(ggml_backend_t backend, int n_threads) {
    ggml_backend_reg_t reg = registry_of(backend);
    if (reg == nullptr || n_threads < 1) return nullptr;
    auto make = reinterpret_cast<threadpool_new_t>(ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_new"));
    auto attach = reinterpret_cast<set_threadpool_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_cpu_set_threadpool"));
    auto release = reinterpret_cast<threadpool_free_t>(ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_free"));
    // All three functions are required before the pool is made, since a pool that could not be
    // attached or released would be useless or leak.
    if (make == nullptr || attach == nullptr || release == nullptr) return nullptr;
    ggml_threadpool_params params = ggml_threadpool_params_default(n_threads);
    // Without polling, waiting workers sleep instead of spinning, so a pool larger than the active
    // thread count does not burn CPU.
    params.poll = 0;
    ggml_threadpool* pool = make(&params);
    if (pool != nullptr) attach(backend, pool);
    return pool;
}

// Needs a live back end, because the release function is found through its registry.
void free_cpu_threadpool(ggml_backend_t backend, ggml_threadpool* pool) {
    ggml_backend_reg_t reg = registry_of(backend);
    if (pool == nullptr || reg == nullptr) return;
    auto attach = reinterpret_cast<set_threadpool_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_cpu_set_threadpool"));
    auto release = reinterpret_cast<threadpool_free_t>(ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_free"));
    // Detached first, so that the back end is not left pointing at a released pool.
    if (attach != nullptr) attach(backend, nullptr);
    if (release != nullptr) release(pool);
}

// The pool goes before the back end, which free_cpu_threadpool still needs for its lookup and for
// detaching.
SessionCpu::~SessionCpu() {
    free_cpu_threadpool(backend_, pool_);
    safe_backend_free(backend_);
}

// Returns the plan's list with CPU entries replaced by the session's own back end, so that its
// pool and thread count are separate from the plan's. Order and length are unchanged, and the plan
// itself is not touched. The session still owns its back end; callers must not free it.
std::vector<ggml_backend_t> SessionCpu::backends(const std::vector<ggml_backend_t>& plan) {
    std::vector<ggml_backend_t> out = plan;
    for (ggml_backend_t& backend : out) {
        ggml_backend_dev_t device = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
        if (device == nullptr || ggml_backend_dev_type(device) != GGML_BACKEND_DEVICE_TYPE_CPU) continue;
        // Made on first need and reused by later calls. If it cannot be started, the plan's own
        // CPU back end stays in the list.
        if (backend_ == nullptr) backend_ = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
        if (backend_ != nullptr) backend = backend_;
    }
    return out;
}

// The pool's size follows the request, while the count for this run follows the current load. A
// request of 8 with 5 CPUs free runs 5 threads on a pool of 8, so load changes do not rebuild the
// pool.
int SessionCpu::configure(ggml_backend_sched_t sched, int requested) {
    const int n = compute_n_threads(requested);
    // Rebuilt only when the size changes or there is no pool, so a failed creation is tried again
    // on the next call. Without an own back end only the scheduler's thread count is set.
    if (backend_ != nullptr && (pool_ == nullptr || pool_threads_ != n)) {
        free_cpu_threadpool(backend_, pool_);
        pool_ = attach_cpu_threadpool(backend_, n);
        pool_threads_ = pool_ != nullptr ? n : 0;
    }
    // A pool runs any count up to its size: the idle workers sleep.
    compute_threads_ = configure_sched_n_threads(sched, n > 1 ? std::min(n, free_cpus_now()) : n);
    return compute_threads_;
}

}  // namespace transcribe

namespace transcribe::load_common {

namespace {

// Request values from 0 up to this number, exclusive, are accepted.
constexpr uint32_t kRequestCount = 6;

// The kind an explicit GPU request names; unknown for the others.
BackendKind requested_kind(transcribe_backend_request request) {
    switch (request) {
        case TRANSCRIBE_BACKEND_METAL:
            return BackendKind::metal;
        case TRANSCRIBE_BACKEND_VULKAN:
            return BackendKind::vulkan;
        case TRANSCRIBE_BACKEND_CUDA:
            return BackendKind::cuda;
        default:
            return BackendKind::unknown;
    }
}

BackendKind kind_of(const DeviceSource& devices, size_t index) {
    return classify_backend_type(devices.type(index), devices.reg_name(index));
}

// First accepted GPU of `kind` (any GPU for BackendKind::gpu) in probe order.
ggml_backend_t try_init_kind(const DeviceSource& devices, BackendKind kind, const char* family,
                             BackendKind& out_kind) {
    std::vector<enum ggml_backend_dev_type> types;
    for (size_t i = 0; i < devices.count(); ++i) types.push_back(devices.type(i));
    for (size_t index : gpu_probe_order(types)) {
        const BackendKind device_kind = kind_of(devices, index);
        // Checked before the device is started, so unwanted devices are not initialised.
        if (kind != BackendKind::gpu && device_kind != kind) continue;
        ggml_backend_t backend = dev_init_checked(devices, index, family);
        if (backend == nullptr) continue;
        const char* device_name = name_or_unknown(devices.name(index));
        if (device_kind == BackendKind::metal && lacks_simdgroup_mm(devices, backend, devices.name(index))) {
            // An automatic request releases such a GPU and looks further, which may end at the
            // CPU. A request for Metal by name keeps it and only warns.
            if (kind == BackendKind::gpu) {
                log_msg(TRANSCRIBE_LOG_WARN,
                        "%s: skipping Metal device \"%s\": no simdgroup matrix multiply (pre-Apple7 GPU)", family,
                        device_name);
                safe_backend_free(backend);
                continue;
            }
            log_msg(TRANSCRIBE_LOG_WARN,
                    "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may "
                    "be incorrect and very slow",
                    family, device_name);
        }
        log_msg(TRANSCRIBE_LOG_INFO, "%s: using %s backend: %s", family, kind_name(device_kind), device_name);
        out_kind = device_kind;
        return backend;
    }
    return nullptr;
}

// Accelerators are optional: one that does not start is left out and the load goes on.
void append_accel_backends(const DeviceSource& devices, std::vector<ggml_backend_t>& list, const char* family) {
    for (size_t i = 0; i < devices.count(); ++i) {
        if (devices.type(i) != GGML_BACKEND_DEVICE_TYPE_ACCEL) continue;
        ggml_backend_t backend = dev_init_checked(devices, i, family);
        if (backend == nullptr) continue;
        list.push_back(backend);
        log_msg(TRANSCRIBE_LOG_INFO, "%s: using accel backend: %s", family, name_or_unknown(devices.name(i)));
    }
}

// Appends the CPU back end; false (logged) when it does not start.
bool append_cpu_backend(const DeviceSource& devices, BackendPlan& plan, const char* family) {
    ggml_backend_t cpu = devices.init_cpu();
    if (cpu == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: failed to initialize CPU backend", family);
        return false;
    }
    // The CPU goes in last because ggml's scheduler expects it at the end of its list.
    plan.backends.push_back(cpu);
    // Accelerators may already be in the list but are not made primary, so without a GPU the CPU
    // takes that place.
    if (plan.primary == nullptr) {
        plan.primary = cpu;
        plan.primary_kind = BackendKind::cpu;
    }
    return true;
}

// Releases the back ends started so far, so a caller that gets an error has nothing to free.
transcribe_status fail(BackendPlan& plan, transcribe_status status) {
    free_backends(plan);
    return status;
}

// gpu_device above 0: exactly that device.
transcribe_status init_explicit_device(const DeviceSource& devices, transcribe_backend_request request,
                                       int32_t gpu_device, const char* family, BackendPlan& plan) {
    // Reached only for indices above 0. A gpu_device of 0 leaves the choice to the request, so it
    // can be combined with a CPU request.
    if (request == TRANSCRIBE_BACKEND_CPU || request == TRANSCRIBE_BACKEND_CPU_ACCEL) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: gpu_device %d is invalid for a CPU backend request", family, gpu_device);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const size_t count = devices.count();
    const auto index = static_cast<size_t>(gpu_device);
    if (index >= count) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: gpu_device %d out of range [0, %zu)", family, gpu_device, count);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const char* device_name = name_or_unknown(devices.name(index));
    if (!is_gpu_type(devices.type(index))) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: gpu_device %d (%s) is not a GPU device", family, gpu_device, device_name);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const BackendKind device_kind = kind_of(devices, index);
    const BackendKind wanted = requested_kind(request);
    // An automatic request names no kind and so accepts any GPU at that index.
    if (wanted != BackendKind::unknown && device_kind != wanted) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: gpu_device %d is a %s device but %s was requested", family, gpu_device,
                kind_name(device_kind), kind_name(wanted));
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    ggml_backend_t backend = dev_init_checked(devices, index, family);
    if (backend == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: failed to initialize gpu_device %d (%s)", family, gpu_device, device_name);
        return TRANSCRIBE_ERR_BACKEND;
    }
    log_msg(TRANSCRIBE_LOG_INFO, "%s: using %s backend (gpu_device %d): %s", family, kind_name(device_kind),
            gpu_device, device_name);
    // The caller chose this very device, so it is kept with a warning instead of being passed over
    // as in an automatic probe.
    if (device_kind == BackendKind::metal && lacks_simdgroup_mm(devices, backend, devices.name(index))) {
        log_msg(TRANSCRIBE_LOG_WARN,
                "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may be "
                "incorrect and very slow",
                family, device_name);
    }
    // Set before the CPU is appended, which would otherwise become the primary.
    plan.primary = backend;
    plan.primary_kind = device_kind;
    plan.backends.push_back(backend);
    append_accel_backends(devices, plan.backends, family);
    if (!append_cpu_backend(devices, plan, family)) return fail(plan, TRANSCRIBE_ERR_BACKEND);
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status init_backends(transcribe_backend_request request, int32_t gpu_device, const char* family,
                                BackendPlan& plan) {
    const DeviceSource* override_source = g_device_override.load();
    return init_backends(override_source != nullptr ? *override_source : registry_devices(), request, gpu_device,
                         family, plan);
}

transcribe_status init_backends(const DeviceSource& devices, transcribe_backend_request request,
                                int32_t gpu_device, const char* family, BackendPlan& plan) {
    // The unsigned cast makes a negative value large, so one comparison refuses both ends of the
    // range.
    const bool valid_request = static_cast<uint32_t>(request) < kRequestCount;
    // Reset ahead of the checks, so a refused call leaves no back ends in the plan. An invalid
    // request is recorded as AUTO.
    plan = BackendPlan{};
    plan.requested = valid_request ? request : TRANSCRIBE_BACKEND_AUTO;

    if (gpu_device < 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: gpu_device must be >= 0 (got %d)", family, gpu_device);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    if (!valid_request) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: invalid transcribe_backend_request value %d", family, request);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    if (gpu_device > 0) return init_explicit_device(devices, request, gpu_device, family, plan);

    switch (request) {
        case TRANSCRIBE_BACKEND_CPU:
        case TRANSCRIBE_BACKEND_CPU_ACCEL: {
            const bool with_accel = request == TRANSCRIBE_BACKEND_CPU_ACCEL;
            // Accelerators precede the CPU in the list, yet the CPU is the primary in both modes.
            if (with_accel) append_accel_backends(devices, plan.backends, family);
            ggml_backend_t cpu = devices.init_cpu();
            if (cpu == nullptr) {
                log_msg(TRANSCRIBE_LOG_ERROR, "%s: failed to initialize CPU backend", family);
                return fail(plan, TRANSCRIBE_ERR_BACKEND);
            }
            plan.backends.push_back(cpu);
            plan.primary = cpu;
            plan.primary_kind = BackendKind::cpu;
            log_msg(TRANSCRIBE_LOG_INFO, "%s: using cpu backend (%s)", family, with_accel ? "with accel" : "strict");
            return TRANSCRIBE_OK;
        }
        case TRANSCRIBE_BACKEND_AUTO:
        default: {
            const BackendKind kind = request == TRANSCRIBE_BACKEND_AUTO ? BackendKind::gpu : requested_kind(request);
            BackendKind started_kind = BackendKind::unknown;
            ggml_backend_t gpu = try_init_kind(devices, kind, family, started_kind);
            // A GPU kind asked for by name is an error when absent, while an automatic request
            // goes on without a GPU. Nothing has been added to the plan yet, so there is nothing
            // to free.
            if (gpu == nullptr && kind != BackendKind::gpu) {
                log_msg(TRANSCRIBE_LOG_ERROR, "%s: %s backend requested but not available", family, kind_name(kind));
                return TRANSCRIBE_ERR_BACKEND;
            }
            if (gpu != nullptr) {
                plan.primary = gpu;
                plan.primary_kind = started_kind;
                plan.backends.push_back(gpu);
            }
            append_accel_backends(devices, plan.backends, family);
            if (!append_cpu_backend(devices, plan, family)) return fail(plan, TRANSCRIBE_ERR_BACKEND);
            return TRANSCRIBE_OK;
        }
    }
}

}  // namespace transcribe::load_common

// ---- device-listing entry points ----

extern "C" {

transcribe_status transcribe_init_backends_default(void) {
    return transcribe::guarded("transcribe_init_backends_default", [] {
        transcribe::init_timer_once();
        return TRANSCRIBE_OK;
    });
}

size_t transcribe_backend_device_count(void) {
    size_t count = 0;
    const transcribe_status status = transcribe::guarded("transcribe_backend_device_count", [&] {
        count = ggml_backend_dev_count();
        return TRANSCRIBE_OK;
    });
    // A failed call reads as no devices, since the return type has no room for a status.
    return status == TRANSCRIBE_OK ? count : 0;
}

// Describes one registry device in the caller's struct, whose struct_size must be set beforehand.
// The index is the registry's own, the same numbering gpu_device uses with the default source. On
// the error returns below the struct is left unwritten.
transcribe_status transcribe_get_backend_device(int index, transcribe_backend_device* device) {
    return transcribe::guarded("transcribe_get_backend_device", [&]() -> transcribe_status {
        if (device == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        if (device->struct_size < 32) return TRANSCRIBE_ERR_STRUCT_SIZE;
        if (index < 0 || static_cast<size_t>(index) >= ggml_backend_dev_count()) {
            return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
        ggml_backend_dev_t dev = ggml_backend_dev_get(static_cast<size_t>(index));
        ggml_backend_dev_props props{};
        ggml_backend_dev_get_props(dev, &props);
        const char* kind = transcribe::kind_name(transcribe::classify_device(dev));
        auto non_empty = [](const char* text) { return text != nullptr && *text != '\0'; };

        transcribe_backend_device filled{};
        // Carried over because the final copy overwrites this field too; the caller finds its own
        // size unchanged.
        filled.struct_size = device->struct_size;
        const char* name = ggml_backend_dev_name(dev);
        // Falls back from the device's name to the one in its properties and then to the kind, so
        // the name is not empty. Pointers are handed out, not copies, so the caller must not free
        // them.
        filled.name = non_empty(name) ? name : non_empty(props.name) ? props.name : kind;
        const char* description = ggml_backend_dev_description(dev);
        filled.description = non_empty(description) ? description
                             : non_empty(props.description) ? props.description
                                                             : "";
        filled.kind = kind;
        filled.device_id = props.device_id;
        filled.memory_total = props.memory_total;
        filled.memory_free = props.memory_free;
        const auto type = static_cast<int32_t>(props.type);
        // Type numbers above 3 are reported as 1, so callers do not meet a number beyond 3.
        filled.type = type > 3 ? 1 : type;
        // Copies the smaller of the two sizes: a caller with a shorter struct is not written past
        // its end, and one with a longer struct keeps its extra bytes as they were.
        std::memcpy(device, &filled, std::min<uint64_t>(device->struct_size, sizeof(filled)));
        return TRANSCRIBE_OK;
    });
}

}  // extern "C"
