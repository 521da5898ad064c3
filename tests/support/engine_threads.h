// The thread count of the engine's sessions and graphs in the tests.
#pragma once

#include "ggml-backend.h"

namespace test_support {

// TILOMA_TEST_THREADS, which CTest sets for every test, or 1 when it is
// unset or not a positive number. The suites run side by side, one to a
// core: sessions that sized their pools to the machine would put N x N
// spinning workers on N cores. Tests of threading ask for their own count
// and declare it to CTest (tests/suite_properties.cmake).
int engine_threads();

// Gives a CPU back end engine_threads() threads; other back ends are left
// as they are.
void use_engine_threads(ggml_backend_t backend);

// A new CPU back end of engine_threads() threads.
ggml_backend_t cpu_backend();

// A scheduler over the n back ends (parallel, with op offload), whose CPU
// back ends compute on engine_threads() threads.
ggml_backend_sched_t new_sched(ggml_backend_t* backends, int n, size_t graph_size);

}  // namespace test_support
