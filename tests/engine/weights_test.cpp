#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/backend.h"
#include "core/model.h"
#include "core/weights.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"
#include "support/cpu_tensor.h"
#include "support/engine_threads.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "support/repack_placement.h"

namespace {

using test_support::GgufWriter;
using test_support::LogCapture;
using namespace transcribe;

constexpr auto E = TRANSCRIBE_LOG_ERROR;

// A GGUF file opened the way families open it: header and tensor
// descriptions only, no data.
struct OpenedGguf {
    explicit OpenedGguf(const std::string& path) {
        gguf_init_params params{};
        params.no_alloc = true;
        params.ctx = &ctx;
        gguf = gguf_init_from_file(path.c_str(), params);
    }
    ~OpenedGguf() {
        if (ctx != nullptr) ggml_free(ctx);
        if (gguf != nullptr) gguf_free(gguf);
    }
    OpenedGguf(const OpenedGguf&) = delete;
    OpenedGguf& operator=(const OpenedGguf&) = delete;

    gguf_context* gguf = nullptr;
    ggml_context* ctx = nullptr;
};

std::string write_fixture(const std::string& name) {
    GgufWriter w;
    w.set_string("general.architecture", "fake");
    w.add_tensor("a", GGML_TYPE_F32, {4}, {1, 2, 3, 4});
    w.add_tensor_fill("b", GGML_TYPE_F16, {4, 2}, [](int64_t i) { return 0.5f * static_cast<float>(i) - 1.0f; });
    w.add_tensor_random("c", GGML_TYPE_F32, {4, 2, 3}, 7);
    w.add_tensor_random("q", GGML_TYPE_Q8_0, {32, 2}, 8);
    const std::string path = test_support::temp_path(name);
    EXPECT_TRUE(w.write(path));
    return path;
}

// ---- find_tensor ----

TEST(FindTensorTest, StatusTable) {
    const std::string path = write_fixture("find.gguf");
    OpenedGguf file(path);
    ASSERT_NE(file.ctx, nullptr);
    std::vector<ggml_type> many_types(60, GGML_TYPE_F32);
    std::string many_names = "f32";
    for (int i = 1; i < 60; ++i) many_names += ",f32";
    many_names.resize(191);  // the list is cut to 191 characters
    struct Case {
        const char* name;
        std::vector<ggml_type> allowed;
        std::vector<int64_t> ne;
        std::string message;  // empty: found
    };
    const Case cases[] = {
        {"a", {GGML_TYPE_F32}, {4}, ""},
        {"b", {GGML_TYPE_F32, GGML_TYPE_F16}, {4, 2}, ""},
        {"c", {GGML_TYPE_F32}, {4, 2, 3}, ""},
        {"c", {GGML_TYPE_F32}, {4, 2, 3, 1}, ""},
        {"q", {GGML_TYPE_Q8_0}, {32, 2}, ""},
        {"missing", {GGML_TYPE_F32}, {4}, "fam: missing tensor \"missing\""},
        {"b", {GGML_TYPE_F32, GGML_TYPE_Q8_0}, {4, 2},
         "fam: tensor \"b\" type mismatch: expected one of {f32,q8_0}, got f16"},
        {"a", {}, {4}, "fam: tensor \"a\" type mismatch: expected one of {}, got f32"},
        {"b", many_types, {4, 2}, "fam: tensor \"b\" type mismatch: expected one of {" + many_names + "}, got f16"},
        {"a", {GGML_TYPE_F32}, {}, "fam: bad expected_ne size 0 for \"a\""},
        {"a", {GGML_TYPE_F32}, {4, 1, 1, 1, 1}, "fam: bad expected_ne size 5 for \"a\""},
        {"b", {GGML_TYPE_F16}, {4, 3}, "fam: tensor \"b\" shape mismatch: expected ne[1]=3, got 2"},
        {"c", {GGML_TYPE_F32}, {5, 2, 3}, "fam: tensor \"c\" shape mismatch: expected ne[0]=5, got 4"},
        {"b", {GGML_TYPE_F16}, {4}, "fam: tensor \"b\" has unexpected non-1 ne[1]=2 (rank too high)"},
        {"c", {GGML_TYPE_F32}, {4, 2}, "fam: tensor \"c\" has unexpected non-1 ne[2]=3 (rank too high)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.empty() ? c.name : c.message);
        LogCapture log;
        ggml_tensor* t = weights::find_tensor(file.ctx, c.name, c.allowed, c.ne, "fam");
        if (c.message.empty()) {
            EXPECT_EQ(t, ggml_get_tensor(file.ctx, c.name));
            EXPECT_TRUE(log.empty());
        } else {
            EXPECT_EQ(t, nullptr);
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_TRUE(log.has(E, c.message));
        }
    }
}

// ---- stream_tensor_data ----

std::vector<uint8_t> tensor_bytes(const ggml_tensor* t) {
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
    return bytes;
}

template <typename T>
std::vector<uint8_t> as_bytes(const std::vector<T>& values) {
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

TEST(StreamTensorDataTest, FillsEveryTensor) {
    const std::string path = write_fixture("stream.gguf");
    OpenedGguf file(path);
    test_support::CpuAllocation weights(file.ctx);
    ASSERT_NE(weights.buffer, nullptr);
    LogCapture log;
    ASSERT_EQ(load_common::stream_tensor_data(path.c_str(), file.gguf, file.ctx, "fam"), 0);
    EXPECT_TRUE(log.empty());

    EXPECT_EQ(tensor_bytes(ggml_get_tensor(file.ctx, "a")), as_bytes(std::vector<float>{1, 2, 3, 4}));
    std::vector<float> b_values;
    for (int i = 0; i < 8; ++i) b_values.push_back(0.5f * static_cast<float>(i) - 1.0f);
    std::vector<ggml_fp16_t> b_half(8);
    ggml_fp32_to_fp16_row(b_values.data(), b_half.data(), 8);
    EXPECT_EQ(tensor_bytes(ggml_get_tensor(file.ctx, "b")), as_bytes(b_half));
    EXPECT_EQ(tensor_bytes(ggml_get_tensor(file.ctx, "c")), as_bytes(test_support::random_values(24, 7)));
    std::vector<float> q_values = test_support::random_values(64, 8);
    std::vector<uint8_t> q_bytes(ggml_row_size(GGML_TYPE_Q8_0, 32) * 2);
    ggml_quantize_chunk(GGML_TYPE_Q8_0, q_values.data(), q_bytes.data(), 0, 2, 32, nullptr);
    EXPECT_EQ(tensor_bytes(ggml_get_tensor(file.ctx, "q")), q_bytes);
}

TEST(StreamTensorDataTest, Failures) {
    const std::string path = write_fixture("stream.gguf");
    OpenedGguf file(path);
    test_support::CpuAllocation weights(file.ctx);
    {
        LogCapture log;
        const std::string missing = test_support::temp_path("absent.gguf");
        EXPECT_EQ(load_common::stream_tensor_data(missing.c_str(), file.gguf, file.ctx, "fam"), 4);
        EXPECT_TRUE(log.has(E, "fam: failed to reopen " + missing + " for tensor data"));
    }
    {
        // A weight tensor the file does not hold.
        ggml_init_params params{ggml_tensor_overhead() * 2, nullptr, true};
        ggml_context* extra = ggml_init(params);
        ggml_set_name(ggml_new_tensor_1d(extra, GGML_TYPE_F32, 4), "a");
        ggml_set_name(ggml_new_tensor_1d(extra, GGML_TYPE_F32, 4), "stranger");
        test_support::CpuAllocation allocated(extra);
        LogCapture log;
        EXPECT_EQ(load_common::stream_tensor_data(path.c_str(), file.gguf, extra, "fam"), 4);
        EXPECT_TRUE(log.has(E, "fam: tensor \"stranger\" not in gguf data"));
        ggml_free(extra);
    }
    {
        // The file lost the end of its last tensor after the header was read.
        ASSERT_STREQ(gguf_get_tensor_name(file.gguf, 3), "q");
        std::vector<uint8_t> bytes = test_support::read_bytes(path);
        const std::string cut = test_support::temp_path("cut.gguf");
        bytes.resize(gguf_get_data_offset(file.gguf) + gguf_get_tensor_offset(file.gguf, 3) + 10);
        test_support::write_bytes(cut, bytes);
        LogCapture log;
        EXPECT_EQ(load_common::stream_tensor_data(cut.c_str(), file.gguf, file.ctx, "fam"), 4);
        const ggml_tensor* last = ggml_get_tensor(file.ctx, "q");
        EXPECT_TRUE(log.has(E, "fam: short read for tensor \"q\" (" + std::to_string(ggml_nbytes(last)) + " bytes)"));
    }
}

// ---- F16 pointwise-convolution promotion ----

TEST(PromoteConvPwTest, CpuPlanGetsF32Copies) {
    const std::string path = write_fixture("promote.gguf");
    OpenedGguf file(path);
    BackendPlan plan;
    ASSERT_EQ(load_common::init_backends(TRANSCRIBE_BACKEND_CPU, 0, "fam", plan), 0);
    ggml_backend_buffer_t weights = ggml_backend_alloc_ctx_tensors(file.ctx, plan.primary);
    ASSERT_EQ(load_common::stream_tensor_data(path.c_str(), file.gguf, file.ctx, "fam"), 0);

    ggml_tensor* b = ggml_get_tensor(file.ctx, "b");
    ggml_tensor* c = ggml_get_tensor(file.ctx, "c");
    ggml_tensor* pw_field = b;
    ggml_tensor* f32_field = c;  // already F32: left alone
    ggml_context* out_ctx = nullptr;
    ggml_backend_buffer_t out_buffer = nullptr;
    LogCapture log;
    ASSERT_EQ(load_common::promote_conv_pw_f16_to_f32_on_cpu(plan, {{&pw_field, b}, {&f32_field, c}}, "fam",
                                                             &out_ctx, &out_buffer),
              0);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_INFO, "fam: promoted 1 conv pointwise weights from F16 → F32 for CPU backend"));
    ASSERT_NE(out_ctx, nullptr);
    ASSERT_NE(out_buffer, nullptr);
    EXPECT_EQ(ggml_backend_buffer_get_usage(out_buffer), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_EQ(f32_field, c);
    ASSERT_NE(pw_field, b);
    EXPECT_EQ(pw_field->type, GGML_TYPE_F32);
    EXPECT_STREQ(ggml_get_name(pw_field), "b");
    EXPECT_TRUE(ggml_are_same_shape(pw_field, b));
    std::vector<float> values(8);
    ggml_backend_tensor_get(pw_field, values.data(), 0, values.size() * sizeof(float));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(values[i], 0.5f * static_cast<float>(i) - 1.0f) << i;

    ggml_backend_buffer_free(out_buffer);
    ggml_free(out_ctx);
    ggml_backend_buffer_free(weights);
    free_backends(plan);
}

TEST(PromoteConvPwTest, NothingToDo) {
    ggml_backend_t cpu = test_support::cpu_backend();
    ggml_init_params params{ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* f16 = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4, 2);
    ggml_tensor* field = f16;
    struct Case {
        BackendKind kind;
        std::vector<load_common::ConvPwF32Slot> slots;
    };
    const Case cases[] = {
        {BackendKind::metal, {{&field, f16}}},
        {BackendKind::accel, {{&field, f16}}},
        {BackendKind::cpu, {}},
    };
    for (const Case& c : cases) {
        BackendPlan plan;
        plan.primary = cpu;
        plan.primary_kind = c.kind;
        plan.backends = {cpu};
        ggml_context* out_ctx = nullptr;
        ggml_backend_buffer_t out_buffer = nullptr;
        LogCapture log;
        EXPECT_EQ(load_common::promote_conv_pw_f16_to_f32_on_cpu(plan, c.slots, "fam", &out_ctx, &out_buffer), 0);
        EXPECT_EQ(field, f16);
        EXPECT_EQ(out_ctx, nullptr);
        EXPECT_EQ(out_buffer, nullptr);
        EXPECT_TRUE(log.empty());
    }
    ggml_free(ctx);
    ggml_backend_free(cpu);
}

// ---- read_f32_tensor_checked ----

TEST(ReadF32TensorTest, StatusTable) {
    const std::string path = write_fixture("read.gguf");
    OpenedGguf file(path);
    const std::vector<float> c_values = test_support::random_values(24, 7);
    struct Case {
        const char* name;
        size_t expected_count;
        load_common::F32ReadResult result;
        std::string message;  // empty: none
    };
    const Case cases[] = {
        {"a", 4, load_common::F32_READ_OK, ""},
        {"a", 0, load_common::F32_READ_OK, ""},
        {"c", 0, load_common::F32_READ_OK, ""},
        {"absent", 4, load_common::F32_READ_ABSENT, ""},
        {"b", 8, load_common::F32_READ_WRONG_TYPE, "fam: tensor \"b\" has type 1, expected F32 (0)"},
        {"q", 0, load_common::F32_READ_WRONG_TYPE, "fam: tensor \"q\" has type 8, expected F32 (0)"},
        {"c", 6, load_common::F32_READ_WRONG_SIZE, "fam: tensor \"c\" has 24 elements, expected 6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.expected_count));
        LogCapture log;
        std::vector<float> out = {9.0f};
        EXPECT_EQ(load_common::read_f32_tensor_checked(file.gguf, path.c_str(), c.name, c.expected_count, "fam", out),
                  c.result);
        if (c.message.empty()) {
            EXPECT_TRUE(log.empty());
        } else {
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_TRUE(log.has(E, c.message));
        }
        if (c.result != load_common::F32_READ_OK) {
            EXPECT_TRUE(out.empty());
        } else if (std::string(c.name) == "a") {
            EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4}));
        } else {
            EXPECT_EQ(out, c_values);
        }
    }
}

