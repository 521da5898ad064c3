#pragma once
// Loading a model file on the CPU back end for a benchmark.

#include <cstdio>
#include <string>
#include <vector>

#include "timing.h"
#include "transcribe.h"

namespace bench {

// The model at path on the CPU, or null after a line on stderr.
inline transcribe_model* load_cpu_model(const std::string& path) {
    transcribe_model* model = nullptr;
    transcribe_model_load_params load;
    transcribe_model_load_params_init(&load);
    load.backend = TRANSCRIBE_BACKEND_CPU;
    if (transcribe_model_load_file(path.c_str(), &load, &model) != 0) {
        std::fprintf(stderr, "load failed for %s\n", path.c_str());
        return nullptr;
    }
    return model;
}

// Stage times of `reps` runs of one signal on a new session of `threads`,
// after one warm-up run (scheduler, buffers).
struct RunTimes {
    std::vector<double> frontend_ms, encode_ms, decode_ms, total_s;
    int tokens = 0;  // of the last run
};

// False after a line on stderr when a run fails.
inline bool time_runs(transcribe_model* model, const std::vector<float>& pcm, int threads, int reps, RunTimes& out) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session* session = nullptr;
    if (transcribe_session_init(model, &sp, &session) != 0) return false;
    out = RunTimes{};
    bool ok = transcribe_run(session, pcm.data(), int(pcm.size()), nullptr) == 0;
    for (int r = 0; ok && r < reps; ++r) {
        const double t0 = now_s();
        ok = transcribe_run(session, pcm.data(), int(pcm.size()), nullptr) == 0;
        out.total_s.push_back(now_s() - t0);
        transcribe_timings t;
        transcribe_timings_init(&t);
        transcribe_get_timings(session, &t);
        out.frontend_ms.push_back(t.frontend_ms);
        out.encode_ms.push_back(t.encode_ms);
        out.decode_ms.push_back(t.decode_ms);
    }
    out.tokens = transcribe_n_tokens(session);
    transcribe_session_free(session);
    if (!ok) std::fprintf(stderr, "run failed on %d threads\n", threads);
    return ok;
}

}  // namespace bench
