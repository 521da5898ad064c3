// The matrix products of the default model on the CPU back end, one at a
// time: a weight of each type in the CPU back end's plain buffer and, where
// ggml has a repacked layout for the type on this CPU, in its repacked
// buffer; the two alternate run by run on the same activations. Each row
// prints min / median ms of both, GMAC/s at the min, the ratio and the
// largest difference between the two results relative to the largest value.
//
//   matmul_bench [--types f32,f16,q8_0] [--threads 1,8] [--rows 175,1004] [--reps 7]
//   matmul_bench --one-row 256 [--types f16,q8_0] [--threads 1,3] [--reps 7]
//
// Shapes (input x output): sensevoice's first qkv (560 x 1536), qkv (512 x 1536), fc1 (512 x 2048),
// fc2 (2048 x 512) and CTC head (512 x 25055); rows are frames (175 for 10 s
// of audio, 1004 for 60 s).
//
// --one-row MB times a decoder step's products instead: one activation row
// by as many copies of a decoder weight as fill MB (far beyond the caches,
// as a step's layers are), in one graph; GB/s of weight bytes read, beside
// the read bandwidth measured with as many threads in the same run.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/backend.h"
#include "core/weights.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "timing.h"

namespace {

using bench::now_s;
using bench::parse_list;
using bench::stats;
using bench::Stats;

struct Shape {
    const char* name;
    int64_t in, out;
};

// A graph of products on the CPU back end with its weights in one buffer:
// what the product structs below own and run.
struct ProductGraph {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t weight_buf = nullptr;
    ggml_gallocr_t galloc = nullptr;
    ggml_cgraph* graph = nullptr;

    ProductGraph() = default;
    ProductGraph(const ProductGraph&) = delete;
    ProductGraph& operator=(const ProductGraph&) = delete;
    double run(ggml_backend_t cpu) {
        const double t0 = now_s();
        ggml_backend_graph_compute(cpu, graph);
        return (now_s() - t0) * 1000.0;
    }
    ~ProductGraph() {
        if (galloc != nullptr) ggml_gallocr_free(galloc);
        if (weight_buf != nullptr) ggml_backend_buffer_free(weight_buf);
        if (ctx != nullptr) ggml_free(ctx);
    }
};

// One product y = W x on the CPU back end, with W in a buffer of `buft`.
struct Product : ProductGraph {
    ggml_tensor *w = nullptr, *x = nullptr, *y = nullptr;

    bool make(ggml_backend_t cpu, ggml_backend_buffer_type_t buft, ggml_type type, const Shape& s, int64_t rows,
              const std::vector<float>& weights, const std::vector<float>& activations) {
        ggml_init_params p{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
        ctx = ggml_init(p);
        w = ggml_new_tensor_2d(ctx, type, s.in, s.out);
        x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, s.in, rows);
        y = ggml_mul_mat(ctx, w, x);
        if (type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
        graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, y);
        weight_buf = ggml_backend_buft_alloc_buffer(buft, ggml_backend_buft_get_alloc_size(buft, w) + 64);
        if (weight_buf == nullptr) return false;
        ggml_tallocr talloc = ggml_tallocr_new(weight_buf);
        if (ggml_tallocr_alloc(&talloc, w) != GGML_STATUS_SUCCESS) return false;
        ggml_backend_buffer_set_usage(weight_buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        std::vector<uint8_t> bytes(ggml_nbytes(w));
        ggml_quantize_chunk(type, weights.data(), bytes.data(), 0, s.out, s.in, nullptr);
        ggml_backend_tensor_set(w, bytes.data(), 0, bytes.size());
        galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
        if (!ggml_gallocr_alloc_graph(galloc, graph)) return false;
        ggml_backend_tensor_set(x, activations.data(), 0, activations.size() * sizeof(float));
        return true;
    }
    std::vector<float> result() const {
        std::vector<float> out(ggml_nelements(y));
        ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
        return out;
    }
};

std::vector<float> random_values(size_t n, uint32_t seed, float scale) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = u(gen);
    return v;
}

// One attention of an encoder layer (4 heads of 128, T frames, F32) in the
// two forms the SAN-M blocks build: flash_attn_ext, and scores, softmax and
// product; min ms of each at `threads`.
std::pair<double, double> attention_ms(ggml_backend_t cpu, int64_t t, int threads, int reps) {
    constexpr int64_t kDim = 128, kHeads = 4;
    ggml_init_params p{ggml_tensor_overhead() * 16 + ggml_graph_overhead() * 2, nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kDim, t, kHeads);
    ggml_tensor* k = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kDim, t, kHeads);
    ggml_tensor* v = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kDim, t, kHeads);
    ggml_tensor* vt = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, t, kDim, kHeads);  // V transposed, as the blocks copy it
    ggml_cgraph* flash = ggml_new_graph(ctx);
    ggml_build_forward_expand(flash, ggml_flash_attn_ext(ctx, q, k, v, nullptr, 0.088f, 0.0f, 0.0f));
    ggml_cgraph* explicit_form = ggml_new_graph(ctx);
    ggml_tensor* probs = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), nullptr, 0.088f, 0.0f);
    ggml_build_forward_expand(explicit_form, ggml_mul_mat(ctx, vt, probs));
    ggml_backend_buffer_t inputs = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    for (ggml_tensor* x : {q, k, v, vt}) {
        const std::vector<float> values = random_values(size_t(ggml_nelements(x)), 13, 1.0f);
        ggml_backend_tensor_set(x, values.data(), 0, ggml_nbytes(x));
    }
    ggml_backend_cpu_set_n_threads(cpu, threads);
    double best[2] = {1e30, 1e30};
    ggml_cgraph* graphs[2] = {flash, explicit_form};
    ggml_gallocr_t galloc[2];
    for (int g = 0; g < 2; ++g) {
        galloc[g] = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
        ggml_gallocr_alloc_graph(galloc[g], graphs[g]);
    }
    for (int r = 0; r <= reps; ++r) {
        for (int g = 0; g < 2; ++g) {
            const double t0 = now_s();
            ggml_backend_graph_compute(cpu, graphs[g]);
            if (r > 0) best[g] = std::min(best[g], (now_s() - t0) * 1000.0);
        }
    }
    for (ggml_gallocr_t a : galloc) ggml_gallocr_free(a);
    ggml_backend_buffer_free(inputs);
    ggml_free(ctx);
    return {best[0], best[1]};
}