TEST(ReadF32TensorTest, ReadErrors) {
    const std::string path = write_fixture("read.gguf");
    OpenedGguf file(path);
    std::vector<float> out = {9.0f};
    {
        LogCapture log;
        const std::string missing = test_support::temp_path("gone.gguf");
        EXPECT_EQ(load_common::read_f32_tensor_checked(file.gguf, missing.c_str(), "a", 4, "fam", out),
                  load_common::F32_READ_IO_ERROR);
        EXPECT_TRUE(log.has(E, "fam: failed to open " + missing + " for tensor \"a\""));
        EXPECT_TRUE(out.empty());
    }
    {
        // Tensor "c" is the third in the data section; keep only 40 of its 96 bytes.
        const size_t c_start = gguf_get_data_offset(file.gguf) + gguf_get_tensor_offset(file.gguf, 2);
        ASSERT_STREQ(gguf_get_tensor_name(file.gguf, 2), "c");
        std::vector<uint8_t> bytes = test_support::read_bytes(path);
        bytes.resize(c_start + 40);
        const std::string cut = test_support::temp_path("cut.gguf");
        test_support::write_bytes(cut, bytes);
        LogCapture log;
        out = {9.0f};
        EXPECT_EQ(load_common::read_f32_tensor_checked(file.gguf, cut.c_str(), "c", 24, "fam", out),
                  load_common::F32_READ_IO_ERROR);
        EXPECT_TRUE(log.has(E, "fam: short read for tensor \"c\" (got 40 of 96 bytes)"));
        EXPECT_TRUE(out.empty());
    }
}

}  // namespace

