// The compute steps every offline encoder run shares: a compute context
// replaced at every run, a scheduler made on first use over the session's
// own CPU back end, and a compute that is profiled when asked.
#pragma once

#include <cstddef>

#include "core/backend.h"
#include "ggml-backend.h"
#include "transcribe.h"

namespace transcribe {

// Frees *ctx and puts a new context of `bytes` of tensor metadata (no data)
// in its place: 0, or 7 after "<family> run: compute context allocation
// failed — out of memory. ..." (*ctx then null).
transcribe_status renew_compute_context(ggml_context*& ctx, size_t bytes, const char* family);

// Makes *sched over `plan` with the session's CPU back end in place of the
// plan's (not parallel, operation offload on) when it is null, resets it and
// allocates `graph`: 0, or 7 after the family's scheduler or graph
// out-of-memory message.
transcribe_status alloc_on_scheduler(ggml_backend_sched_t& sched, SessionCpu& cpu, const BackendPlan& plan,
                                     int graph_nodes, ggml_cgraph* graph, const char* family);

// Computes `graph` on `n_threads` (SessionCpu::configure, which also puts the
// scheduler under the per-op profile when profiling is on): 0, or 4 after
// logging `failure`.
transcribe_status compute_on_scheduler(ggml_backend_sched_t sched, SessionCpu& cpu, int n_threads,
                                       ggml_cgraph* graph, const char* family, const char* failure);

}  // namespace transcribe