// Copies of one weight (same values) each multiplied by the same single
// activation row, in one graph: the weight reads of a decoder step.
struct OneRowSet : ProductGraph {
    std::vector<ggml_tensor*> w, y;
    ggml_tensor* x = nullptr;
    size_t bytes = 0;  // weight bytes the graph reads

    bool make(ggml_backend_t cpu, ggml_backend_buffer_type_t buft, ggml_type type, const Shape& s, int copies,
              const std::vector<uint8_t>& data, const std::vector<float>& activations) {
        ggml_init_params p{ggml_tensor_overhead() * size_t(2 * copies + 4) + ggml_graph_overhead_custom(size_t(2 * copies + 4), false),
                           nullptr, true};
        ctx = ggml_init(p);
        x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, s.in, 1);
        graph = ggml_new_graph_custom(ctx, size_t(2 * copies + 4), false);
        size_t total = 0;
        for (int c = 0; c < copies; ++c) {
            w.push_back(ggml_new_tensor_2d(ctx, type, s.in, s.out));
            y.push_back(ggml_mul_mat(ctx, w.back(), x));
            if (type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y.back(), GGML_PREC_F32);
            ggml_build_forward_expand(graph, y.back());
            total += GGML_PAD(ggml_backend_buft_get_alloc_size(buft, w.back()), ggml_backend_buft_get_alignment(buft));
        }
        weight_buf = ggml_backend_buft_alloc_buffer(buft, total + 64);
        if (weight_buf == nullptr) return false;
        ggml_tallocr talloc = ggml_tallocr_new(weight_buf);
        for (ggml_tensor* t : w) {
            if (ggml_tallocr_alloc(&talloc, t) != GGML_STATUS_SUCCESS) return false;
        }
        ggml_backend_buffer_set_usage(weight_buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        for (ggml_tensor* t : w) ggml_backend_tensor_set(t, data.data(), 0, data.size());
        bytes = data.size() * size_t(copies);
        galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
        if (!ggml_gallocr_alloc_graph(galloc, graph)) return false;
        ggml_backend_tensor_set(x, activations.data(), 0, activations.size() * sizeof(float));
        return true;
    }
    std::vector<float> first_result() const {
        std::vector<float> out(ggml_nelements(y[0]));
        ggml_backend_tensor_get(y[0], out.data(), 0, out.size() * sizeof(float));
        return out;
    }
};

// Whether the repacking buffer type (null: none) runs the product of `w`.
bool runs_repacked(ggml_backend_buffer_type_t repack, ggml_backend_t cpu, const ggml_tensor* w) {
    if (repack == nullptr) return false;
    ggml_tensor probe = *w;
    probe.buffer = nullptr;
    probe.data = nullptr;
    return transcribe::load_common::buffer_type_runs_product(repack, cpu, &probe);
}

