/*
 * Checks how compute devices are classified and gathered into a back-end plan, how thread counts
 * follow the CPUs, and whether the CPU back end's attention and layer norm agree with plain
 * arithmetic. The plan tests drive init_backends over a made-up device list whose started devices
 * are real CPU back ends, then over the machine's own registry. The thread tests compute a
 * one-node graph whose node reports how many threads it ran with. Environment variables, the CPU
 * mask and the free-CPU override belong to the whole process, so tests that change them put them
 * back. The numeric tests use fixed seeds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#ifdef __linux__
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "core/backend.h"
#include "core/env.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "transcribe.h"

namespace {

using test_support::LogCapture;
using test_support::ScopedEnv;
using namespace transcribe;

constexpr auto CPU = GGML_BACKEND_DEVICE_TYPE_CPU;
constexpr auto GPU = GGML_BACKEND_DEVICE_TYPE_GPU;
constexpr auto IGPU = GGML_BACKEND_DEVICE_TYPE_IGPU;
constexpr auto ACCEL = GGML_BACKEND_DEVICE_TYPE_ACCEL;
constexpr auto META = GGML_BACKEND_DEVICE_TYPE_META;

// ---- classification ----

TEST(BackendKindTest, Names) {
    // The values 8 and -1 lie outside the enum's names and must give "unknown" instead of reading
    // past a table.
    const std::pair<int, const char*> cases[] = {{0, "unknown"}, {1, "cpu"},   {2, "metal"}, {3, "vulkan"},
                                                 {4, "cuda"},    {5, "sycl"},  {6, "accel"}, {7, "gpu"},
                                                 {8, "unknown"}, {-1, "unknown"}};
    for (const auto& [kind, name] : cases) {
        EXPECT_STREQ(kind_name(static_cast<BackendKind>(kind)), name) << kind;
    }
}

TEST(BackendKindTest, ClassifyByTypeAndRegistryName) {
    struct Case {
        enum ggml_backend_dev_type type;
        const char* reg;
        BackendKind expected;
    };
    // The device type decides first: a CPU device stays cpu even under the registry name "Metal".
    // For GPUs the registry name decides by prefix and case, so "MTL0" is metal while "metal" is
    // only a generic gpu, as is a GPU with no name.
    const Case cases[] = {
        {CPU, "CPU", BackendKind::cpu},          {CPU, "Metal", BackendKind::cpu},
        {ACCEL, "BLAS", BackendKind::accel},     {GPU, "MTL", BackendKind::metal},
        {IGPU, "Metal", BackendKind::metal},     {GPU, "MTL0", BackendKind::metal},
        {GPU, "Vulkan", BackendKind::vulkan},    {IGPU, "Vulkan", BackendKind::vulkan},
        {GPU, "CUDA", BackendKind::cuda},        {GPU, "SYCL", BackendKind::sycl},
        {GPU, "OpenCL", BackendKind::gpu},       {GPU, nullptr, BackendKind::gpu},
        {GPU, "metal", BackendKind::gpu},        {META, "Meta", BackendKind::unknown},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classify_backend_type(c.type, c.reg), c.expected)
            << c.type << " " << (c.reg != nullptr ? c.reg : "(null)");
    }
    EXPECT_FALSE(reg_name_is(nullptr, "MTL"));
    EXPECT_TRUE(reg_name_is("Metal", "Metal"));
    // The second argument is the prefix to look for, so a name shorter than it cannot match.
    EXPECT_FALSE(reg_name_is("Met", "Metal"));
}

TEST(BackendKindTest, ClassifyDevice) {
    EXPECT_EQ(classify_device(nullptr), BackendKind::unknown);
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(CPU);
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(classify_device(cpu), BackendKind::cpu);
}

TEST(BackendKindTest, GpuProbeOrderPutsDiscreteFirst) {
    // The result holds indices into the given list: the discrete GPUs at 2 and 5 come first, then
    // the integrated ones at 1 and 4, each group in list order. CPUs and accelerators are left
    // out.
    EXPECT_EQ(gpu_probe_order({CPU, IGPU, GPU, ACCEL, IGPU, GPU}), (std::vector<size_t>{2, 5, 1, 4}));
    EXPECT_TRUE(gpu_probe_order({CPU, ACCEL}).empty());
    EXPECT_TRUE(gpu_probe_order({}).empty());
}

// ---- the back-end plan over a double of the device list ----

enum class Start { ok, fails, throws_error, throws_other };

// One entry of the made-up device list. Its position in the list is the number a request passes as
// gpu_device, and start says what happens when the plan tries to start it.
struct FakeDevice {
    enum ggml_backend_dev_type type;
    const char* reg;
    const char* name;
    Start start = Start::ok;
    bool simdgroup_mm = true;
};

// Every started device is a real CPU back end standing in for it, so the
// plan's frees are real (and leaks show up under the sanitizer).
class FakeDevices final : public DeviceSource {
public:
    FakeDevices(std::vector<FakeDevice> devices, bool cpu_starts) : devices_(std::move(devices)), cpu_starts_(cpu_starts) {}

    size_t count() const override { return devices_.size(); }
    // The at() calls throw on a bad index, so a plan that looks past the end of the list fails the
    // test instead of reading stray memory.
    enum ggml_backend_dev_type type(size_t index) const override { return devices_.at(index).type; }
    const char* reg_name(size_t index) const override { return devices_.at(index).reg; }
    const char* name(size_t index) const override { return devices_.at(index).name; }
    // Returns null, throws, or starts a CPU back end under the device's label, as the entry says.
    // The plan has to survive all of these and go on with the next device.
    ggml_backend_t init(size_t index) const override {
        switch (devices_.at(index).start) {
            case Start::fails:
                return nullptr;
            case Start::throws_error:
                throw std::runtime_error("driver lost");
            case Start::throws_other:
                // An int is no std::exception, so this start gets past a handler written only for
                // that type and needs a catch-all.
                throw 42;
            case Start::ok:
                break;
        }
        return remember(ggml_backend_cpu_init(), devices_.at(index).name);
    }
    ggml_backend_t init_cpu() const override { return cpu_starts_ ? remember(ggml_backend_cpu_init(), "cpu") : nullptr; }
    // Finds the entry through the label stored when the back end was started, since the back end
    // itself is a plain CPU one. A back end that matches no entry counts as having the feature.
    bool metal_has_simdgroup_mm(ggml_backend_t backend) const override {
        for (const FakeDevice& device : devices_) {
            // The null check must come first: comparing a std::string with a null char pointer is
            // undefined.
            if (device.name != nullptr && label(backend) == device.name) return device.simdgroup_mm;
        }
        return true;
    }

    // Which device each of the plan's back ends stands for.
    std::vector<std::string> labels(const BackendPlan& plan) const {
        std::vector<std::string> out;
        for (ggml_backend_t backend : plan.backends) out.push_back(label(backend));
        return out;
    }
    std::string label(ggml_backend_t backend) const {
        auto it = started_.find(backend);
        return it != started_.end() ? it->second : "?";
    }

private:
    // Each started back end is entered here, and label() reads it back. Assigning through the key
    // also replaces a stale label when a new back end gets the address of a freed one.
    ggml_backend_t remember(ggml_backend_t backend, const char* label) const {
        started_[backend] = label != nullptr ? label : "(unnamed)";
        return backend;
    }

    std::vector<FakeDevice> devices_;
    bool cpu_starts_;
    // Mutable because init and init_cpu are const in the interface but must record what they
    // started.
    mutable std::map<ggml_backend_t, std::string> started_;
};

// The order matters, as the cases below use the positions as gpu_device: 1 is Vulkan0, 2 is MTL0,
// 3 is BLAS and 4 is CUDA0.
const std::vector<FakeDevice> kMixed = {
    {CPU, "CPU", "CPU"},          {GPU, "Vulkan", "Vulkan0"}, {IGPU, "MTL", "MTL0"},
    {ACCEL, "BLAS", "BLAS"},      {GPU, "CUDA", "CUDA0"},
};
const std::vector<FakeDevice> kVulkanOnly = {{CPU, "CPU", "CPU"}, {GPU, "Vulkan", "Vulkan0"}};
const std::vector<FakeDevice> kCpuOnly = {{CPU, "CPU", "CPU"}};
const std::vector<FakeDevice> kMetalOnly = {{CPU, "CPU", "CPU"}, {IGPU, "MTL", "MTL0"}};
// The old device is listed as discrete and so is tried before MTL0. Automatic choice has to start
// it, find the feature missing and move on.
const std::vector<FakeDevice> kOldMetal = {
    {CPU, "CPU", "CPU"}, {GPU, "Metal", "Apple Old", Start::ok, false}, {IGPU, "MTL", "MTL0"}};
// All the discrete GPUs fail, each in its own way, and only the integrated one starts. The entry
// without a name must be logged as "?".
const std::vector<FakeDevice> kFaultyStarts = {
    {CPU, "CPU", "CPU"},
    {GPU, "Vulkan", "Vulkan0", Start::throws_error},
    {GPU, "CUDA", nullptr, Start::throws_other},
    {GPU, "SYCL", "SYCL0", Start::fails},
    {IGPU, "MTL", "MTL0"},
};

struct Line {
    transcribe_log_level level;
    std::string text;
};

// One request and all that should come of it: status, back ends in order, kind of the primary and
// log lines. The fields with defaults stand last so that most cases can leave them out.
struct PlanCase {
    const char* label;
    const std::vector<FakeDevice>* devices;
    transcribe_backend_request request;
    int32_t gpu_device;
    transcribe_status status;
    std::vector<std::string> backends;  // labels of the plan's list, primary first
    BackendKind primary_kind;
    std::vector<Line> lines;  // each must appear in the log
    const char* metal_env = nullptr;
    const char* throw_env = nullptr;
    bool cpu_starts = true;
    // A request value outside the enum is not stored in the plan. Such cases give 0 here, the
    // value the plan must hold instead.
    int32_t stored_request = -1;  // -1: same as request
};

constexpr auto I = TRANSCRIBE_LOG_INFO;
constexpr auto W = TRANSCRIBE_LOG_WARN;
constexpr auto E = TRANSCRIBE_LOG_ERROR;
constexpr auto NONE = BackendKind::unknown;

// Runs one case: sets the two switches, builds fresh devices, makes the plan and compares it by
// device labels. It also holds rules common to all cases, such as the CPU back end coming last and
// a refusal logging one error.
void check_plan_case(const PlanCase& c) {
    SCOPED_TRACE(c.label);
    // A null value leaves the variable unset for the case, so a switch in the caller's own
    // environment cannot change the outcome.
    ScopedEnv metal_env("TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM", c.metal_env);
    ScopedEnv throw_env("TRANSCRIBE_TEST_DEV_INIT_THROW", c.throw_env);
    FakeDevices devices(*c.devices, c.cpu_starts);
    LogCapture log;
    BackendPlan plan;
    EXPECT_EQ(load_common::init_backends(devices, c.request, c.gpu_device, "fam", plan), c.status);
    EXPECT_EQ(plan.requested, c.stored_request >= 0 ? c.stored_request : c.request);
    EXPECT_EQ(devices.labels(plan), c.backends);
    EXPECT_EQ(plan.primary_kind, c.primary_kind);
    // A refused request must leave nothing behind: no back ends in the list and no primary. Any
    // device already started has to be freed by init_backends itself, since the caller no longer
    // gets a handle to it.
    if (c.backends.empty()) {
        EXPECT_EQ(plan.primary, nullptr);
    } else {
        // A GPU primary leads the list; otherwise the CPU back end (last) is primary.
        EXPECT_EQ(devices.label(plan.primary), c.primary_kind == BackendKind::cpu ? "cpu" : c.backends.front());
        EXPECT_EQ(devices.label(plan.backends.back()), "cpu");
    }
    for (const Line& line : c.lines) EXPECT_TRUE(log.has(line.level, line.text)) << line.text;
    // Skipped devices are warnings, so the single error is the reason for the refusal.
    if (c.status != TRANSCRIBE_OK) {
        size_t errors = 0;
        for (const auto& [level, text] : log.lines()) errors += level == TRANSCRIBE_LOG_ERROR;
        EXPECT_EQ(errors, 1u);
    }
    free_backends(plan);
    EXPECT_TRUE(plan.backends.empty());
}

TEST(InitBackendsTest, RequestsOverDeviceList) {
    // A gpu_device of 0 leaves the choice to the request; in these lists index 0 is the CPU
    // anyway. The cases also fix the order of the checks: a negative device is reported before the
    // bad request 9, while the bad request 6 is reported before its device 1 is looked at. The
    // Metal switch matches part of a name, as "TL" does in "MTL0", and "*" matches every device.
    const PlanCase cases[] = {
        {"auto takes the first discrete GPU", &kMixed, TRANSCRIBE_BACKEND_AUTO, 0, 0,
         {"Vulkan0", "BLAS", "cpu"}, BackendKind::vulkan,
         {{I, "fam: using vulkan backend: Vulkan0"}, {I, "fam: using accel backend: BLAS"}}},
        {"metal", &kMixed, TRANSCRIBE_BACKEND_METAL, 0, 0, {"MTL0", "BLAS", "cpu"}, BackendKind::metal,
         {{I, "fam: using metal backend: MTL0"}}},
        {"cuda", &kMixed, TRANSCRIBE_BACKEND_CUDA, 0, 0, {"CUDA0", "BLAS", "cpu"}, BackendKind::cuda,
         {{I, "fam: using cuda backend: CUDA0"}}},
        {"vulkan", &kMixed, TRANSCRIBE_BACKEND_VULKAN, 0, 0, {"Vulkan0", "BLAS", "cpu"}, BackendKind::vulkan, {}},
        {"cpu strict", &kMixed, TRANSCRIBE_BACKEND_CPU, 0, 0, {"cpu"}, BackendKind::cpu,
         {{I, "fam: using cpu backend (strict)"}}},
        {"cpu with accel", &kMixed, TRANSCRIBE_BACKEND_CPU_ACCEL, 0, 0, {"BLAS", "cpu"}, BackendKind::cpu,
         {{I, "fam: using cpu backend (with accel)"}, {I, "fam: using accel backend: BLAS"}}},
        {"auto without GPU", &kCpuOnly, TRANSCRIBE_BACKEND_AUTO, 0, 0, {"cpu"}, BackendKind::cpu, {}},
        {"metal when the only GPU is vulkan", &kVulkanOnly, TRANSCRIBE_BACKEND_METAL, 0, 8, {}, NONE,
         {{E, "fam: metal backend requested but not available"}}},
        {"cuda without GPU", &kCpuOnly, TRANSCRIBE_BACKEND_CUDA, 0, 8, {}, NONE,
         {{E, "fam: cuda backend requested but not available"}}},
        {"vulkan without GPU", &kCpuOnly, TRANSCRIBE_BACKEND_VULKAN, 0, 8, {}, NONE,
         {{E, "fam: vulkan backend requested but not available"}}},
        // an explicit device
        {"explicit cuda device", &kMixed, TRANSCRIBE_BACKEND_AUTO, 4, 0, {"CUDA0", "BLAS", "cpu"}, BackendKind::cuda,
         {{I, "fam: using cuda backend (gpu_device 4): CUDA0"}}},
        {"explicit metal device", &kMixed, TRANSCRIBE_BACKEND_METAL, 2, 0, {"MTL0", "BLAS", "cpu"},
         BackendKind::metal, {{I, "fam: using metal backend (gpu_device 2): MTL0"}}},
        {"explicit accelerator", &kMixed, TRANSCRIBE_BACKEND_AUTO, 3, 1, {}, NONE,
         {{E, "fam: gpu_device 3 (BLAS) is not a GPU device"}}},
        {"explicit kind mismatch", &kMixed, TRANSCRIBE_BACKEND_METAL, 1, 1, {}, NONE,
         {{E, "fam: gpu_device 1 is a vulkan device but metal was requested"}}},
        {"explicit cuda mismatch", &kMixed, TRANSCRIBE_BACKEND_VULKAN, 4, 1, {}, NONE,
         {{E, "fam: gpu_device 4 is a cuda device but vulkan was requested"}}},
        {"explicit with cpu request", &kMixed, TRANSCRIBE_BACKEND_CPU, 1, 1, {}, NONE,
         {{E, "fam: gpu_device 1 is invalid for a CPU backend request"}}},
        {"explicit with cpu+accel request", &kMixed, TRANSCRIBE_BACKEND_CPU_ACCEL, 1, 1, {}, NONE,
         {{E, "fam: gpu_device 1 is invalid for a CPU backend request"}}},
        {"explicit out of range", &kMixed, TRANSCRIBE_BACKEND_AUTO, 5, 1, {}, NONE,
         {{E, "fam: gpu_device 5 out of range [0, 5)"}}},
        {"explicit with bad request", &kMixed, 6, 1, 1, {}, NONE,
         {{E, "fam: invalid transcribe_backend_request value 6"}}, nullptr, nullptr, true, 0},
        {"bad request", &kMixed, 7, 0, 1, {}, NONE, {{E, "fam: invalid transcribe_backend_request value 7"}}, nullptr,
         nullptr, true, 0},
        {"negative request", &kMixed, -1, 0, 1, {}, NONE, {{E, "fam: invalid transcribe_backend_request value -1"}},
         nullptr, nullptr, true, 0},
        {"negative device", &kMixed, 9, -1, 1, {}, NONE, {{E, "fam: gpu_device must be >= 0 (got -1)"}}, nullptr,
         nullptr, true, 0},
        // Metal devices without simdgroup matrix multiply
        {"auto skips an old Metal device", &kOldMetal, TRANSCRIBE_BACKEND_AUTO, 0, 0, {"MTL0", "cpu"},
         BackendKind::metal,
         {{W, "fam: skipping Metal device \"Apple Old\": no simdgroup matrix multiply (pre-Apple7 GPU)"},
          {I, "fam: using metal backend: MTL0"}}},
        {"env * makes auto skip every Metal device", &kMixed, TRANSCRIBE_BACKEND_AUTO, 0, 0,
         {"Vulkan0", "BLAS", "cpu"}, BackendKind::vulkan, {}, "*"},
        {"env * with only Metal falls back to cpu", &kOldMetal, TRANSCRIBE_BACKEND_AUTO, 0, 0, {"cpu"},
         BackendKind::cpu,
         {{W, "fam: skipping Metal device \"Apple Old\": no simdgroup matrix multiply (pre-Apple7 GPU)"},
          {W, "fam: skipping Metal device \"MTL0\": no simdgroup matrix multiply (pre-Apple7 GPU)"}},
         "*"},
        {"env names part of a device", &kMetalOnly, TRANSCRIBE_BACKEND_AUTO, 0, 0, {"cpu"}, BackendKind::cpu,
         {{W, "fam: skipping Metal device \"MTL0\": no simdgroup matrix multiply (pre-Apple7 GPU)"}}, "TL"},
        {"env naming another device has no effect", &kMetalOnly, TRANSCRIBE_BACKEND_AUTO, 0, 0, {"MTL0", "cpu"},
         BackendKind::metal, {{I, "fam: using metal backend: MTL0"}}, "Other"},
        {"explicit metal request keeps an old device", &kOldMetal, TRANSCRIBE_BACKEND_METAL, 0, 0,
         {"Apple Old", "cpu"}, BackendKind::metal,
         {{W, "fam: Metal device \"Apple Old\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription "
              "may be incorrect and very slow"}}},
        {"explicit metal request warns and keeps the device", &kMixed, TRANSCRIBE_BACKEND_METAL, 0, 0,
         {"MTL0", "BLAS", "cpu"}, BackendKind::metal,
         {{W, "fam: Metal device \"MTL0\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may "
              "be incorrect and very slow"}},
         "*"},
        {"explicit metal device warns", &kMixed, TRANSCRIBE_BACKEND_AUTO, 2, 0, {"MTL0", "BLAS", "cpu"},
         BackendKind::metal,
         {{W, "fam: Metal device \"MTL0\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may "
              "be incorrect and very slow"}},
         "MTL0"},
        // device starts that fail
        {"fault injection skips a device", &kMixed, TRANSCRIBE_BACKEND_AUTO, 0, 0, {"CUDA0", "BLAS", "cpu"},
         BackendKind::cuda,
         {{W, "fam: device \"Vulkan0\" init threw: TRANSCRIBE_TEST_DEV_INIT_THROW fault injection - skipping it"}},
         nullptr, "Vulkan"},
        {"fault injection on every device", &kMixed, TRANSCRIBE_BACKEND_AUTO, 0, 0, {"cpu"}, BackendKind::cpu,
         {{W, "fam: device \"BLAS\" init threw: TRANSCRIBE_TEST_DEV_INIT_THROW fault injection - skipping it"}},
         nullptr, "*"},
        {"fault injection on an explicit device", &kMixed, TRANSCRIBE_BACKEND_AUTO, 1, 8, {}, NONE,
         {{E, "fam: failed to initialize gpu_device 1 (Vulkan0)"}}, nullptr, "Vulkan0"},
        {"fault injection on the requested kind", &kMixed, TRANSCRIBE_BACKEND_CUDA, 0, 8, {}, NONE,
         {{E, "fam: cuda backend requested but not available"}}, nullptr, "CUDA"},
        {"starts that throw or fail are skipped", &kFaultyStarts, TRANSCRIBE_BACKEND_AUTO, 0, 0, {"MTL0", "cpu"},
         BackendKind::metal,
         {{W, "fam: device \"Vulkan0\" init threw: driver lost - skipping it"},
          {W, "fam: device \"?\" init threw an unknown exception - skipping it"}}},
        // the CPU back end does not start
        {"cpu fails after a GPU started", &kMixed, TRANSCRIBE_BACKEND_AUTO, 0, 8, {}, NONE,
         {{E, "fam: failed to initialize CPU backend"}}, nullptr, nullptr, false},
        {"cpu fails on a cpu request", &kMixed, TRANSCRIBE_BACKEND_CPU_ACCEL, 0, 8, {}, NONE,
         {{E, "fam: failed to initialize CPU backend"}}, nullptr, nullptr, false},
        {"cpu fails with an explicit device", &kMixed, TRANSCRIBE_BACKEND_AUTO, 4, 8, {}, NONE,
         {{E, "fam: failed to initialize CPU backend"}}, nullptr, nullptr, false},
    };
    // Each case gets its own device double and log, so neither a start that failed nor a captured
    // line carries over to the next one.
    for (const PlanCase& c : cases) check_plan_case(c);
}

TEST(InitBackendsTest, ResetsThePlanFirst) {
    FakeDevices devices(kCpuOnly, true);
    BackendPlan plan;
    ASSERT_EQ(load_common::init_backends(devices, TRANSCRIBE_BACKEND_CPU, 0, "fam", plan), 0);
    // The second call empties the plan without freeing what it held. This copy keeps the handles
    // of the first plan, and freeing it at the end is what releases them.
    BackendPlan previous = plan;
    // A request that fails still records what was asked for, but must not leave the earlier CPU
    // back end in the plan.
    EXPECT_EQ(load_common::init_backends(devices, TRANSCRIBE_BACKEND_METAL, 0, "fam", plan), 8);
    EXPECT_EQ(plan.requested, TRANSCRIBE_BACKEND_METAL);
    EXPECT_EQ(plan.primary, nullptr);
    EXPECT_TRUE(plan.backends.empty());
    free_backends(previous);
}

// ---- the back-end plan on this machine's tensor library ----

bool registry_has_gpu() {
    // Discrete and integrated GPUs both count, since automatic choice may take either.
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        const auto type = ggml_backend_dev_type(ggml_backend_dev_get(i));
        if (type == GPU || type == IGPU) return true;
    }
    return false;
}

size_t registry_accel_count() {
    size_t n = 0;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        // The comparison adds 1 for each accelerator and 0 for any other device.
        n += ggml_backend_dev_type(ggml_backend_dev_get(i)) == ACCEL;
    }
    return n;
}

TEST(InitBackendsTest, CpuPlansOnThisMachine) {
    struct Case {
        transcribe_backend_request request;
        size_t n_backends;
        const char* line;
    };
    // Without a GPU, automatic choice ends at the same list as the request for CPU with
    // accelerators: the accelerators found here plus one CPU back end. The strict request leaves
    // the accelerators out.
    const Case cases[] = {
        {TRANSCRIBE_BACKEND_CPU, 1, "fam: using cpu backend (strict)"},
        {TRANSCRIBE_BACKEND_CPU_ACCEL, 1 + registry_accel_count(), "fam: using cpu backend (with accel)"},
        {TRANSCRIBE_BACKEND_AUTO, 1 + registry_accel_count(), nullptr},
    };
    // With a GPU the automatic case would rightly choose it, and the expected counts would not
    // hold.
    if (registry_has_gpu()) GTEST_SKIP() << "a GPU device is present";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        LogCapture log;
        BackendPlan plan;
        ASSERT_EQ(load_common::init_backends(c.request, 0, "fam", plan), 0);
        EXPECT_EQ(plan.requested, c.request);
        EXPECT_EQ(plan.primary_kind, BackendKind::cpu);
        ASSERT_EQ(plan.backends.size(), c.n_backends);
        // The CPU back end is the last of the list even when accelerators come before it, and it
        // is the primary here.
        EXPECT_EQ(plan.primary, plan.backends.back());
        EXPECT_EQ(classify_device(ggml_backend_get_device(plan.primary)), BackendKind::cpu);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.has(I, c.line));
        }
        free_backends(plan);
    }
}

TEST(InitBackendsTest, GpuRequestsAreRefusedOnThisMachine) {
    struct Case {
        transcribe_backend_request request;
        int32_t gpu_device;
        transcribe_status status;
        std::string line;
    };
    const size_t count = ggml_backend_dev_count();
    // The device count itself is the first index out of range; with one device the message reads
    // "out of range [0, 1)". On such a machine device 1 is out of range too, but the CPU request
    // is refused for its kind first.
    const Case cases[] = {
        {TRANSCRIBE_BACKEND_METAL, 0, 8, "fam: metal backend requested but not available"},
        {TRANSCRIBE_BACKEND_VULKAN, 0, 8, "fam: vulkan backend requested but not available"},
        {TRANSCRIBE_BACKEND_CUDA, 0, 8, "fam: cuda backend requested but not available"},
        {TRANSCRIBE_BACKEND_CPU, 1, 1, "fam: gpu_device 1 is invalid for a CPU backend request"},
        {TRANSCRIBE_BACKEND_AUTO, static_cast<int32_t>(count), 1,
         "fam: gpu_device " + std::to_string(count) + " out of range [0, " + std::to_string(count) + ")"},
    };
    if (registry_has_gpu()) GTEST_SKIP() << "a GPU device is present";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture log;
        BackendPlan plan;
        EXPECT_EQ(load_common::init_backends(c.request, c.gpu_device, "fam", plan), c.status);
        EXPECT_TRUE(plan.backends.empty());
        EXPECT_TRUE(log.has(E, c.line));
    }
}

// ---- device-listing entry points ----

TEST(DeviceEntryPointsTest, InitAndCount) {
    EXPECT_EQ(transcribe_init_backends_default(), 0);
    // The second call shows that loading the back ends again is allowed and also succeeds.
    EXPECT_EQ(transcribe_init_backends_default(), 0);
    EXPECT_GE(ggml_time_us(), 0);
    EXPECT_EQ(transcribe_backend_device_count(), ggml_backend_dev_count());
    EXPECT_GE(transcribe_backend_device_count(), 1u);
}

TEST(DeviceEntryPointsTest, ArgumentChecks) {
    transcribe_backend_device device;
    // The init call fills in the record's size, which the query reads to learn how much it may
    // write.
    transcribe_backend_device_init(&device);
    const int count = static_cast<int>(transcribe_backend_device_count());
    EXPECT_EQ(transcribe_get_backend_device(0, nullptr), 1);
    EXPECT_EQ(transcribe_get_backend_device(-1, &device), 1);
    EXPECT_EQ(transcribe_get_backend_device(count, &device), 1);
    // A record that claims 31 bytes is too short and gets its own status. The name is still null
    // afterwards, so the refusal wrote nothing into the record.
    device.struct_size = 31;
    EXPECT_EQ(transcribe_get_backend_device(0, &device), 14);
    EXPECT_EQ(device.name, nullptr);
}

TEST(DeviceEntryPointsTest, FillsTheCpuDevice) {
    size_t cpu_index = 0;
    while (ggml_backend_dev_type(ggml_backend_dev_get(cpu_index)) != CPU) ++cpu_index;
    ggml_backend_dev_t cpu = ggml_backend_dev_get(cpu_index);
    // The expected values come straight from the tensor library, so the test holds on any machine
    // whatever its CPU is called.
    ggml_backend_dev_props props{};
    ggml_backend_dev_get_props(cpu, &props);

    transcribe_backend_device device;
    transcribe_backend_device_init(&device);
    ASSERT_EQ(transcribe_get_backend_device(static_cast<int>(cpu_index), &device), 0);
    // The size after the call is that of the full record, all of whose fields are checked here.
    EXPECT_EQ(device.struct_size, 64u);
    EXPECT_STREQ(device.name, ggml_backend_dev_name(cpu));
    EXPECT_STREQ(device.description, ggml_backend_dev_description(cpu));
    EXPECT_STREQ(device.kind, "cpu");
    EXPECT_EQ(device.device_id, props.device_id);
    EXPECT_EQ(device.memory_total, props.memory_total);
    EXPECT_GT(device.memory_total, 0u);
    EXPECT_EQ(device.type, 0);
    EXPECT_EQ(device.reserved, 0);
}

TEST(DeviceEntryPointsTest, ShortRecordGetsOnlyItsBytes) {
    // The bytes stand in for a record from a caller that knows fewer fields. They need 8-byte
    // alignment, as they are read as a struct with a 64-bit size and pointers.
    alignas(8) unsigned char bytes[64];
    // The pattern makes any write past the claimed size visible.
    std::memset(bytes, 0xAB, sizeof(bytes));
    const uint64_t size = 40;
    // The size is the first field of the record, so the caller's claim of 40 bytes goes into the
    // first eight.
    std::memcpy(bytes, &size, sizeof(size));
    auto* device = reinterpret_cast<transcribe_backend_device*>(bytes);
    ASSERT_EQ(transcribe_get_backend_device(0, device), 0);
    EXPECT_EQ(device->struct_size, 40u);
    // The kind lies within the first 40 bytes and so must be filled. Bytes 40 to 63 belong to the
    // caller and must keep the pattern.
    EXPECT_NE(device->kind, nullptr);
    for (size_t i = 40; i < sizeof(bytes); ++i) EXPECT_EQ(bytes[i], 0xAB) << i;
}

// ---- guarded frees ----

TEST(SafeFreeTest, NullIsIgnoredAndFreesAreQuiet) {
    // The switch is on to show that a null handle returns before the injected fault is reached;
    // otherwise each call would log a warning.
    ScopedEnv teardown("TRANSCRIBE_TEST_TEARDOWN_THROW", "1");
    LogCapture log;
    safe_backend_free(nullptr);
    safe_buffer_free(nullptr);
    safe_sched_free(nullptr);
    EXPECT_TRUE(log.empty());
}

TEST(SafeFreeTest, TeardownFaultInjectionIsContained) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    // The scheduler gets a back end of its own, so the buffer's back end and the scheduler's can
    // be freed apart.
    ggml_backend_t sched_backend = ggml_backend_cpu_init();
    ggml_backend_buffer_t buffer = ggml_backend_alloc_buffer(backend, 64);
    ggml_backend_sched_t sched = ggml_backend_sched_new(&sched_backend, nullptr, 1, 64, false, true);
    {
        LogCapture quiet;
        ScopedEnv unset("TRANSCRIBE_TEST_TEARDOWN_THROW", nullptr);
        // With the switch unset the same call frees a back end without a word, which shows that
        // the warnings below come from the injected fault.
        ggml_backend_t plain = ggml_backend_cpu_init();
        safe_backend_free(plain);
        EXPECT_TRUE(quiet.empty());
    }
    ScopedEnv teardown("TRANSCRIBE_TEST_TEARDOWN_THROW", "1");
    LogCapture log;
    // Dependents go before what they rest on: the buffer before its back end and the scheduler
    // before its own. The logged names below follow this order.
    safe_buffer_free(buffer);
    safe_sched_free(sched);
    safe_backend_free(backend);
    safe_backend_free(sched_backend);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    const char* names[] = {"ggml_backend_buffer_free", "ggml_backend_sched_free", "ggml_backend_free",
                           "ggml_backend_free"};
    // Each call gives one warning and returns, so a fault in one free does not keep the next from
    // running.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[i].first, W);
        EXPECT_EQ(lines[i].second, std::string(names[i]) +
                                       " threw during teardown (contained; resource may leak): "
                                       "TRANSCRIBE_TEST_TEARDOWN_THROW fault injection");
    }
}

// ---- thread counts ----

TEST(ThreadCountTest, DefaultOnAnEightThreadMachine) {
    // Zero or a negative request means the machine's count, a larger request is cut to it, and a
    // count of zero is taken as 1.
    const std::pair<int, int> cases[] = {{0, 8}, {3, 3}, {8, 8}, {12, 8}, {-2, 8}, {1, 1}, {7, 7}};
    for (const auto& [requested, expected] : cases) EXPECT_EQ(default_n_threads(requested, 8), expected) << requested;
    EXPECT_EQ(default_n_threads(1, 1), 1);
    EXPECT_EQ(default_n_threads(0, 0), 1);
    const int h = hardware_threads();
    EXPECT_GE(h, 1);
    // The form without a machine count asks the machine itself. The default is the full count,
    // however many CPUs there are; the cap of 8 belongs to compute_n_threads below.
    EXPECT_EQ(default_n_threads(0), h);
    EXPECT_EQ(default_n_threads(h + 1), h);
}

// Compute threads never outnumber the CPUs: on six, a request of 8 runs on 6.
TEST(ThreadCountTest, ComputeThreadsStayWithinTheCpus) {
    struct Case {
        int requested, hardware, expected;
    };
    // When nothing is asked for, the count stops at 8 even on 16 CPUs. A stated request may go
    // past 8, as 12 on 16 does, but never past the machine. An unknown machine of 0 CPUs gives one
    // thread.
    const Case cases[] = {{0, 6, 6}, {-3, 6, 6}, {8, 6, 6}, {6, 6, 6}, {3, 6, 3},
                          {0, 16, 8}, {12, 16, 12}, {1, 1, 1}, {4, 0, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(compute_n_threads(c.requested, c.hardware), c.expected) << c.requested << " on " << c.hardware;
    }
}

// Records the thread count a CPU graph node runs with.
void record_n_threads(ggml_tensor*, const ggml_tensor*, int ith, int nth, void* userdata) {
    // Every thread runs this function, so only the first one writes; the others would race on the
    // same int.
    if (ith == 0) *static_cast<int*>(userdata) = nth;
}

// One CPU back end and a scheduler over a one-node graph that records the
// thread count it runs with.
class ThreadProbe : public ::testing::Test {
protected:
    void SetUp() override {
        cpu = ggml_backend_cpu_init();
        sched = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, true);
        // Room for descriptions only: a few tensors and one graph. The scheduler provides the data
        // memory.
        ggml_init_params params{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
        ctx = ggml_init(params);
        input = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
        ggml_set_input(input);
        // The node asks for as many tasks as there are threads, so the count it sees is that of
        // the whole compute and not a smaller split. The graph keeps the address of observed, so
        // the fixture must outlive every compute.
        ggml_tensor* out = ggml_map_custom1(ctx, input, record_n_threads, GGML_N_TASKS_MAX, &observed);
        graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, out);
    }
    void TearDown() override {
        ggml_free(ctx);
        // The scheduler refers to the back end and must be freed before it.
        ggml_backend_sched_free(sched);
        ggml_backend_free(cpu);
    }
    // Computes the graph; returns the thread count it ran with.
    int compute() {
        // The reset drops the last allocation so that the same graph can be placed again. The
        // input can only be uploaded after the new allocation, as it has no memory before that.
        ggml_backend_sched_reset(sched);
        EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));
        const float zeros[4] = {};
        ggml_backend_tensor_set(input, zeros, 0, sizeof(zeros));
        EXPECT_EQ(ggml_backend_sched_graph_compute(sched, graph), GGML_STATUS_SUCCESS);
        return observed;
    }

    ggml_backend_t cpu = nullptr;
    ggml_backend_sched_t sched = nullptr;
    ggml_context* ctx = nullptr;
    ggml_tensor* input = nullptr;
    ggml_cgraph* graph = nullptr;
    int observed = 0;
};

TEST_F(ThreadProbe, PersistentPoolServesEveryCompute) {
    // Without a back end or with no threads to make, no pool is created and null comes back.
    EXPECT_EQ(attach_cpu_threadpool(nullptr, 2), nullptr);
    EXPECT_EQ(attach_cpu_threadpool(cpu, 0), nullptr);
    // The pool belongs to the caller, who must detach and free it while the back end still exists.
    ggml_threadpool* pool = attach_cpu_threadpool(cpu, 3);
    ASSERT_NE(pool, nullptr);
    const int h = hardware_threads();
    configure_sched_n_threads(sched, 3);
    // Several rounds show that the pool outlives a compute and serves the next one. On a machine
    // with fewer than three CPUs the count is cut to what is there.
    for (int round = 0; round < 3; ++round) EXPECT_EQ(compute(), std::min(3, h)) << round;
    // Detached and freed, the back end makes its own threads again.
    free_cpu_threadpool(cpu, pool);
    // A null pool is accepted, so a caller whose attach gave null needs no check of its own.
    free_cpu_threadpool(cpu, nullptr);
    configure_sched_n_threads(sched, 2);
    EXPECT_EQ(compute(), std::min(2, h));
}

TEST_F(ThreadProbe, ConfigureReachesTheCpuBackend) {
    const int h = hardware_threads();
    // The returned count and the one the node sees must agree. Zero and negative requests give the
    // default, capped at 8; two more than the machine has gives the machine's count.
    const std::pair<int, int> cases[] = {
        {3, std::min(3, h)}, {1, 1}, {0, std::min(h, 8)}, {-4, std::min(h, 8)}, {h + 2, h}};
    for (const auto& [requested, expected] : cases) {
        EXPECT_EQ(configure_sched_n_threads(sched, requested), expected);
        EXPECT_EQ(compute(), expected) << requested;
    }
}

#ifdef __linux__
// A process held to one CPU (as by taskset) computes on one thread whatever
// it asks for, and counts one CPU.
TEST_F(ThreadProbe, AffinityMaskBoundsTheThreads) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    // The process may already be held to a few CPUs, so CPU 0 cannot be taken for granted; the
    // first one of the saved mask is sure to be allowed.
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    // The three values are only collected here and checked after the mask is back, so a wrong
    // count cannot leave the rest of the tests on a single CPU.
    const int counted = hardware_threads();
    const int used = configure_sched_n_threads(sched, 8);
    const int ran = compute();
    ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
    EXPECT_EQ(counted, 1);
    EXPECT_EQ(used, 1);
    EXPECT_EQ(ran, 1);
}
#endif

// ---- free CPUs ----

// Of the usable CPUs, those the other processes' runnable tasks leave, the
// others taken as spread evenly over the online CPUs; an unknown count
// leaves them all.
TEST(FreeCpusTest, OtherRunnableTasksTakeTheirCpus) {
    struct Case {
        int usable, online, others, expected;
    };
    // The others' share is others * usable / online, rounded to the nearest, and at least one CPU
    // is always left. For 6 of 8 CPUs and 4 others the share is 3, which leaves 3. For 2 of 8
    // CPUs, 3 others give 0.75, taken as 1, while 1 other gives 0.25, taken as 0.
    const Case cases[] = {
        {8, 8, 0, 8},  {8, 8, 1, 7}, {8, 8, 4, 4},  {8, 8, 8, 1},  {8, 8, 39, 1}, {6, 6, 3, 3},
        {8, 8, -1, 8}, {1, 1, 0, 1}, {1, 1, 5, 1},  {0, 0, 2, 1},
        // six of eight CPUs: three quarters of the others fall on ours
        {6, 8, 4, 3},  {6, 8, 1, 5}, {6, 8, 20, 1}, {2, 8, 3, 1},  {2, 8, 1, 2},
        // an online count below the mask's is taken as the mask's
        {6, 4, 2, 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(free_cpus(c.usable, c.online, c.others), c.expected)
            << c.usable << " usable of " << c.online << ", " << c.others << " others";
    }
}

TEST(FreeCpusTest, ReadsTheRunQueueAndHonoursTheOverride) {
#ifdef __linux__
    EXPECT_GE(runnable_tasks(), 1);  // the caller itself
#endif
    // The real reading changes with the load of the machine, so only its bounds can be checked.
    const int now = free_cpus_now();
    EXPECT_GE(now, 1);
    EXPECT_LE(now, hardware_threads());
    // Setting the override returns the one before it, which is handed back at the end. Without
    // that, later tests would go on computing as if three CPUs were free.
    const int saved = set_free_cpus_override(3);
    EXPECT_EQ(free_cpus_now(), 3);
    EXPECT_EQ(set_free_cpus_override(saved), 3);
}

#ifdef __linux__
// Our own busy threads are runnable ones of this process, which the reading
// leaves out of the others: a session's workers still finishing its last
// graph take no CPU from its next compute.
TEST(FreeCpusTest, CountsThisProcesssRunnableThreads) {
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<std::thread> spinners;
    for (int i = 0; i < 3; ++i) {
        spinners.emplace_back([&] {
            started.fetch_add(1);
            // The flag guards no other data, so a relaxed load is enough; the join orders
            // everything else.
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    }
    while (started.load() < 3) std::this_thread::yield();
    // The count must be taken while the spinners still run. A thread waiting for a CPU is runnable
    // too, so four are found even on a machine with fewer CPUs.
    const int busy = own_runnable_threads();
    stop = true;
    // The threads are joined before anything is checked, because destroying a std::thread that can
    // still be joined ends the program.
    for (std::thread& t : spinners) t.join();
    EXPECT_GE(busy, 4);  // the three spinners and the caller
    const int idle = own_runnable_threads();
    EXPECT_GE(idle, 1);
    // Once the spinners are gone the count must drop, which a reading of a fixed or stale value
    // would not do.
    EXPECT_LT(idle, busy);
}
#endif

TEST(FreeCpusTest, ParsesATasksStateAndCpu) {
    // Fields 4-38 as "1", field 39 the CPU, then the rest of a real line.
    std::string middle;
    // These are 35 filler fields, so with the id, the name and the state in front the next number
    // on the line is field 39.
    for (int field = 4; field <= 38; ++field) middle += " 1";
    struct Case {
        std::string line;
        bool parsed;
        char state;
        int cpu;
    };
    // The name may hold spaces and parentheses, so fields can only be counted from the last
    // closing one; splitting at spaces would misplace both state and CPU. A line without that name
    // or too short to reach field 39 is refused as a whole.
    const Case cases[] = {
        {"4242 (spin) R" + middle + " 7 0 0 0 0 0", true, 'R', 7},
        {"17 (a (b) c) S" + middle + " 12 0\n", true, 'S', 12},  // a name with parentheses and spaces
        {"17 (x) R" + middle + " 3", true, 'R', 3},              // the CPU last on the line
        {"17 (x) R" + middle, false, 0, -1},                     // cut before the CPU
        {"17 (x) R 1 2", false, 0, -1},
        {"17 (x)", false, 0, -1},
        {"17 x R 1", false, 0, -1},
        {"", false, 0, -1},
    };
    for (const Case& c : cases) {
        char state = 0;
        int cpu = -1;
        ASSERT_EQ(parse_task_stat(c.line.c_str(), &state, &cpu), c.parsed) << c.line;
        // The outputs of a refused line are not looked at, as the parser promises nothing about
        // them.
        if (!c.parsed) continue;
        EXPECT_EQ(state, c.state) << c.line;
        EXPECT_EQ(cpu, c.cpu) << c.line;
    }
}

#ifdef __linux__
// Spinning child processes share this process's mask: each is a runnable
// thread of another process on one of our CPUs.
TEST(FreeCpusTest, CountsOtherProcessesRunnableOnOurCpus) {
    constexpr int kChildren = 3;
    // The pipe makes the parent wait until all the children run: each writes one byte, and the
    // parent reads three before it counts. Counting straight after the forks could miss a child
    // that has not started yet.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
        const pid_t pid = fork();
        // The child never leaves this branch: it either exits at once or spins until it is killed.
        // If it came out, a second copy of the test program would go on running. _exit is used so
        // that the parent's copied output buffers and exit handlers are not run twice.
        if (pid == 0) {
            const char byte = 1;
            if (write(ready[1], &byte, 1) != 1) _exit(1);
            // Volatile keeps the compiler from removing a loop that has no other effect.
            volatile unsigned long n = 0;
            for (;;) {
                n = n + 1;
            }
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    for (int i = 0; i < kChildren; ++i) {
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
    }
    // The count is taken while the children spin and checked only after they are gone, so a wrong
    // count leaves no busy processes behind.
    const int busy = others_runnable_on_our_cpus();
    for (const pid_t pid : children) {
        kill(pid, SIGKILL);
        // The wait collects the killed child, which would otherwise stay in the process table.
        waitpid(pid, nullptr, 0);
    }
    close(ready[0]);
    close(ready[1]);
    // Other programs on the machine may be runnable as well, so three is only the lower bound.
    EXPECT_GE(busy, kChildren);
}
#endif

// A one-query attention over a long KV (a decoder step's cross attention)
// gives the same values at every thread count: the count a session computes
// with follows the free CPUs, and a greedy decoder must not see it.
TEST(FreeCpusTest, OneQueryAttentionIsTheSameAtEveryThreadCount) {
    constexpr int kDim = 64, kHeads = 4, kKv = 1500;
    ggml_init_params params{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, kDim, 1, kHeads, 1);
    ggml_tensor* k = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, kDim, kKv, kHeads, 1);
    ggml_tensor* v = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, kDim, kKv, kHeads, 1);
    // The scale 0.125 is 1 / sqrt(64), the usual factor for keys of width 64.
    ggml_tensor* out = ggml_flash_attn_ext(ctx, q, k, v, nullptr, 0.125f, 0.0f, 0.0f);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, out);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    ASSERT_NE(buffer, nullptr);
    uint32_t seed = 7;
    auto next = [&] {
        // A small generator with a fixed seed gives the same inputs in every run. The top 24 bits
        // fit a float exactly; divided by 2^24 they lie in [0, 1), and the last step maps that to
        // [-2, 2).
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / 16777216.0f * 4.0f - 2.0f;
    };
    std::vector<float> qs(ggml_nelements(q));
    for (float& x : qs) x = next();
    ggml_backend_tensor_set(q, qs.data(), 0, ggml_nbytes(q));
    for (ggml_tensor* t : {k, v}) {
        std::vector<ggml_fp16_t> values(ggml_nelements(t));
        for (ggml_fp16_t& x : values) x = ggml_fp32_to_fp16(next());
        ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
    }
    std::vector<float> first;
    // The counts lie on both sides of the four heads, so splits by head as well as splits inside a
    // head would show. The result of one thread is the reference for the rest.
    for (const int n : {1, 2, 3, 5, 8}) {
        ggml_backend_cpu_set_n_threads(cpu, n);
        ASSERT_EQ(ggml_backend_graph_compute(cpu, graph), GGML_STATUS_SUCCESS);
        std::vector<float> got(ggml_nelements(out));
        ggml_backend_tensor_get(out, got.data(), 0, ggml_nbytes(out));
        if (first.empty()) {
            first = got;
            continue;
        }
        // The bytes are compared, not the values within a tolerance: in a greedy decoder even a
        // difference in the last bit can turn a near tie into another token.
        EXPECT_EQ(std::memcmp(got.data(), first.data(), got.size() * sizeof(float)), 0) << n << " threads";
    }
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(cpu);
    ggml_free(ctx);
}

// A session's pool is sized to its request; each compute runs on no more
// threads than CPUs are free, the idle workers sleeping.
TEST(FreeCpusTest, SessionComputesOnTheFreeCpusOnly) {
    const int h = hardware_threads();
    // Stands for the model's own CPU back end. It is made outside the block so that it outlives
    // the session, whose back-end list is derived from it.
    ggml_backend_t model_cpu = ggml_backend_cpu_init();
    int observed = 0;
    {
        SessionCpu session;
        // The session swaps in a CPU back end of its own, so its thread pool and count do not
        // touch the model's. The scheduler must be built on this list, or configure would set up a
        // back end that computes nothing.
        std::vector<ggml_backend_t> backends = session.backends({model_cpu});
        ASSERT_NE(session.backend(), nullptr);
        ggml_backend_sched_t sched = ggml_backend_sched_new(backends.data(), nullptr, 1, 64, false, true);
        ggml_init_params params{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
        ggml_context* ctx = ggml_init(params);
        ggml_tensor* input = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
        ggml_set_input(input);
        ggml_cgraph* graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, ggml_map_custom1(ctx, input, record_n_threads, GGML_N_TASKS_MAX, &observed));
        auto compute = [&] {
            ggml_backend_sched_reset(sched);
            EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));
            const float zeros[4] = {};
            ggml_backend_tensor_set(input, zeros, 0, sizeof(zeros));
            EXPECT_EQ(ggml_backend_sched_graph_compute(sched, graph), GGML_STATUS_SUCCESS);
            return observed;
        };
        struct Case {
            int requested, free, expected;
        };
        // The pool follows the request and the compute follows the free CPUs. With a request of 4
        // and 2 free, four threads are kept and two compute; with 8 free, the request is the
        // bound. The request also goes from 4 to 2 and back, so the pool has to follow both ways.
        const Case cases[] = {{4, 1, 1}, {4, 2, std::min(2, h)}, {4, 8, std::min(4, h)}, {2, 8, std::min(2, h)},
                              {4, 3, std::min(3, h)}};
        for (const Case& c : cases) {
            // The override takes the place of the reading of the machine's load, which would make
            // the expected counts a matter of chance.
            const int saved = set_free_cpus_override(c.free);
            EXPECT_EQ(session.configure(sched, c.requested), c.expected) << c.requested << " with " << c.free;
            EXPECT_EQ(session.compute_threads(), c.expected);
            EXPECT_EQ(session.pool_threads(), std::min(c.requested, h));
            EXPECT_EQ(compute(), c.expected) << c.requested << " with " << c.free << " free";
            set_free_cpus_override(saved);
        }
        // The graph and the scheduler go while the session is still alive, since the scheduler
        // refers to the session's back end.
        ggml_free(ctx);
        ggml_backend_sched_free(sched);
    }
    ggml_backend_free(model_cpu);
}

// ---- environment switches ----

TEST(EnvTest, StrAndFlag) {
    struct Case {
        const char* value;
        bool has_str;
        bool flag;
    };
    // An empty value counts as unset for both functions. A flag is off when the first character is
    // 0, so "0yes" is off, while " 0" begins with a space and is on.
    const Case cases[] = {{nullptr, false, false}, {"", false, false}, {"0", true, false},  {"00", true, false},
                          {"0yes", true, false},  {"1", true, true},   {"yes", true, true}, {" 0", true, true}};
    for (const Case& c : cases) {
        ScopedEnv env("TRANSCRIBE_TEST_SWITCH", c.value);
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        EXPECT_EQ(env::str("TRANSCRIBE_TEST_SWITCH") != nullptr, c.has_str);
        if (c.has_str) {
            EXPECT_STREQ(env::str("TRANSCRIBE_TEST_SWITCH"), c.value);
        }
        EXPECT_EQ(env::flag("TRANSCRIBE_TEST_SWITCH"), c.flag);
    }
}

TEST(EnvTest, FlashOverrides) {
    struct Case {
        const char* no_flash;
        const char* force_flash;
        bool encoder_in, decoder_in;
        bool encoder_out, decoder_out;
    };
    // The switch against flash turns both sides off and the forcing one turns both on; with both
    // set, forcing wins. A value of "0" or an empty one leaves the caller's choice, which may
    // differ between encoder and decoder.
    const Case cases[] = {
        {nullptr, nullptr, true, false, true, false}, {"1", nullptr, true, true, false, false},
        {nullptr, "1", false, false, true, true},     {"1", "1", false, true, true, true},
        {nullptr, "0", true, false, true, false},     {"0", nullptr, true, true, true, true},
        {"", "", false, true, false, true},
    };
    for (const Case& c : cases) {
        ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", c.no_flash);
        ScopedEnv force_flash("TRANSCRIBE_FORCE_FLASH", c.force_flash);
        // The two bools are passed by reference and changed in place, so copies are used to keep
        // the table as it is.
        bool encoder = c.encoder_in;
        bool decoder = c.decoder_in;
        flash::apply_env_overrides(encoder, decoder);
        EXPECT_EQ(encoder, c.encoder_out) << (c.no_flash ? c.no_flash : "-") << (c.force_flash ? c.force_flash : "-");
        EXPECT_EQ(decoder, c.decoder_out);
    }
}

// A layer norm's scale and shift (norm, mul by a row, add a row) computed by
// the CPU back end's fused path gives the values of the separate nodes; a
// scale that is not one row is not fused, and a norm that is an output keeps
// its own values.
TEST(CpuFusionTest, LayerNormScaleAndShiftMatchTheSeparateNodes) {
    struct Case {
        const char* name;
        bool bias;
        bool full_scale;  // the scale has the input's shape
    };
    const Case cases[] = {
        {"scale and shift", true, false},
        {"scale only", false, false},
        {"full-shape scale", true, true},
    };
    // The width of 37 is no multiple of 8 or 16, so a vector loop must also handle a remainder.
    // Three rows give each of the three threads one row to work on.
    constexpr int kWidth = 37, kRows = 3;
    uint32_t seed = 11;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / 16777216.0f * 4.0f - 2.0f;
    };
    for (const Case& c : cases) {
        for (const int threads : {1, 3}) {
            const std::string label = std::string(c.name) + ", " + std::to_string(threads) + " threads";
            // no_alloc is off here, so the inputs can be filled directly and the graph computed
            // without a back end buffer.
            ggml_init_params params{size_t(4) << 20, nullptr, false};
            ggml_context* ctx = ggml_init(params);
            ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kWidth, kRows);
            // The full-shape scale has a row of its own for each input row, so reading only its
            // first row for all of them would give wrong values in rows 1 and 2.
            ggml_tensor* w = c.full_scale ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kWidth, kRows)
                                          : ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kWidth);
            ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kWidth);
            for (ggml_tensor* t : {x, w, b}) {
                for (int64_t i = 0; i < ggml_nelements(t); ++i) ggml_set_f32_1d(t, int(i), next());
            }
            ggml_tensor* norm = ggml_norm(ctx, x, 1e-5f);
            ggml_tensor* out = ggml_mul(ctx, norm, w);
            if (c.bias) out = ggml_add(ctx, out, b);
            ggml_cgraph* graph = ggml_new_graph(ctx);
            ggml_build_forward_expand(graph, out);
            ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, graph, threads), GGML_STATUS_SUCCESS);
            // The reference for the norm alone is kept, as the second run below checks the norm's
            // own values against it.
            std::vector<double> normed(size_t(kWidth) * kRows);
            for (int r = 0; r < kRows; ++r) {
                double mean = 0, var = 0;
                for (int i = 0; i < kWidth; ++i) mean += ggml_get_f32_nd(x, i, r, 0, 0);
                mean /= kWidth;
                for (int i = 0; i < kWidth; ++i) var += std::pow(ggml_get_f32_nd(x, i, r, 0, 0) - mean, 2);
                // The variance is divided by the full width, not by the width less one, and the
                // 1e-5 given to the norm is added under the root.
                var /= kWidth;
                for (int i = 0; i < kWidth; ++i) {
                    const double n = (ggml_get_f32_nd(x, i, r, 0, 0) - mean) / std::sqrt(var + 1e-5);
                    normed[size_t(r) * kWidth + i] = n;
                    const double scale = ggml_get_f32_nd(w, i, c.full_scale ? r : 0, 0, 0);
                    const double want = n * scale + (c.bias ? ggml_get_f32_1d(b, i) : 0.0);
                    ASSERT_NEAR(ggml_get_f32_nd(out, i, r, 0, 0), want, 1e-4) << label << " row " << r;
                }
            }
            // With the norm as an output the nodes run one by one.
            std::vector<float> first(static_cast<size_t>(ggml_nelements(out)));
            std::memcpy(first.data(), out->data, ggml_nbytes(out));
            // The flag must be set before the second graph runs, because it tells the back end
            // that the norm's values are wanted after the compute.
            ggml_set_output(norm);
            ggml_cgraph* separate = ggml_new_graph(ctx);
            ggml_build_forward_expand(separate, out);
            ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, separate, threads), GGML_STATUS_SUCCESS);
            // Fusing must not change a single bit, so a graph gives the same output whether or not
            // some caller also asks for the norm.
            EXPECT_EQ(std::memcmp(first.data(), out->data, ggml_nbytes(out)), 0) << label;
            for (size_t i = 0; i < normed.size(); ++i) {
                // A fused kernel that wrote its scaled values into the norm's tensor would pass
                // the check of the output and fail here.
                ASSERT_NEAR(ggml_get_f32_1d(norm, int(i)), normed[i], 1e-4) << label << " norm " << i;
            }
            ggml_free(ctx);
        }
    }
}

// Flash attention against a plain softmax in double precision, over many
// query rows (the CPU back end's tiled path) and over a few (a decoder step:
// the query rows walk the KV together): short last query and key tiles or
// blocks, F16 keys and values, rows read in place from rows of all heads, a
// mask with a wholly masked key tile and a wholly masked query, masked key
// rows holding NaN, a slope per head, grouped heads, widths off the vector
// size, a soft cap, sinks. Every thread count gives the same bytes.
TEST(CpuFlashAttentionTest, QueryTilesMatchAPlainSoftmax) {
    // One shape of the attention with its options. dk is the width of queries and keys and dv that
    // of values; kv_heads may be smaller than heads, and then several query heads share one key
    // and value head.
    struct Case {
        const char* name;
        int dk, dv, n_q, n_kv, heads, kv_heads;
        ggml_type kv_type = GGML_TYPE_F32;
        bool mask = false;
        float max_bias = 0.0f, softcap = 0.0f;
        bool sinks = false;
        bool head_rows = false;  // q, k and v are views of rows holding all heads
        bool nan_masked = false;  // keys and values no query takes are NaN
    };
    const Case cases[] = {
        {"short last tiles", 64, 64, 150, 200, 2, 2},
        {"f16 keys and values", 64, 64, 150, 200, 2, 2, GGML_TYPE_F16},
        {"rows of all heads", 64, 64, 70, 90, 4, 4, GGML_TYPE_F32, false, 0.0f, 0.0f, false, true},
        {"f16 rows of all heads", 64, 64, 70, 90, 4, 4, GGML_TYPE_F16, false, 0.0f, 0.0f, false, true},
        {"fewer keys than a vector", 64, 64, 64, 5, 2, 2},
        {"keys of another width", 40, 64, 100, 130, 2, 2},
        {"mask, grouped heads", 64, 64, 130, 200, 4, 2, GGML_TYPE_F32, true},
        {"mask and a slope per head", 64, 64, 130, 200, 4, 4, GGML_TYPE_F16, true, 8.0f},
        {"soft cap without a mask", 64, 64, 70, 150, 2, 2, GGML_TYPE_F32, false, 0.0f, 2.0f},
        {"sinks", 64, 64, 70, 150, 2, 2, GGML_TYPE_F32, true, 0.0f, 0.0f, true},
        {"a decoder step over rows of all heads", 64, 64, 1, 1500, 20, 20, GGML_TYPE_F16, true, 0.0f, 0.0f,
         false, true, true},
        {"few queries, grouped heads, a slope", 128, 128, 3, 200, 4, 2, GGML_TYPE_F32, true, 8.0f},
        {"one query, widths off the vector", 36, 36, 1, 77, 3, 3, GGML_TYPE_F16, true},
        {"two queries, keys of another width", 40, 64, 2, 130, 2, 2},
        {"one query, sinks", 64, 64, 1, 100, 2, 2, GGML_TYPE_F32, false, 0.0f, 0.0f, true},
        {"one query, soft cap", 64, 64, 1, 100, 2, 2, GGML_TYPE_F32, false, 0.0f, 2.0f},
    };
    // A few query rows walk the KV together with AVX-512, and with AVX2 where
    // the widths are whole vectors of 8; elsewhere they take ggml's row walk,
    // which sums F16 values in F16.
    auto tolerance = [](const Case& c) {
        // Case "one query, widths off the vector" has width 36, which leaves 4 over a multiple of
        // 8, so with AVX2 alone it takes the row walk and gets the wide bound. The decoder step
        // with width 64 is held to the tight one.
        const bool avx2 = ggml_cpu_has_avx2() && ggml_cpu_has_fma() && ggml_cpu_has_f16c();
        const bool walk = ggml_cpu_has_avx512() || (avx2 && c.dk % 8 == 0 && c.dv % 8 == 0);
        // The wide bound applies only to fewer than 16 queries with F16 keys and values on such a
        // machine; sums kept in F16 lose far more than 1e-5.
        return c.n_q < 16 && c.kv_type == GGML_TYPE_F16 && !walk ? 2e-2 : 1e-5;
    };
    uint32_t seed = 5;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / 16777216.0f * 4.0f - 2.0f;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ggml_init_params params{size_t(32) << 20, nullptr, false};
        ggml_context* ctx = ggml_init(params);
        // [d, n, heads] as the op reads it, from [d, n, heads] or [d, heads, n]
        auto operand = [&](ggml_type type, int d, int n, int heads) {
            // With head_rows the tensor is laid out as [d, heads, n] and then permuted. The
            // permute copies nothing, so the op has to step over the other heads from one row to
            // the next instead of finding them side by side.
            ggml_tensor* t = c.head_rows ? ggml_new_tensor_3d(ctx, type, d, heads, n)
                                         : ggml_new_tensor_3d(ctx, type, d, n, heads);
            for (int64_t i = 0; i < ggml_nelements(t); ++i) ggml_set_f32_1d(t, int(i), next());
            return c.head_rows ? ggml_permute(ctx, t, 0, 2, 1, 3) : t;
        };
        ggml_tensor* q = operand(GGML_TYPE_F32, c.dk, c.n_q, c.heads);
        ggml_tensor* k = operand(c.kv_type, c.dk, c.n_kv, c.kv_heads);
        ggml_tensor* v = operand(c.kv_type, c.dv, c.n_kv, c.kv_heads);
        if (c.nan_masked) {
            // The last query, n_q - 1, sees keys up to n_q + 39, so from n_q + 41 on no query
            // takes a key. For one query that is key 42 on. A kernel that multiplies a masked
            // value by zero instead of skipping it would carry the NaN into the result.
            for (int j = c.n_q + 41; j < c.n_kv; ++j) {
                for (int h = 0; h < c.kv_heads; ++h) {
                    for (int d = 0; d < c.dk; ++d) ggml_set_f32_nd(k, d, j, h, 0, NAN);
                    for (int d = 0; d < c.dv; ++d) ggml_set_f32_nd(v, d, j, h, 0, NAN);
                }
            }
        }
        // Keys beyond a query's index + 40 are masked (so the third key tile
        // is masked for the first query tile), and so is all of query 5.
        std::vector<float> mask_at(size_t(c.n_q) * c.n_kv, 0.0f);
        ggml_tensor* mask = nullptr;
        if (c.mask) {
            mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, c.n_kv, c.n_q);
            for (int i = 0; i < c.n_q; ++i) {
                for (int j = 0; j < c.n_kv; ++j) {
                    // Query 0 sees keys 0 to 40 and query 63 sees them up to 103. The visible
                    // entries cycle through 0, -0.25, -0.5 and -0.75, so the mask also shifts
                    // scores and does not only hide keys.
                    const float m = (j > i + 40 || i == 5) ? -INFINITY : -0.25f * float((i + j) % 4);
                    mask_at[size_t(i) * c.n_kv + j] = ggml_fp16_to_fp32(ggml_fp32_to_fp16(m));
                    ggml_set_f32_nd(mask, j, i, 0, 0, m);
                }
            }
        }
        const float scale = 1.0f / std::sqrt(float(c.dk));
        ggml_tensor* out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, c.max_bias, c.softcap);
        // A sink is one more score per head that takes its part of the softmax but brings no
        // value. Minus infinity stands for having none.
        std::vector<float> sink_at(size_t(c.heads), -INFINITY);
        if (c.sinks) {
            ggml_tensor* sinks = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.heads);
            // The assignment inside the call puts the same number into the tensor and into the
            // reference.
            for (int h = 0; h < c.heads; ++h) ggml_set_f32_1d(sinks, h, sink_at[size_t(h)] = next());
            ggml_flash_attn_ext_add_sinks(out, sinks);
        }
        ggml_cgraph* graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, out);

        std::vector<std::vector<float>> results;
        // Both runs write to the same output tensor, so each result is copied out before the next
        // run starts.
        for (const int threads : {1, 3}) {
            ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, graph, threads), GGML_STATUS_SUCCESS);
            results.emplace_back(size_t(ggml_nelements(out)));
            std::memcpy(results.back().data(), out->data, ggml_nbytes(out));
        }
        EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), ggml_nbytes(out)), 0);

        // Despite its name this is the largest power of two not above the head count: 4 heads give
        // 4 and 20 give 16.
        const int log2_heads = 1 << int(std::floor(std::log2(double(c.heads))));
        double worst = 0;
        for (int h = 0; h < c.heads; ++h) {
            // Neighbouring query heads share a key and value head: with 4 heads over 2, heads 0
            // and 1 use the first and heads 2 and 3 the second.
            const int hk = h / (c.heads / c.kv_heads);
            double slope = 1.0;
            if (c.max_bias > 0.0f) {
                // With a max_bias of 8 and 4 heads the exponents are 8, 16, 24 and 32 over 4,
                // which gives slopes of 2^-2, 2^-4, 2^-6 and 2^-8. The second form serves heads
                // beyond the power of two, where it puts slopes between the first ones.
                const double power = h < log2_heads ? double(c.max_bias) * (h + 1)
                                                    : double(c.max_bias) / 2 * (2 * (h - log2_heads) + 1);
                slope = std::pow(2.0, -power / log2_heads);
            }
            for (int i = 0; i < c.n_q; ++i) {
                std::vector<double> s(size_t(c.n_kv));
                // The greatest score is needed before any exponential is taken, so the scores are
                // all worked out first. The sink takes part in it, as it may be the greatest.
                double top = c.sinks ? sink_at[size_t(h)] : -INFINITY;
                for (int j = 0; j < c.n_kv; ++j) {
                    // A masked key is left out before its numbers are read, which keeps the NaN
                    // rows out of the reference too.
                    if (slope * mask_at[size_t(i) * c.n_kv + j] == -INFINITY) {
                        s[size_t(j)] = -INFINITY;
                        continue;
                    }
                    double dot = 0;
                    for (int d = 0; d < c.dk; ++d) {
                        dot += double(ggml_get_f32_nd(q, d, i, h, 0)) * ggml_get_f32_nd(k, d, j, hk, 0);
                    }
                    s[size_t(j)] = dot * scale;
                    // The cap bends the scaled score into the range between -softcap and softcap.
                    // The mask is added after it; the other way round the cap would also squeeze
                    // the mask's share.
                    if (c.softcap != 0.0f) s[size_t(j)] = c.softcap * std::tanh(s[size_t(j)] / c.softcap);
                    s[size_t(j)] += slope * mask_at[size_t(i) * c.n_kv + j];
                    top = std::max(top, s[size_t(j)]);
                }
                // Subtracting the greatest score keeps each exponential at 1 or below, so none can
                // overflow, and the common factor cancels in the division by the sum.
                double sum = c.sinks && top != -INFINITY ? std::exp(sink_at[size_t(h)] - top) : 0.0;
                std::vector<double> want(size_t(c.dv), 0.0);
                // When every key is masked and there is no sink, the greatest score is still minus
                // infinity. The loop is then skipped, the sum stays 0 and the expected output is
                // zero instead of 0 / 0.
                for (int j = 0; j < c.n_kv && top != -INFINITY; ++j) {
                    if (s[size_t(j)] == -INFINITY) continue;
                    const double e = std::exp(s[size_t(j)] - top);
                    sum += e;
                    for (int d = 0; d < c.dv; ++d) want[size_t(d)] += e * ggml_get_f32_nd(v, d, j, hk, 0);
                }
                // The output holds the heads of one query side by side, then the next query. For
                // two heads of width 64, query 1 and head 1 start at (1 * 2 + 1) * 64 = 192.
                for (int d = 0; d < c.dv; ++d) {
                    const double w = sum > 0 ? want[size_t(d)] / sum : 0.0;
                    // a NaN is the worst of all
                    const double diff = std::fabs(results[0][(size_t(i) * c.heads + h) * c.dv + d] - w);
                    if (!(diff <= worst)) worst = diff;
                }
            }
        }
        EXPECT_LT(worst, tolerance(c));
        ggml_free(ctx);
    }
}

}  // namespace
