// Causal language-model layers at the size of a 1.7B audio-LLM decoder (28
// layers, n_embd 2048, 16 query / 8 KV heads of 128, n_ff 6144, q/k norms)
// on seeded random weights (speed does not depend on the values), CPU back
// end. Per weight type and thread count: one-token step time over an F16
// cache of 257 positions against weight bytes / read bandwidth measured in
// the same run, and prompt prefill tokens per second. Layers only: no
// embedding or output head.
//
//   causal_lm_bench [--reps N] [--threads 1,8] [--types q8_0,f16] [--prefill 256]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/blocks/causal_lm.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "support/gguf_writer.h"
#include "timing.h"

namespace {

namespace lm = transcribe::causal_lm;
using bench::read_bandwidth_gbs;

// The query side is 16 * 128 = 2048 wide, equal to kEmbd, while the key and value side is 8 * 128
// = 1024, so each KV head serves two query heads.
constexpr int kLayers = 28, kEmbd = 2048, kHeads = 16, kHeadsKv = 8, kHeadDim = 128, kFf = 6144;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Stats {
    double min, median;
};
// Takes its own copy to sort, and v must not be empty. With an even count the median is the upper
// of the two middle values: for 10 times it is v[5], the sixth smallest.
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2]};
}

// atoi stops at the comma, so "1,8" gives {1, 8}. An empty text gives an empty list, a trailing
// comma adds nothing, and an item that is not a number reads as 0.
std::vector<int> parse_list(const char* text) {
    std::vector<int> out;
    for (const char* p = text; *p != '\0';) {
        out.push_back(std::atoi(p));
        while (*p != '\0' && *p != ',') ++p;
        if (*p == ',') ++p;
    }
    return out;
}

// Owns the context and the buffer. The layer views only point at tensors inside ctx, so they are
// valid no longer than the Model is.
struct Model {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    std::vector<lm::BlockView> layers;
    size_t weight_bytes = 0;  // every layer tensor
    ~Model() {
        if (buf != nullptr) ggml_backend_buffer_free(buf);
        if (ctx != nullptr) ggml_free(ctx);
    }
};

// Quantised bytes of a seeded random [ne0, ne1] matrix.
std::vector<uint8_t> random_bytes(ggml_type type, int ne0, int ne1, uint32_t seed) {
    // One matrix row is ne0 values, the unit in which the block types quantise. The buffer is
    // therefore ne1 rows of ggml_row_size bytes, and ne0 must be a multiple of the type's block
    // size.
    const std::vector<float> values = test_support::random_values((size_t)ne0 * ne1, seed, 0.05f);
    std::vector<uint8_t> bytes(ggml_row_size(type, ne0) * ne1);
    ggml_quantize_chunk(type, values.data(), bytes.data(), 0, ne1, ne0, nullptr);
    return bytes;
}