// ---- repacked matrix weights ----

namespace repacked {

// The seeded weight values of the product tests.
std::vector<float> weight_values(int64_t k, int64_t n) { return test_support::random_values(size_t(k * n), 21); }
// The activations: seeded, the first block of the first row zero; the first
// block of the second row lands on halves once quantised to Q8_0 (its largest
// value is 127 steps of 2^-10: each value is a tie between two steps).
std::vector<float> activation_values(int64_t k, int64_t rows, int64_t planes) {
    std::vector<float> x = test_support::random_values(size_t(k * rows * planes), 22);
    std::fill(x.begin(), x.begin() + std::min<int64_t>(32, k), 0.0f);
    if (k >= 32 && rows * planes >= 2) {
        x[size_t(k)] = 127.0f / 1024.0f;
        for (int i = 1; i < 32; ++i) x[size_t(k + i)] = (float(i) - 15.5f) / 1024.0f;
    }
    return x;
}

// A new buffer of `buft` holding `w` (a weight [k, n]) with the seeded
// values in w's type; the caller frees it.
ggml_backend_buffer_t place_weight(ggml_tensor* w, ggml_backend_buffer_type_t buft) {
    ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(buft, ggml_backend_buft_get_alloc_size(buft, w) + 64);
    ggml_tallocr talloc = ggml_tallocr_new(buf);
    EXPECT_EQ(ggml_tallocr_alloc(&talloc, w), GGML_STATUS_SUCCESS);
    const std::vector<float> values = weight_values(w->ne[0], w->ne[1]);
    std::vector<uint8_t> stored(ggml_nbytes(w));
    ggml_quantize_chunk(w->type, values.data(), stored.data(), 0, w->ne[1], w->ne[0], nullptr);
    ggml_backend_tensor_set(w, stored.data(), 0, stored.size());
    return buf;
}

// The F32 output of the op `make` builds on a weight [k, n] of `type`
// (seeded values) in a buffer of `buft`, its other inputs set by `fill` once
// allocated, computed on `cpu` at `threads` threads.
std::vector<float> compute_on_weight(ggml_backend_t cpu, ggml_backend_buffer_type_t buft, ggml_type type, int64_t k,
                                     int64_t n, int threads,
                                     const std::function<ggml_tensor*(ggml_context*, ggml_tensor*)>& make,
                                     const std::function<void()>& fill) {
    ggml_init_params params{ggml_tensor_overhead() * 4 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, type, k, n);
    ggml_tensor* y = make(ctx, w);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, y);
    ggml_backend_buffer_t wbuf = place_weight(w, buft);
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    EXPECT_TRUE(ggml_gallocr_alloc_graph(galloc, graph));
    fill();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    EXPECT_EQ(ggml_backend_graph_compute(cpu, graph), GGML_STATUS_SUCCESS);
    std::vector<float> out(size_t(ggml_nelements(y)));
    ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
    ggml_gallocr_free(galloc);
    ggml_backend_buffer_free(wbuf);
    ggml_free(ctx);
    return out;
}

