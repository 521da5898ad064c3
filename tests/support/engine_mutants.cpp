#include "support/engine_mutants.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include <unistd.h>

#include "core/arch.h"
#include "core/model.h"
#include "core/profile.h"
#include "gguf.h"
#include "support/engine_threads.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "support/mutator.h"
#include "support/mutant_runner.h"
#include "support/sensevoice_fixture.h"
#include "transcribe.h"

namespace test_support {

namespace {

std::vector<float> short_signal() {
    std::vector<float> pcm(4000);  // 0.25 s at 16 kHz
    uint32_t noise = 12345;
    for (size_t i = 0; i < pcm.size(); ++i) {
        noise = noise * 1664525u + 1013904223u;
        const float n = static_cast<float>(noise >> 8) / 16777216.0f - 0.5f;
        pcm[i] = 0.3f * std::sin(2.0f * 3.14159265f * 400.0f * static_cast<float>(i) / 16000.0f) + 0.02f * n;
    }
    return pcm;
}

// A 32-bit integer key of the file, or 0 when it is absent or of another type.
int64_t frontend_key(gguf_context* gguf, const char* key) {
    const int64_t id = gguf_find_key(gguf, key);
    if (id < 0) return 0;
    switch (gguf_get_kv_type(gguf, id)) {
        case GGUF_TYPE_UINT32: return gguf_get_val_u32(gguf, id);
        case GGUF_TYPE_INT32: return gguf_get_val_i32(gguf, id);
        default: return 0;
    }
}

struct Framing {
    int64_t win = 0, hop = 0;
};

Framing framing_of(const std::string& path) {
    gguf_init_params params = {true, nullptr};
    gguf_context* gguf = gguf_init_from_file(path.c_str(), params);
    if (gguf == nullptr) return {};
    const Framing f{frontend_key(gguf, "stt.frontend.win_length"), frontend_key(gguf, "stt.frontend.hop_length")};
    gguf_free(gguf);
    return f;
}

int64_t frames_of(const Framing& f, int64_t samples) {
    return f.win < 1 || f.hop < 1 || samples < f.win ? 1 : (samples - f.win) / f.hop + 1;
}

// The signal a mutant runs on: no more frames than the valid model gets from
// the whole signal, under the mutant's own window and hop. A hop of one
// sample would otherwise give it a hundred times the work, which is no
// fault, only time. Files without those keys get the whole signal.
std::vector<float> bounded_signal(const std::vector<float>& pcm, int64_t frames, const Framing& f) {
    if (f.win < 1 || f.hop < 1) return pcm;
    const int64_t samples = f.win + (frames - 1) * f.hop;
    if (samples >= static_cast<int64_t>(pcm.size())) return pcm;
    return std::vector<float>(pcm.begin(), pcm.begin() + std::max<int64_t>(samples, 1));
}

bool is_allocation_failure(const std::string& line) {
    return line.find("insufficient memory") != std::string::npos ||
           line.find("failed to allocate") != std::string::npos;
}

double g_graph_work_bound = k_mutant_graph_work_bound;
double g_last_graph_work = 0;

// About the multiply-adds of one graph node: its outputs, times the inner
// length of a matrix product or the keys of an attention.
double node_work(const ggml_tensor* t) {
    double inner = 1;
    if ((t->op == GGML_OP_MUL_MAT || t->op == GGML_OP_MUL_MAT_ID) && t->src[0] != nullptr) {
        inner = static_cast<double>(t->src[0]->ne[0]);
    } else if (t->op == GGML_OP_FLASH_ATTN_EXT && t->src[1] != nullptr) {
        inner = static_cast<double>(t->src[1]->ne[1]) * static_cast<double>(t->src[1]->ne[0]);
    }
    return static_cast<double>(ggml_nelements(t)) * inner;
}

// Counts the check points a run passes (each poll of the abort callback: a
// graph compute, a decoder step, a round of a host loop) and stops the run
// past k_mutant_work_bound, so that work beyond the bound fails on every
// machine alike.
struct WorkMeter {
    int polls = 0;
    double graph_work = 0;
    bool exceeded = false;
    WorkMeter() { transcribe::profile::set_node_observer(&WorkMeter::node, this); }
    ~WorkMeter() {
        transcribe::profile::set_node_observer(nullptr, nullptr);
        g_last_graph_work = graph_work;
    }
    WorkMeter(const WorkMeter&) = delete;
    WorkMeter& operator=(const WorkMeter&) = delete;
    void attach(transcribe_session& session) {
        session.abort_callback = &WorkMeter::poll;
        session.abort_user_data = this;
    }
    static int poll(void* user) {
        auto* self = static_cast<WorkMeter*>(user);
        if (++self->polls <= k_mutant_work_bound && self->graph_work <= g_graph_work_bound) return 0;
        self->exceeded = true;
        return 1;
    }
    // Counts a node's work as it is asked for, and lets it run unobserved.
    static bool node(const ggml_tensor* t, bool ask, void* user) {
        if (ask) static_cast<WorkMeter*>(user)->graph_work += node_work(t);
        return false;
    }
    bool over() const { return exceeded || graph_work > g_graph_work_bound; }
    std::string report(const char* stage) const {
        return std::string(stage) + " went past its bound of work on a short signal (" + std::to_string(polls) +
               " check points of " + std::to_string(k_mutant_work_bound) + ", " + std::to_string(graph_work) +
               " graph multiply-adds of " + std::to_string(g_graph_work_bound) + ")";
    }
};

// A model that says it streams: the signal fed in two halves, then finalized.
std::string stream_through(transcribe_session& session, const std::vector<float>& pcm, WorkMeter& meter,
                           const MutantVerdict& verdict) {
    const transcribe_status begin = transcribe_stream_begin(&session, nullptr, nullptr);
    if (std::string v = verdict("stream begin", begin); !v.empty() || begin != TRANSCRIBE_OK) return v;
    const int half = static_cast<int>(pcm.size() / 2);
    const int parts[2][2] = {{0, half}, {half, static_cast<int>(pcm.size()) - half}};
    for (const auto& part : parts) {
        transcribe_stream_update update;
        transcribe_stream_update_init(&update);
        const transcribe_status fed = transcribe_stream_feed(&session, pcm.data() + part[0], part[1], &update);
        if (meter.over()) return meter.report("stream feed");
        if (std::string v = verdict("stream feed", fed); !v.empty() || fed != TRANSCRIBE_OK) return v;
    }
    transcribe_stream_update update;
    transcribe_stream_update_init(&update);
    const transcribe_status done = transcribe_stream_finalize(&session, &update);
    if (meter.over()) return meter.report("stream finalize");
    if (std::string v = verdict("stream finalize", done); !v.empty()) return v;
    transcribe_stream_text text;
    transcribe_stream_text_init(&text);
    return verdict("stream text", transcribe_stream_get_text(&session, &text));
}

// What went wrong with the mutant at `path`, judged from its statuses and
// the log; empty when it loaded and ran, or was refused with a message.
std::string check_mutant(const std::string& path, const std::vector<float>& pcm, const AfterLoad& after_load) {
    LogCapture log;
    auto verdict = [&](const char* stage, transcribe_status status) -> std::string {
        bool error_logged = false;
        for (const auto& [level, text] : log.lines()) {
            if (is_allocation_failure(text)) return std::string(stage) + ": an allocation was refused: " + text;
            // A truncated output keeps its text and is reported as a warning.
            error_logged = error_logged || level == TRANSCRIBE_LOG_ERROR ||
                           (status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED && level == TRANSCRIBE_LOG_WARN);
        }
        if (status == TRANSCRIBE_OK) return {};
        if (status == TRANSCRIBE_ERR_OUT_OF_MEMORY) return std::string(stage) + " ran out of memory (status 7)";
        if (!error_logged) {
            return std::string(stage) + " failed with status " + std::to_string(status) + " but logged no error";
        }
        return {};
    };

    transcribe_model* model = nullptr;
    const transcribe_status load_status = transcribe_model_load_file(path.c_str(), nullptr, &model);
    if (load_status != TRANSCRIBE_OK && model != nullptr) return "a failed load handed out a model";
    if (std::string v = verdict("load", load_status); !v.empty() || load_status != TRANSCRIBE_OK) {
        transcribe_model_free(model);
        return v;
    }
    if (after_load) {
        log.clear();
        if (std::string v = after_load(model, verdict); !v.empty()) {
            transcribe_model_free(model);
            return v;
        }
    }
    // Families that cannot run yet stop after loading.
    if (model->arch == nullptr || model->arch->run == nullptr) {
        transcribe_model_free(model);
        return {};
    }

    transcribe_session_params session_params;
    transcribe_session_params_init(&session_params);
    session_params.n_threads = engine_threads();
    transcribe_session* session = nullptr;
    const transcribe_status init_status = transcribe_session_init(model, &session_params, &session);
    std::string result = verdict("session init", init_status);
    WorkMeter meter;
    if (init_status == TRANSCRIBE_OK) {
        meter.attach(*session);
        const transcribe_status run_status =
            transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr);
        result = meter.over() ? meter.report("run") : verdict("run", run_status);
        if (result.empty() && model->caps.streaming) result = stream_through(*session, pcm, meter, verdict);
        if (result.empty() && run_status == TRANSCRIBE_OK) {
            // Every result the run reports must be readable.
            const int n_tokens = transcribe_n_tokens(session);
            for (int i = 0; i < n_tokens; ++i) {
                transcribe_token token;
                transcribe_token_init(&token);
                if (transcribe_get_token(session, i, &token) != TRANSCRIBE_OK || token.text == nullptr) {
                    result = "run: token " + std::to_string(i) + " unreadable";
                    break;
                }
            }
            if (std::strlen(transcribe_full_text(session)) > 4096) result = "run: implausibly long text";
        }
        transcribe_session_free(session);
    }
    transcribe_model_free(model);
    return result;
}

// The integer keys the sweep walks; bools (one byte) are left to the random
// rewrites, as every value but 0 reads the same.
std::vector<IntField> sweep_fields(const std::vector<IntField>& fields) {
    std::vector<IntField> out;
    for (const IntField& f : fields_of_kind(fields, IntField::kv_value)) {
        if (f.width >= 4) out.push_back(f);
    }
    return out;
}

}  // namespace