// One untimed run of each, then `reps` timed runs alternated (b may be null).
void time_alternated(ggml_backend_t cpu, ProductGraph& a, ProductGraph* b, int reps, std::vector<double>& ta,
                     std::vector<double>& tb) {
    a.run(cpu);
    if (b != nullptr) b->run(cpu);
    for (int r = 0; r < reps; ++r) {
        ta.push_back(a.run(cpu));
        if (b != nullptr) tb.push_back(b->run(cpu));
    }
}

// The one-row table: each decoder shape plain and repacked, alternating.
int one_row_table(ggml_backend_t cpu, const std::vector<std::string>& types, const std::vector<int>& thread_counts,
                  int reps, double set_mb) {
    // whisper turbo's attention, FFN and head; the audio-LLM decoders' packed gate/up and down
    const Shape shapes[] = {{"attn", 1280, 1280},    {"fc1", 1280, 5120},    {"fc2", 5120, 1280},
                            {"head", 1280, 51866},   {"gate_up", 1024, 6144}, {"down", 3072, 1024}};
    ggml_backend_buffer_type_t plain = ggml_backend_get_default_buffer_type(cpu);
    ggml_backend_buffer_type_t repack = transcribe::load_common::cpu_repack_buffer_type(cpu);
    std::printf("| type | shape | threads | copies | MB | probe GB/s | plain ms (min / med) | repacked ms (min / med) | "
                "plain GB/s | repacked GB/s | plain / probe | repacked / probe | repacked / plain | max diff |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const std::string& type_name : types) {
        const ggml_type type = type_name == "f16" ? GGML_TYPE_F16 : type_name == "q8_0" ? GGML_TYPE_Q8_0 : GGML_TYPE_F32;
        for (const Shape& s : shapes) {
            // the weight's bytes, quantised a slab of rows at a time
            std::vector<uint8_t> data(ggml_row_size(type, s.in) * size_t(s.out));
            for (int64_t r0 = 0; r0 < s.out; r0 += 1024) {
                const int64_t n = std::min<int64_t>(1024, s.out - r0);
                const std::vector<float> slab = random_values(size_t(s.in * n), uint32_t(11 + r0), 0.05f);
                ggml_quantize_chunk(type, slab.data(), data.data() + ggml_row_size(type, s.in) * size_t(r0), 0, n, s.in,
                                    nullptr);
            }
            const int copies = std::max(1, int(std::ceil(set_mb * 1e6 / double(data.size()))));
            const std::vector<float> acts = random_values(size_t(s.in), 12, 1.0f);
            OneRowSet a, b;
            if (!a.make(cpu, plain, type, s, copies, data, acts)) return 1;
            const bool repacked = runs_repacked(repack, cpu, a.w[0]) && b.make(cpu, repack, type, s, copies, data, acts);
            for (int threads : thread_counts) {
                ggml_backend_cpu_set_n_threads(cpu, threads);
                const double probe_gbs = bench::read_bandwidth_gbs(threads, size_t(1) << 30);
                std::vector<double> ta, tb;
                time_alternated(cpu, a, repacked ? &b : nullptr, reps, ta, tb);
                const Stats sa = stats(ta);
                const double gbs_a = double(a.bytes) / (sa.min * 1e6);
                if (!repacked) {
                    std::printf("| %s | %s %lld x %lld | %d | %d | %.0f | %.1f | %.2f / %.2f | - | %.1f | - | %.2f | - | - | - |\n",
                                type_name.c_str(), s.name, (long long) s.in, (long long) s.out, threads, copies,
                                double(a.bytes) / 1e6, probe_gbs, sa.min, sa.median, gbs_a, gbs_a / probe_gbs);
                    continue;
                }
                const Stats sb = stats(tb);
                const double gbs_b = double(b.bytes) / (sb.min * 1e6);
                const std::vector<float> ya = a.first_result(), yb = b.first_result();
                double top = 0, diff = 0;
                for (size_t i = 0; i < ya.size(); ++i) {
                    top = std::max(top, double(std::fabs(ya[i])));
                    diff = std::max(diff, double(std::fabs(ya[i] - yb[i])));
                }
                std::printf("| %s | %s %lld x %lld | %d | %d | %.0f | %.1f | %.2f / %.2f | %.2f / %.2f | %.1f | %.1f | %.2f | "
                            "%.2f | %.2f | %.1e |\n",
                            type_name.c_str(), s.name, (long long) s.in, (long long) s.out, threads, copies,
                            double(a.bytes) / 1e6, probe_gbs, sa.min, sa.median, sb.min, sb.median, gbs_a, gbs_b,
                            gbs_a / probe_gbs, gbs_b / probe_gbs, sb.min / sa.min, diff / std::max(top, 1e-30));
                std::fflush(stdout);
            }
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 7;
    std::vector<int> thread_counts = {1, 8};
    std::vector<int> row_counts = {175, 1004};
    std::vector<std::string> types = {"f32", "f16", "q8_0"};
    double one_row_mb = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--one-row") == 0) one_row_mb = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--reps") == 0) reps = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--threads") == 0) thread_counts = parse_list(argv[i + 1]);
        if (std::strcmp(argv[i], "--rows") == 0) row_counts = parse_list(argv[i + 1]);
        if (std::strcmp(argv[i], "--types") == 0) {
            types.clear();
            std::stringstream ss(argv[i + 1]);
            for (std::string t; std::getline(ss, t, ',');) types.push_back(t);
        }
    }
    const Shape shapes[] = {{"qkv0", 560, 1536}, {"qkv", 512, 1536}, {"fc1", 512, 2048}, {"fc2", 2048, 512}, {"ctc", 512, 25055}};
    ggml_backend_t cpu = ggml_backend_cpu_init();
    if (one_row_mb > 0) {
        const int status = one_row_table(cpu, types, thread_counts, reps, one_row_mb);
        ggml_backend_free(cpu);
        return status;
    }
    ggml_backend_buffer_type_t plain = ggml_backend_get_default_buffer_type(cpu);
    ggml_backend_buffer_type_t repack = transcribe::load_common::cpu_repack_buffer_type(cpu);

    std::printf("| type | shape | rows | threads | plain ms (min / med) | repacked ms (min / med) | "
                "plain GMAC/s | repacked GMAC/s | repacked / plain | max diff |\n|---|---|---|---|---|---|---|---|---|---|\n");
    for (const std::string& type_name : types) {
        const ggml_type type = type_name == "f16" ? GGML_TYPE_F16 : type_name == "q8_0" ? GGML_TYPE_Q8_0 : GGML_TYPE_F32;
        for (const Shape& s : shapes) {
            // A row of a block type holds whole blocks (Q8_0: qkv0's 560 inputs stay F16 in the files).
            if (s.in % ggml_blck_size(type) != 0) continue;
            const std::vector<float> weights = random_values(size_t(s.in * s.out), 11, 0.05f);
            for (int rows : row_counts) {
                const std::vector<float> acts = random_values(size_t(s.in * rows), 12, 1.0f);
                Product a, b;
                if (!a.make(cpu, plain, type, s, rows, weights, acts)) return 1;
                const bool repacked = runs_repacked(repack, cpu, a.w) && b.make(cpu, repack, type, s, rows, weights, acts);
                for (int threads : thread_counts) {
                    ggml_backend_cpu_set_n_threads(cpu, threads);
                    std::vector<double> ta, tb;
                    time_alternated(cpu, a, repacked ? &b : nullptr, reps, ta, tb);
                    const double macs = double(s.in) * double(s.out) * double(rows);
                    const Stats sa = stats(ta);
                    if (!repacked) {
                        std::printf("| %s | %s | %d | %d | %.2f / %.2f | - | %.1f | - | - | - |\n", type_name.c_str(),
                                    s.name, rows, threads, sa.min, sa.median, macs / sa.min / 1e6);
                        continue;
                    }
                    const Stats sb = stats(tb);
                    const std::vector<float> ya = a.result(), yb = b.result();
                    double top = 0, diff = 0;
                    for (size_t i = 0; i < ya.size(); ++i) {
                        top = std::max(top, double(std::fabs(ya[i])));
                        diff = std::max(diff, double(std::fabs(ya[i] - yb[i])));
                    }
                    std::printf("| %s | %s | %d | %d | %.2f / %.2f | %.2f / %.2f | %.1f | %.1f | %.2f | %.1e |\n",
                                type_name.c_str(), s.name, rows, threads, sa.min, sa.median, sb.min, sb.median,
                                macs / sa.min / 1e6, macs / sb.min / 1e6, sb.min / sa.min, diff / std::max(top, 1e-30));
                    std::fflush(stdout);
                }
            }
        }
    }
    std::printf("\n| attention (4 heads of 128) | frames | threads | flash ms (min) | scores, softmax, product ms (min) |\n"
                "|---|---|---|---|---|\n");
    for (int rows : row_counts) {
        for (int threads : thread_counts) {
            const auto [flash, explicit_form] = attention_ms(cpu, rows, threads, reps);
            std::printf("| f32 | %d | %d | %.3f | %.3f |\n", rows, threads, flash, explicit_form);
        }
    }
    ggml_backend_free(cpu);
    return 0;
}