// y = W x for a weight [k, n] of `type` and activations [k, rows, planes],
// with W in a buffer of `buft` on `cpu` at `threads` threads.
std::vector<float> product(ggml_backend_t cpu, ggml_backend_buffer_type_t buft, ggml_type type, int64_t k, int64_t n,
                           int64_t rows, int64_t planes, int threads) {
    ggml_tensor* x = nullptr;
    return compute_on_weight(
        cpu, buft, type, k, n, threads,
        [&](ggml_context* ctx, ggml_tensor* w) {
            x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, k, rows, planes);
            return ggml_mul_mat(ctx, w, x);
        },
        [&] {
            const std::vector<float> xv = activation_values(k, rows, planes);
            ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
        });
}

}  // namespace repacked

// Products of weights in the CPU back end's repacked buffer type; skipped
// where this build's CPU back end has none.
class RepackedProductTest : public ::testing::Test {
protected:
    struct Case {
        int64_t k, n, rows, planes;
    };
    void SetUp() override {
        cpu = ggml_backend_cpu_init();
        ASSERT_NE(cpu, nullptr);
        repack = load_common::cpu_repack_buffer_type(cpu);
        if (repack == nullptr) GTEST_SKIP() << "no repacked buffer type on this CPU";
    }
    void TearDown() override {
        if (cpu != nullptr) ggml_backend_free(cpu);
    }
    ggml_backend_t cpu = nullptr;
    ggml_backend_buffer_type_t repack = nullptr;
};

