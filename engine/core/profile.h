// Per-operation profile for any family: time per op kind and shape, taken
// through the scheduler's eval callback. Switched on by TRANSCRIBE_PROFILE;
// costs nothing when off. Every scheduler set up for a compute
// (configure_sched_n_threads) is watched, and the C interface logs the table
// of each whole run (all its computes) when the run returns.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ggml-backend.h"

namespace transcribe::profile {

// TRANSCRIBE_PROFILE is on.
bool enabled();

struct OpRow {
    std::string op;     // ggml_op_desc: "MUL_MAT", "RELU", ...
    std::string shape;  // "q8_0 [512,2048] x f32 [512,175] -> [2048,175]"
    int32_t count = 0;
    int64_t total_us = 0;
};

// Times every node of the computes it observes. While attached the
// scheduler computes node by node (slower as a whole; the shares hold).
class GraphProfile {
public:
    // Starts observing the scheduler's computes; the clock starts now.
    void attach(ggml_backend_sched_t sched);
    // Stops observing (the scheduler keeps no pointer to this object).
    void detach();
    // Rows by total time, largest first.
    std::vector<OpRow> rows() const;
    int64_t total_us() const;
    // Logs the table at info level: "<family> profile: ..." lines, rows per
    // op kind and shape, then the totals per op kind.
    void report(const char* family) const;

    // One eval-callback step: asked before a node (true when it is computed),
    // told after it (records the node's time).
    bool record(ggml_tensor* t, bool ask);

private:
    static bool observe(ggml_tensor* t, bool ask, void* user);
    ggml_backend_sched_t sched_ = nullptr;
    int64_t last_us_ = 0;
    std::vector<OpRow> rows_;
    std::map<std::string, size_t> row_index_;  // op and shape -> rows_ entry (decode steps add many shapes)
};

// When TRANSCRIBE_PROFILE is on: the nodes `sched` computes on this thread
// count in this thread's run profile until finish_run. The scheduler keeps a
// callback that, outside a run being profiled, lets it compute as usual.
void watch(ggml_backend_sched_t sched);

// Logs this thread's run profile under `family` and starts a new one; nothing
// when no node was recorded.
void finish_run(const char* family);

// Test seam: while set, the schedulers this thread sets up for a compute are
// watched (as when profiling is on) and `observer` is asked about each node
// before it is computed (ask true; answering false lets the node run with
// its neighbours at full speed) and, when it answered true, told of it right
// after (ask false), while its value and its sources' are still in place.
// Null stops it.
using NodeObserver = bool (*)(const ggml_tensor* node, bool ask, void* user);
void set_node_observer(NodeObserver observer, void* user);

}  // namespace transcribe::profile