void make_model(Model& m, ggml_backend_t backend, ggml_type type) {
    // The last field is no_alloc: this context holds tensor headers only, and the data comes from
    // the backend buffer below. There is room for 12 headers a layer and 10 are used, so adding
    // more than two tensors to a layer needs a larger count.
    ggml_init_params params{(size_t)kLayers * 12 * ggml_tensor_overhead(), nullptr, true};
    m.ctx = ggml_init(params);
    const int q = kHeads * kHeadDim, kv = kHeadsKv * kHeadDim;
    for (int l = 0; l < kLayers; ++l) {
        lm::BlockView v;
        v.attn_norm = ggml_new_tensor_1d(m.ctx, GGML_TYPE_F32, kEmbd);
        v.ffn_norm = ggml_new_tensor_1d(m.ctx, GGML_TYPE_F32, kEmbd);
        v.q_norm = ggml_new_tensor_1d(m.ctx, GGML_TYPE_F32, kHeadDim);
        v.k_norm = ggml_new_tensor_1d(m.ctx, GGML_TYPE_F32, kHeadDim);
        // ggml puts the input width first: a [kEmbd, kv] matrix maps 2048 values to 1024.
        v.wq = ggml_new_tensor_2d(m.ctx, type, kEmbd, q);
        v.wk = ggml_new_tensor_2d(m.ctx, type, kEmbd, kv);
        v.wv = ggml_new_tensor_2d(m.ctx, type, kEmbd, kv);
        v.wo = ggml_new_tensor_2d(m.ctx, type, q, kEmbd);
        // Gate and up projection share one tensor of 2 * 6144 = 12288 rows.
        v.ffn_gate_up = ggml_new_tensor_2d(m.ctx, type, kEmbd, 2 * kFf);
        v.ffn_down = ggml_new_tensor_2d(m.ctx, type, kFf, kEmbd);
        m.layers.push_back(v);
    }
    // Gives memory to the tensors that exist in the context at this moment, so it has to follow
    // the loop that creates them and precede the first tensor_set.
    m.buf = ggml_backend_alloc_ctx_tensors(m.ctx, backend);
    ggml_backend_buffer_set_usage(m.buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // One random set of bytes per matrix shape, copied into every layer.
    struct Fill {
        // A pointer to member, so that bytes made from the shapes of layer 0 can be written to the
        // same field of each layer.
        ggml_tensor* lm::BlockView::*field;
        std::vector<uint8_t> bytes;
    };
    std::vector<Fill> fills;
    uint32_t seed = 1;
    for (ggml_tensor* lm::BlockView::*field : {&lm::BlockView::wq, &lm::BlockView::wk, &lm::BlockView::wv,
                                               &lm::BlockView::wo, &lm::BlockView::ffn_gate_up,
                                               &lm::BlockView::ffn_down}) {
        const ggml_tensor* t = m.layers[0].*field;
        // Each field has its own seed, 1 to 6, so wk and wv hold different bytes although their
        // shapes are equal.
        fills.push_back({field, random_bytes(type, (int)t->ne[0], (int)t->ne[1], seed++)});
    }
    // Long enough for the widest norm. The q and k norms take just the first 128 floats, since the
    // copy below is sized by ggml_nbytes.
    const std::vector<float> ones(kEmbd, 1.0f);
    for (const lm::BlockView& v : m.layers) {
        for (const Fill& f : fills) ggml_backend_tensor_set(v.*f.field, f.bytes.data(), 0, f.bytes.size());
        for (ggml_tensor* norm : {v.attn_norm, v.ffn_norm, v.q_norm, v.k_norm}) {
            ggml_backend_tensor_set(norm, ones.data(), 0, ggml_nbytes(norm));
        }
        for (ggml_tensor* t : {v.attn_norm, v.ffn_norm, v.q_norm, v.k_norm, v.wq, v.wk, v.wv, v.wo, v.ffn_gate_up,
                               v.ffn_down}) {
            // The matrices have 50 331 648 values a layer. Over 28 layers that is about 2.82 GB as
            // f16 and about 1.50 GB as q8_0, which stores 32 values in 34 bytes; the norms add
            // under 1 MB.
            m.weight_bytes += ggml_nbytes(t);
        }
    }
}

// One graph over every layer: n_q tokens (a prefill from position 0, or
// steps at positions first .. first + n_q - 1 over a window of n_kv).
struct LayersGraph {
    ggml_context* ctx = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor *x = nullptr, *positions = nullptr, *rows = nullptr, *mask = nullptr, *out = nullptr;
    ~LayersGraph() {
        if (ctx != nullptr) ggml_free(ctx);
    }
};

// Returns false as soon as a block yields null; the context is then still freed by g's destructor.
// For a prefill the caller passes n_kv equal to n_q, as the window is the prompt itself.
bool build(LayersGraph& g, const Model& m, const lm::KvCache& cache, const lm::BlockParams& bp, bool prefill,
           int n_q, int n_kv) {
    ggml_init_params params{16384 * ggml_tensor_overhead() + ggml_graph_overhead_custom(16384, false), nullptr, true};
    g.ctx = ggml_init(params);
    g.graph = ggml_new_graph_custom(g.ctx, 16384, false);
    g.x = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, kEmbd, n_q);
    g.positions = ggml_new_tensor_1d(g.ctx, GGML_TYPE_I32, n_q);
    g.mask = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F16, n_kv, n_q);
    for (ggml_tensor* t : {g.x, g.positions, g.mask}) ggml_set_input(t);
    if (!prefill) {
        // Stays null in a prefill graph, which set_inputs relies on to skip it.
        g.rows = ggml_new_tensor_1d(g.ctx, GGML_TYPE_I64, n_q);
        ggml_set_input(g.rows);
    }
    ggml_tensor* h = g.x;
    for (int l = 0; l < kLayers; ++l) {
        if (prefill) {
            lm::BlockOpts opts;
            opts.flash = 1;
            // Set for the last layer alone, because each earlier layer must hand all n_q positions
            // to the next.
            opts.last_only = l == kLayers - 1;
            h = lm::block_prefill(g.ctx, g.graph, h, m.layers[l], bp, cache, l, n_q, g.mask, g.positions, opts);
        } else if (n_q == 1) {
            h = lm::block_step(g.ctx, g.graph, h, m.layers[l], bp, cache, l, n_kv, g.mask, g.positions, g.rows, true);
        } else {
            h = lm::block_step_n(g.ctx, g.graph, h, m.layers[l], bp, cache, l, n_q, n_kv, g.mask, g.positions, g.rows,
                                 true);
        }
        if (h == nullptr) return false;
    }
    g.out = h;
    // Marks the result so that the allocator does not reuse its memory for another node.
    ggml_set_output(g.out);
    ggml_build_forward_expand(g.graph, g.out);
    return true;
}