// Where ggml repacks Q8_0 for this CPU, the repacked product is the plain
// Q8_0 product up to the order of its sums, at every thread count the same.
TEST_F(RepackedProductTest, Q8ProductMatchesThePlainOne) {
    // Whole groups of 16 rows, an odd group count, rows beyond the last
    // group, fewer rows than a group, a last tile of one or two groups after
    // whole tiles, activation rows of every tile remainder, two planes; few
    // groups by many activation rows (the rows then split between the
    // threads, the last share shorter than the others); rows of 16 blocks
    // and of 16 blocks and 4 (activations quantised 16 blocks at a time);
    // one activation row (a decoder step) by many groups, with and without
    // rows beyond the last group.
    const Case cases[] = {{64, 32, 12, 1},   {512, 48, 7, 1}, {96, 53, 13, 1}, {32, 17, 1, 1},
                          {256, 16, 5, 2},   {64, 64, 6, 3},  {128, 40, 2, 1}, {64, 53, 70, 1},
                          {96, 32, 29, 2},   {64, 80, 9, 1},  {640, 32, 5, 1}, {256, 83, 1, 1},
                          {128, 128, 1, 1}};
    for (const Case& c : cases) {
        ggml_tensor probe = test_support::weight_description(GGML_TYPE_Q8_0, c.k, c.n);
        if (!load_common::buffer_type_runs_product(repack, cpu, &probe)) continue;  // fewer rows than it takes
        const std::string what = std::to_string(c.k) + "x" + std::to_string(c.n) + " by " + std::to_string(c.rows) +
                                 "x" + std::to_string(c.planes);
        const ggml_type q8 = GGML_TYPE_Q8_0;
        const std::vector<float> plain =
            repacked::product(cpu, ggml_backend_get_default_buffer_type(cpu), q8, c.k, c.n, c.rows, c.planes, 1);
        const std::vector<float> one = repacked::product(cpu, repack, q8, c.k, c.n, c.rows, c.planes, 1);
        const std::vector<float> three = repacked::product(cpu, repack, q8, c.k, c.n, c.rows, c.planes, 3);
        ASSERT_EQ(one.size(), plain.size());
        float top = 0;
        for (float v : plain) top = std::max(top, std::fabs(v));
        for (size_t i = 0; i < plain.size(); ++i) {
            ASSERT_NEAR(one[i], plain[i], 1e-5f * top) << what << " at " << i;
        }
        EXPECT_EQ(std::memcmp(one.data(), three.data(), one.size() * sizeof(float)), 0) << what;
    }
}

