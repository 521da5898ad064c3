/*
 * Times graph nodes through the scheduler's eval callback and logs them as a table. watch installs
 * observe_run on a scheduler, which forwards each node to the computing thread's own GraphProfile
 * and observer; finish_run reports and resets that profile. Since this state is thread-local,
 * watch, the compute and finish_run must happen on one thread. A GraphProfile can also be attached
 * directly to a scheduler, which then holds a pointer to it.
 */
#include "core/profile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "core/env.h"
#include "core/log.h"

namespace transcribe::profile {

namespace {

// Monotonic, so a change of the system time cannot bend a measurement; only differences between
// two readings mean anything.
int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Nodes that only reinterpret memory: computed by no back end.
bool moves_nothing(const ggml_tensor* t) {
    switch (t->op) {
        case GGML_OP_NONE:
        case GGML_OP_VIEW:
        case GGML_OP_RESHAPE:
        case GGML_OP_PERMUTE:
        case GGML_OP_TRANSPOSE:
            return true;
        default:
            return false;
    }
}

// Trailing dimensions of 1 are dropped but inner ones and the first stay: {512,2048,1,1} gives
// "[512,2048]", {512,1,4,1} gives "[512,1,4]" and {1,1,1,1} gives "[1]".
std::string dims(const ggml_tensor* t) {
    std::string out = "[";
    int last = GGML_MAX_DIMS - 1;
    while (last > 0 && t->ne[last] == 1) --last;
    for (int i = 0; i <= last; ++i) {
        out += std::to_string(t->ne[i]);
        out += i < last ? "," : "]";
    }
    return out;
}

std::string shape_of(const ggml_tensor* t) {
    std::string out;
    // Stops at the first null source, so a source placed after a gap does not show in the shape.
    for (int i = 0; i < GGML_MAX_SRC && t->src[i] != nullptr; ++i) {
        if (i > 0) out += " x ";
        out += ggml_type_name(t->src[i]->type);
        out += " ";
        out += dims(t->src[i]);
    }
    out += " -> ";
    out += dims(t);
    return out;
}

}  // namespace

bool enabled() { return env::flag("TRANSCRIBE_PROFILE"); }

// The scheduler keeps `this`, so detach must run before this object is destroyed or moved, and
// before another scheduler is attached.
void GraphProfile::attach(ggml_backend_sched_t sched) {
    sched_ = sched;
    if (sched_ != nullptr) ggml_backend_sched_set_eval_callback(sched_, &GraphProfile::observe, this);
    last_us_ = now_us();
}

void GraphProfile::detach() {
    if (sched_ != nullptr) ggml_backend_sched_set_eval_callback(sched_, nullptr, nullptr);
    sched_ = nullptr;
}

bool GraphProfile::observe(ggml_tensor* t, bool ask, void* user) {
    return static_cast<GraphProfile*>(user)->record(t, ask);
}

// Asked before a node, told after it: a node that is computed starts the
// clock when asked, so the time told is that node's (with the views before it).
bool GraphProfile::record(ggml_tensor* t, bool ask) {
    if (ask) {
        // False lets the scheduler compute this node together with the following ones instead of
        // stopping after it, and leaves the clock alone.
        if (moves_nothing(t)) return false;
        last_us_ = now_us();
        return true;
    }
    const int64_t elapsed = now_us() - last_us_;
    const std::string op = ggml_op_desc(t), shape = shape_of(t);
    // The index offered is the position the new row will take; for a known key emplace keeps the
    // old index. Rows are only appended, never reordered, so stored indices stay right.
    const auto [at, added] = row_index_.emplace(op + '\n' + shape, rows_.size());
    if (added) rows_.push_back(OpRow{op, shape, 0, 0});
    OpRow& row = rows_[at->second];
    row.count += 1;
    row.total_us += elapsed;
    // The scheduler takes false at this point as a request to stop computing, so a told node must
    // answer true.
    return true;
}

namespace {
struct RunProfile {
    GraphProfile profile;
    bool recording = false;
};
thread_local RunProfile t_run;
thread_local NodeObserver t_observer = nullptr;
thread_local void* t_observer_user = nullptr;

// The callback of watched schedulers: it reaches only the computing thread's
// own profile and observer, so a scheduler outliving a run or a thread holds
// no pointer.
bool observe_run(ggml_tensor* t, bool ask, void*) {
    if (t_observer != nullptr) {
        const bool wanted = t_observer(t, ask, t_observer_user);
        // record comes first in the `||` so that it runs whatever the observer answered; the other
        // order would skip timing for wanted nodes.
        if (t_run.recording) return t_run.profile.record(t, ask) || wanted;
        return wanted;
    }
    if (!t_run.recording) return !ask;  // no node asked for: one compute as usual
    return t_run.profile.record(t, ask);
}
}  // namespace

void watch(ggml_backend_sched_t sched) {
    if (sched == nullptr) return;
    const bool profiling = enabled();
    // With neither profiling nor an observer the scheduler's callback is left untouched, so it
    // computes at full speed.
    if (!profiling && t_observer == nullptr) return;
    ggml_backend_sched_set_eval_callback(sched, &observe_run, nullptr);
    // Set only for profiling: an observer alone gets its nodes without any rows being collected.
    if (profiling) t_run.recording = true;
}

void set_node_observer(NodeObserver observer, void* user) {
    t_observer = observer;
    t_observer_user = user;
}

void finish_run(const char* family) {
    if (!t_run.recording) return;
    if (!t_run.profile.rows().empty()) t_run.profile.report(family != nullptr ? family : "engine");
    t_run.profile = GraphProfile();
    // Nodes computed after this are not timed until watch is called again, even on a scheduler
    // that still has the callback.
    t_run.recording = false;
}

// Sorts a copy because row_index_ refers to positions in rows_. Rows with equal times keep the
// order in which they were first seen.
std::vector<OpRow> GraphProfile::rows() const {
    std::vector<OpRow> out = rows_;
    std::stable_sort(out.begin(), out.end(), [](const OpRow& a, const OpRow& b) { return a.total_us > b.total_us; });
    return out;
}

int64_t GraphProfile::total_us() const {
    int64_t sum = 0;
    for (const OpRow& r : rows_) sum += r.total_us;
    return sum;
}

void GraphProfile::report(const char* family) const {
    // At least 1, so a run that measured 0 us does not divide by zero. A row of 250 us in a total
    // of 1000 us shows 25.0 %.
    const double total = static_cast<double>(std::max<int64_t>(1, total_us()));
    int32_t nodes = 0;
    // Merges the shapes of one op: MUL_MAT rows of 12 nodes in 3000 us and 4 nodes in 1000 us
    // become 16 nodes in 4000 us.
    std::map<std::string, OpRow> kinds;
    for (const OpRow& r : rows_) {
        nodes += r.count;
        OpRow& k = kinds[r.op];
        k.op = r.op;
        k.count += r.count;
        k.total_us += r.total_us;
    }
    log_msg(TRANSCRIBE_LOG_INFO, "%s profile: %d nodes, %.2f ms", family, nodes, total_us() / 1000.0);
    log_msg(TRANSCRIBE_LOG_INFO, "%s profile: | op | shape | count | ms | share |", family);
    for (const OpRow& r : rows()) {
        log_msg(TRANSCRIBE_LOG_INFO, "%s profile: | %s | %s | %d | %.3f | %.1f %% |", family, r.op.c_str(),
                r.shape.c_str(), r.count, r.total_us / 1000.0, 100.0 * static_cast<double>(r.total_us) / total);
    }
    std::vector<OpRow> by_kind;
    for (const auto& entry : kinds) by_kind.push_back(entry.second);
    // The map yields names in order and the sort is stable, so kinds with equal times are listed
    // alphabetically.
    std::stable_sort(by_kind.begin(), by_kind.end(),
                     [](const OpRow& a, const OpRow& b) { return a.total_us > b.total_us; });
    log_msg(TRANSCRIBE_LOG_INFO, "%s profile: | op kind | count | ms | share |", family);
    for (const OpRow& k : by_kind) {
        log_msg(TRANSCRIBE_LOG_INFO, "%s profile: | %s | %d | %.3f | %.1f %% |", family, k.op.c_str(), k.count,
                k.total_us / 1000.0, 100.0 * static_cast<double>(k.total_us) / total);
    }
}

}  // namespace transcribe::profile