double last_mutant_graph_work() { return g_last_graph_work; }

void set_mutant_graph_work_bound(double bound) {
    g_graph_work_bound = bound > 0 ? bound : k_mutant_graph_work_bound;
}

std::vector<uint8_t> sensevoice_mutation_base() {
    SenseVoiceShape shape;
    shape.n_blocks = 3;
    shape.tp_blocks = 2;
    GgufWriter w;
    add_sensevoice_keys(w, shape);
    // Optional keys, so that their readers get damaged input too.
    w.set_string("stt.variant", "sensevoice-small");
    w.set_bool("stt.capability.lang_detect", true);
    w.set_strings("general.languages", {"zh", "en", "yue", "ja", "ko"});
    w.set_f32s("tokenizer.ggml.scores", std::vector<float>(shape.tokens.size(), -1.0f));
    w.set_u32("tokenizer.ggml.unknown_token_id", 13);
    w.set_u32("tokenizer.ggml.blank_token_id", 0);
    add_sensevoice_tensors(w, shape, 3);
    return w.bytes();
}

std::vector<uint8_t> gguf_model_mutant(const std::vector<uint8_t>& base, uint64_t seed, std::string& mutation) {
    std::vector<uint8_t> bytes = base;
    Mutator mutator(seed);
    size_t header_end = 0;
    const std::vector<IntField> fields = gguf_int_fields(base, &header_end);
    // One seed in nine walks the (metadata value, candidate) pairs in turn, so
    // each integer key meets every large value within a few thousand seeds.
    // The rest are random damage to the keys and the tensor table, where bytes
    // decide sizes; one in fifty may land anywhere, tensor data included (such
    // mutants mostly load, and a run under the sanitizer is what costs time).
    if (seed % 9 == 0) {
        mutator.rewrite_field_by_index(bytes, sweep_fields(fields), seed / 9);
    } else {
        if (seed % 50 != 1) mutator.set_region(0, header_end);
        mutator.mutate(bytes, fields);
    }
    mutation = mutator.describe();
    return bytes;
}