// Where ggml repacks F32 and F16 weights for this CPU, the product is the
// exact one (the weights' values by the F32 activations, summed in double
// here) within F32 rounding, at every thread count the same.
TEST_F(RepackedProductTest, FloatProductsMatchTheExactOnes) {
    // Whole panels, panel counts below and above a tile, rows beyond the
    // last panel, inputs beyond one pass (256) and not a multiple of it,
    // activation rows of every tile remainder, two planes; one activation
    // row (a decoder step) by many panels, an odd input count.
    const Case cases[] = {{64, 64, 6, 1}, {560, 48, 7, 1}, {96, 83, 13, 1}, {8, 17, 1, 1},
                          {300, 16, 5, 2}, {40, 128, 11, 3}, {301, 83, 1, 1}, {64, 128, 1, 1}};
    for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        for (const Case& c : cases) {
            ggml_tensor probe = test_support::weight_description(type, c.k, c.n);
            if (!load_common::buffer_type_runs_product(repack, cpu, &probe)) continue;
            const std::string what = std::string(ggml_type_name(type)) + " " + std::to_string(c.k) + "x" +
                                     std::to_string(c.n) + " by " + std::to_string(c.rows) + "x" +
                                     std::to_string(c.planes);
            const std::vector<float> one = repacked::product(cpu, repack, type, c.k, c.n, c.rows, c.planes, 1);
            const std::vector<float> four = repacked::product(cpu, repack, type, c.k, c.n, c.rows, c.planes, 4);
            std::vector<float> w = repacked::weight_values(c.k, c.n);
            if (type == GGML_TYPE_F16) {
                for (float& v : w) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
            }
            const std::vector<float> x = repacked::activation_values(c.k, c.rows, c.planes);
            ASSERT_EQ(one.size(), size_t(c.n * c.rows * c.planes));
            for (int64_t m = 0; m < c.rows * c.planes; ++m) {
                for (int64_t o = 0; o < c.n; ++o) {
                    double exact = 0, scale = 0;
                    for (int64_t i = 0; i < c.k; ++i) {
                        exact += double(w[size_t(o * c.k + i)]) * double(x[size_t(m * c.k + i)]);
                        scale += std::fabs(double(w[size_t(o * c.k + i)]) * double(x[size_t(m * c.k + i)]));
                    }
                    ASSERT_NEAR(one[size_t(m * c.n + o)], exact, 1e-6 * scale + 1e-30) << what << " at " << m << "," << o;
                }
            }
            EXPECT_EQ(std::memcmp(one.data(), four.data(), one.size() * sizeof(float)), 0) << what;
        }
    }
}

// A repacked weight reads back as stored, whole and as a slice: loaders and
// the reference tests read weights back.
TEST_F(RepackedProductTest, WeightsReadBackAsStored) {
    // whole groups or panels, and rows beyond the last one
    const Case cases[] = {{64, 32, 1, 1}, {96, 53, 1, 1}};
    for (const ggml_type type : {GGML_TYPE_Q8_0, GGML_TYPE_F32, GGML_TYPE_F16}) {
        for (const Case& c : cases) {
            ggml_tensor probe = test_support::weight_description(type, c.k, c.n);
            if (!load_common::buffer_type_runs_product(repack, cpu, &probe)) continue;
            const std::string what = std::string(ggml_type_name(type)) + " " + std::to_string(c.k) + "x" +
                                     std::to_string(c.n);
            ggml_init_params params{ggml_tensor_overhead(), nullptr, true};
            ggml_context* ctx = ggml_init(params);
            ggml_tensor* w = ggml_new_tensor_2d(ctx, type, c.k, c.n);
            ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(repack, ggml_backend_buft_get_alloc_size(repack, w) + 64);
            ggml_tallocr talloc = ggml_tallocr_new(buf);
            ASSERT_EQ(ggml_tallocr_alloc(&talloc, w), GGML_STATUS_SUCCESS);
            const std::vector<float> values = repacked::weight_values(c.k, c.n);
            std::vector<uint8_t> stored(ggml_nbytes(w));
            ggml_quantize_chunk(type, values.data(), stored.data(), 0, c.n, c.k, nullptr);
            ggml_backend_tensor_set(w, stored.data(), 0, stored.size());
            std::vector<uint8_t> whole(stored.size());
            ggml_backend_tensor_get(w, whole.data(), 0, whole.size());
            EXPECT_EQ(whole, stored) << what;
            // rows 17 .. 19 of the stored form, from the middle of a row on
            const size_t row = ggml_row_size(type, c.k), offset = 17 * row + ggml_type_size(type), size = 2 * row;
            std::vector<uint8_t> slice(size);
            ggml_backend_tensor_get(w, slice.data(), offset, size);
            EXPECT_EQ(slice, std::vector<uint8_t>(stored.begin() + long(offset), stored.begin() + long(offset + size)))
                << what;
            ggml_backend_buffer_free(buf);
            ggml_free(ctx);
        }
    }
}

