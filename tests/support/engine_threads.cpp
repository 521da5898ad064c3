/*
 * Reads the test thread count from the environment and applies it to ggml CPU back ends, whether
 * made here or handed to a new scheduler.
 */
#include "support/engine_threads.h"

#include <cstdlib>

#include "ggml-cpu.h"

namespace test_support {

int engine_threads() {
    const char* value = std::getenv("TILOMA_TEST_THREADS");
    if (value == nullptr) return 1;
    char* end = nullptr;
    const long n = std::strtol(value, &end, 10);
    // The whole value must be a number from 1 to 256: "8" gives 8, while "8x", "0" and "300" all
    // give 1.
    return end != value && *end == '\0' && n >= 1 && n <= 256 ? static_cast<int>(n) : 1;
}

void use_engine_threads(ggml_backend_t backend) {
    if (backend != nullptr && ggml_backend_is_cpu(backend)) ggml_backend_cpu_set_n_threads(backend, engine_threads());
}

ggml_backend_t cpu_backend() {
    ggml_backend_t backend = ggml_backend_cpu_init();
    use_engine_threads(backend);
    return backend;
}

ggml_backend_sched_t new_sched(ggml_backend_t* backends, int n, size_t graph_size) {
    for (int i = 0; i < n; ++i) use_engine_threads(backends[i]);
    return ggml_backend_sched_new(backends, nullptr, n, graph_size, false, true);
}

}  // namespace test_support