std::vector<uint8_t> sensevoice_mutant(const std::vector<uint8_t>& base, uint64_t seed, std::string& mutation) {
    return gguf_model_mutant(base, seed, mutation);
}

MutantTarget gguf_model_target(std::string name, std::vector<uint8_t> base, AfterLoad after_load) {
    MutantTarget target;
    target.name = std::move(name);
    target.base = std::move(base);
    target.mutate = gguf_model_mutant;
    const std::string base_path = temp_path("mutant-base-" + std::to_string(getpid()) + ".gguf");
    write_bytes(base_path, target.base);
    const int64_t frames = frames_of(framing_of(base_path), static_cast<int64_t>(short_signal().size()));
    std::remove(base_path.c_str());
    target.check = [after_load = std::move(after_load), frames](const std::vector<uint8_t>& bytes) {
        const std::string path = temp_path("mutant-" + std::to_string(getpid()) + ".gguf");
        write_bytes(path, bytes);
        std::string reason = check_mutant(path, bounded_signal(short_signal(), frames, framing_of(path)), after_load);
        std::remove(path.c_str());
        return reason;
    };
    return target;
}

MutantTarget sensevoice_target() { return gguf_model_target("sensevoice model", sensevoice_mutation_base()); }

std::vector<MutantFailure> run_sensevoice_mutants(uint64_t first_seed, int count, const MutantRunOptions& options) {
    return run_mutants(sensevoice_target(), first_seed, count, options);
}

std::string run_sensevoice_mutant(uint64_t seed, std::string* mutation) {
    return run_mutant(sensevoice_target(), seed, mutation);
}

}  // namespace test_support