// A row's result does not depend on how many activation rows the product
// has: a decoder step's one row is the same as that row in a batch, bit for
// bit (the tile kernels differ by how many rows they take).
TEST_F(RepackedProductTest, OneRowIsTheFirstRowOfABatch) {
    // rows beyond the last group or panel; batches in tiles of 4 and 3 rows
    // (7), of 6, 4 and 3 (13) and of 6
    const Case cases[] = {{256, 83, 7, 1}, {96, 128, 13, 1}, {33, 40, 6, 1}};
    for (const ggml_type type : {GGML_TYPE_Q8_0, GGML_TYPE_F32, GGML_TYPE_F16}) {
        for (const Case& c : cases) {
            if (c.k % ggml_blck_size(type) != 0) continue;
            ggml_tensor probe = test_support::weight_description(type, c.k, c.n);
            if (!load_common::buffer_type_runs_product(repack, cpu, &probe)) continue;
            const std::string what = std::string(ggml_type_name(type)) + " " + std::to_string(c.k) + "x" +
                                     std::to_string(c.n) + " by " + std::to_string(c.rows);
            const std::vector<float> one = repacked::product(cpu, repack, type, c.k, c.n, 1, 1, 3);
            const std::vector<float> batch = repacked::product(cpu, repack, type, c.k, c.n, c.rows, 1, 3);
            ASSERT_EQ(one.size(), size_t(c.n)) << what;
            EXPECT_EQ(std::memcmp(one.data(), batch.data(), one.size() * sizeof(float)), 0) << what;
        }
    }
}

// A repacked weight's rows looked up (a tied embedding) are the plain
// weight's rows, bit for bit, at every thread count; where the layout cannot
// look rows up, the device says so.
TEST_F(RepackedProductTest, RowsLookedUpAreThePlainOnes) {
    // whole groups or panels, and rows beyond the last one; ids of the first
    // and last rows, of rows beyond the last group, repeated
    const Case cases[] = {{64, 32, 1, 1}, {96, 53, 1, 1}};
    const std::vector<int32_t> ids = {0, 31, 17, 17, 1, 16, 15, 30};
    for (const ggml_type type : {GGML_TYPE_Q8_0, GGML_TYPE_F32, GGML_TYPE_F16}) {
        for (const Case& c : cases) {
            ggml_tensor probe = test_support::weight_description(type, c.k, c.n);
            if (!load_common::buffer_type_runs_product(repack, cpu, &probe)) continue;
            const std::string what = std::string(ggml_type_name(type)) + " " + std::to_string(c.k) + "x" +
                                     std::to_string(c.n);
            if (!load_common::buffer_type_looks_up_rows(repack, cpu, &probe)) {
#if defined(__x86_64__) || defined(__i386__)
                ADD_FAILURE() << what << ": the x86 layouts look their rows up";
#endif
                continue;
            }
            std::vector<int32_t> these = ids;
            if (c.n > 32) these.back() = int32_t(c.n - 1);
            const auto rows = [&](ggml_backend_buffer_type_t buft, int threads) {
                ggml_tensor* id = nullptr;
                return repacked::compute_on_weight(
                    cpu, buft, type, c.k, c.n, threads,
                    [&](ggml_context* ctx, ggml_tensor* w) {
                        id = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, int64_t(these.size()));
                        return ggml_get_rows(ctx, w, id);
                    },
                    [&] { ggml_backend_tensor_set(id, these.data(), 0, these.size() * sizeof(int32_t)); });
            };
            const std::vector<float> plain = rows(ggml_backend_get_default_buffer_type(cpu), 1);
            ASSERT_EQ(plain.size(), these.size() * size_t(c.k)) << what;
            for (const int threads : {1, 3}) {
                const std::vector<float> looked_up = rows(repack, threads);
                ASSERT_EQ(looked_up.size(), plain.size()) << what;
                EXPECT_EQ(std::memcmp(looked_up.data(), plain.data(), plain.size() * sizeof(float)), 0)
                    << what << " at " << threads << " threads";
            }
        }
    }
}