// Token i sits at position first + i and uses the cache row of the same number. It may see cell j
// when j <= first + i. A prefill with first = 0 gets a lower triangle; a step with first = 256 and
// n_kv = 257 sees all cells 0 to 256.
void set_inputs(LayersGraph& g, int n_q, int n_kv, int first) {
    const std::vector<float> x = test_support::random_values((size_t)kEmbd * n_q, 9, 1.0f);
    ggml_backend_tensor_set(g.x, x.data(), 0, x.size() * sizeof(float));
    std::vector<int32_t> pos(n_q);
    std::vector<int64_t> rows(n_q);
    for (int i = 0; i < n_q; ++i) pos[i] = first + i, rows[i] = first + i;
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    if (g.rows != nullptr) ggml_backend_tensor_set(g.rows, rows.data(), 0, rows.size() * sizeof(int64_t));
    std::vector<ggml_fp16_t> mask((size_t)n_kv * n_q);
    for (int i = 0; i < n_q; ++i)
        for (int j = 0; j < n_kv; ++j)
            mask[(size_t)i * n_kv + j] = ggml_fp32_to_fp16(j <= first + i ? 0.0f : -INFINITY);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
}

// Wall times of `reps` computes after two warm-ups. The inputs are set
// again before each (the allocator may reuse their memory once read).
std::vector<double> time_computes(ggml_backend_sched_t sched, LayersGraph& g, int reps, int n_q, int n_kv, int first) {
    std::vector<double> times;
    for (int r = 0; r < reps + 2; ++r) {
        // Done before the clock starts, so making the random input is not part of the time. first
        // does not move between runs: a step repeats the same position, and its window keeps the
        // same size.
        set_inputs(g, n_q, n_kv, first);
        const auto start = Clock::now();
        if (ggml_backend_sched_graph_compute(sched, g.graph) != GGML_STATUS_SUCCESS) {
            std::fprintf(stderr, "causal_lm_bench: compute failed\n");
            std::exit(1);
        }
        if (r >= 2) times.push_back(ms_since(start));
    }
    return times;
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 5, prefill_tokens = 256;
    std::vector<int> thread_counts = {1, 8};
    std::vector<std::string> types = {"q8_0", "f16"};
    // Options come in pairs. A last flag without a value is ignored, and an unknown flag is passed
    // over together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--reps") == 0) reps = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--threads") == 0) thread_counts = parse_list(argv[i + 1]);
        if (std::strcmp(argv[i], "--prefill") == 0) prefill_tokens = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--types") == 0) {
            types.clear();
            for (std::string s = argv[i + 1]; !s.empty();) {
                const size_t comma = s.find(',');
                types.push_back(s.substr(0, comma));
                s = comma == std::string::npos ? "" : s.substr(comma + 1);
            }
        }
    }
    ggml_backend_t backend = ggml_backend_cpu_init();
    const lm::BlockParams bp{kHeads, kHeadsKv, kHeadDim, 65536, 1e-6f, 1000000.0f};
    // Must hold the prompt and the one step after it: 264 positions by default, of which 257 are
    // used.
    const int n_ctx = prefill_tokens + 8;
    std::printf("| weights | threads | weight GB | read GB/s | bound ms | step ms (min / med) | step / bound | "
                "prefill %d tok/s (at min / med) |\n|---|---|---|---|---|---|---|---|\n",
                prefill_tokens);
    for (const std::string& type_name : types) {
        const ggml_type type = type_name == "f16" ? GGML_TYPE_F16 : GGML_TYPE_Q8_0;
        Model model;
        make_model(model, backend, type);
        lm::KvCache cache;
        // One cache serves the prefill and the step graph at each thread count of this weight
        // type.
        if (!lm::kv_init(cache, backend, n_ctx, kHeadsKv, kHeadDim, kLayers, GGML_TYPE_F16)) return 1;
        for (int threads : thread_counts) {
            ggml_backend_cpu_set_n_threads(backend, threads);
            const double bandwidth = bench::read_bandwidth_gbs(threads, size_t(2) << 30);
            // The time to read each weight once at the measured rate, with the cache reads left
            // out. For example, 2.82 GB at 50 GB/s gives 56.4 ms. The bandwidth is taken at the
            // same thread count as the computes, or the ratio would mean nothing.
            const double bound_ms = (double)model.weight_bytes / (bandwidth * 1e9) * 1000.0;

            std::vector<double> prefill_ms, step_ms;
            {
                // The inner scope ends the prefill graph before the step graph is built.
                LayersGraph g;
                // 16384 matches the node capacity given to the graph in build; change the two
                // together.
                ggml_backend_sched_t sched = ggml_backend_sched_new(&backend, nullptr, 1, 16384, false, true);
                if (!build(g, model, cache, bp, true, prefill_tokens, prefill_tokens) ||
                    !ggml_backend_sched_alloc_graph(sched, g.graph)) {
                    std::fprintf(stderr, "causal_lm_bench: prefill graph failed\n");
                    return 1;
                }
                prefill_ms = time_computes(sched, g, reps, prefill_tokens, prefill_tokens, 0);
                ggml_backend_sched_free(sched);
            }
            {
                // The prompt's rows plus the row of the step itself, 256 + 1 = 257 by default.
                const int n_kv = prefill_tokens + 1;
                LayersGraph g;
                ggml_backend_sched_t sched = ggml_backend_sched_new(&backend, nullptr, 1, 16384, false, true);
                if (!build(g, model, cache, bp, false, 1, n_kv) || !ggml_backend_sched_alloc_graph(sched, g.graph)) {
                    std::fprintf(stderr, "causal_lm_bench: step graph failed\n");
                    return 1;
                }
                // At least 10 timed steps, even with the default of 5 reps for the prefill.
                step_ms = time_computes(sched, g, std::max(reps, 10), 1, n_kv, prefill_tokens);
                ggml_backend_sched_free(sched);
            }
            const Stats step = stats(step_ms), prefill = stats(prefill_ms);
            // Throughput is tokens over seconds, so 256 tokens in 800 ms print as 320. The figure
            // at the minimum time is the higher of the two.
            std::printf("| %s | %d | %.2f | %.1f | %.1f | %.1f / %.1f | %.2f | %.0f / %.0f |\n", type_name.c_str(),
                        threads, model.weight_bytes / 1e9, bandwidth, bound_ms, step.min, step.median,
                        step.min / bound_ms, prefill_tokens / (prefill.min / 1000.0),
                        prefill_tokens / (prefill.median / 1000.0));
            std::fflush(stdout);
        }
    }
    // The backend goes last: the models allocated on it are local to the loop above and have
    // already released their buffers.
    ggml_backend_free(backend);
    return 0;
}