// place_weights puts the listed product weights in the repacked buffer type
// where it runs them (on x86 with AVX-512 both the Q8_0 and the F32 one),
// and a tied one where it also looks its rows up, everything else in the
// plain one, and fills both; with the repack switched off nothing moves.
TEST(RepackedWeightsTest, PlaceWeightsRepacksTheListedProductWeights) {
    GgufWriter w;
    w.set_string("general.architecture", "fake");
    w.add_tensor_random("w", GGML_TYPE_Q8_0, {64, 32}, 31);
    w.add_tensor_random("other", GGML_TYPE_Q8_0, {64, 32}, 32);
    w.add_tensor_random("f", GGML_TYPE_F32, {64, 32}, 33);
    w.add_tensor_random("embd", GGML_TYPE_Q8_0, {64, 32}, 34);
    w.add_tensor("norm", GGML_TYPE_F32, {4}, {1, 2, 3, 4});
    const std::string path = test_support::temp_path("repack.gguf");
    ASSERT_TRUE(w.write(path));
    // What this CPU repacks, asked before the load.
    ggml_backend_t probe_cpu = ggml_backend_cpu_init();
    ggml_backend_buffer_type_t repack = load_common::cpu_repack_buffer_type(probe_cpu);
    ggml_tensor q8 = test_support::weight_description(GGML_TYPE_Q8_0, 64, 32);
    ggml_tensor f32 = test_support::weight_description(GGML_TYPE_F32, 64, 32);
    const bool q8_repacks = load_common::buffer_type_runs_product(repack, probe_cpu, &q8);
    const bool f32_repacks = load_common::buffer_type_runs_product(repack, probe_cpu, &f32);
    const bool q8_rows = q8_repacks && load_common::buffer_type_looks_up_rows(repack, probe_cpu, &q8);
    ggml_backend_free(probe_cpu);
    transcribe_model_load_params params{};
    params.backend = TRANSCRIBE_BACKEND_CPU;
    for (const bool enabled : {true, false}) {
        const bool saved = load_common::set_weight_repack(enabled);
        OpenedGguf file(path);
        transcribe_model model;
        BackendPlan plan;
        ggml_backend_buffer_t buffer = nullptr;
        ggml_tensor* wt = ggml_get_tensor(file.ctx, "w");
        ggml_tensor* ft = ggml_get_tensor(file.ctx, "f");
        ggml_tensor* et = ggml_get_tensor(file.ctx, "embd");
        LogCapture log;
        ASSERT_EQ(load_common::place_weights(&params, path.c_str(), file.gguf, file.ctx, "fam", model, plan, &buffer,
                                             {wt, ft}, {et}),
                  0);
        ASSERT_NE(buffer, nullptr);
        EXPECT_STREQ(ggml_backend_buffer_name(wt->buffer), enabled && q8_repacks ? "CPU_REPACK" : "CPU");
        EXPECT_STREQ(ggml_backend_buffer_name(ft->buffer), enabled && f32_repacks ? "CPU_REPACK" : "CPU");
        EXPECT_STREQ(ggml_backend_buffer_name(et->buffer), enabled && q8_rows ? "CPU_REPACK" : "CPU");
        EXPECT_STREQ(ggml_backend_buffer_name(ggml_get_tensor(file.ctx, "other")->buffer), "CPU");
        EXPECT_EQ(tensor_bytes(ggml_get_tensor(file.ctx, "norm")), as_bytes(std::vector<float>{1, 2, 3, 4}));
        const int moved = enabled ? int(q8_repacks) + int(f32_repacks) + int(q8_rows) : 0;
        EXPECT_EQ(log.has(TRANSCRIBE_LOG_INFO,
                          "fam: " + std::to_string(moved) + " matrix weights repacked for this CPU (CPU_REPACK)"),
                  moved > 0);
        safe_buffer_free(buffer);
        free_backends(plan);
        load_common::set_weight_repack(saved);
    }
}
