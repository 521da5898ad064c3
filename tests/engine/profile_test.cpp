// The per-op profile: one row per op kind and shape of the nodes a scheduler
// computes, views left out, and its table in the log.
#include "core/profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/backend.h"
#include "ggml-cpu.h"
#include "support/engine_threads.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace {

using transcribe::profile::GraphProfile;
using transcribe::profile::OpRow;

// Runs one small graph on the CPU backend and checks what the op profile counts, how it labels
// shapes and what it logs. The fixture builds the graph, its buffer and a scheduler; compute()
// runs the graph, and TearDown releases them. One test attaches and detaches a GraphProfile by
// hand. Another goes through the TRANSCRIBE_PROFILE switch, configure_sched_n_threads and
// finish_run, an order it relies on. The last needs no graph and reads only the switch.
class ProfileGraph : public ::testing::Test {
protected:
    void SetUp() override {
        backend = test_support::cpu_backend();
        ASSERT_NE(backend, nullptr);
        // The last field is no_alloc: the context holds only tensor and graph records, here room
        // for 64 tensors, and the data lives in the buffer allocated further down.
        ggml_init_params params = {64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        ctx = ggml_init(params);
        w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 6);
        x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 3);
        ggml_set_input(x);
        // Two products of one shape, a view and a unary op.
        ggml_tensor* a = ggml_mul_mat(ctx, w, x);
        // Scaling x gives this product other values but the same operand shapes, so both products
        // must fall into one row. Each element of a is 8 * 0.5 * 0.5 = 2, each of b is 8 * 0.5 *
        // 1.0 = 4.
        ggml_tensor* b = ggml_mul_mat(ctx, w, ggml_scale(ctx, x, 2.0f));
        // The sum is [6,3], so the flat view has 18 elements. The values are positive, so relu
        // passes them through unchanged.
        ggml_tensor* y = ggml_relu(ctx, ggml_reshape_1d(ctx, ggml_add(ctx, a, b), 18));
        ggml_set_output(y);
        graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, y);
        // Allocates for the tensors that exist in the context by now, so it has to follow the
        // graph's construction and precede the writes to w and x.
        buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
        ASSERT_NE(buffer, nullptr);
        // 48 floats fill w (8 * 6); x (8 * 3) takes the first 24 of the same vector.
        std::vector<float> ones(48, 0.5f);
        ggml_backend_tensor_set(w, ones.data(), 0, 48 * sizeof(float));
        ggml_backend_tensor_set(x, ones.data(), 0, 24 * sizeof(float));
        sched = test_support::new_sched(&backend, 1, 256);
        ASSERT_NE(sched, nullptr);
    }
    void TearDown() override {
        // The scheduler and the buffer go before the backend they were made with.
        transcribe::safe_sched_free(sched);
        transcribe::safe_buffer_free(buffer);
        ggml_free(ctx);
        transcribe::safe_backend_free(backend);
    }
    ggml_status compute() {
        // Clears the scheduler's previous allocation, so the same graph can be computed several
        // times in a test.
        ggml_backend_sched_reset(sched);
        return ggml_backend_sched_graph_compute(sched, graph);
    }

    ggml_backend_t backend = nullptr;
    ggml_context* ctx = nullptr;
    ggml_tensor *w = nullptr, *x = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_backend_sched_t sched = nullptr;
};

TEST_F(ProfileGraph, RowsPerOpKindAndShape) {
    GraphProfile prof;
    prof.attach(sched);
    ASSERT_EQ(compute(), GGML_STATUS_SUCCESS);
    prof.detach();
    const std::vector<OpRow> rows = prof.rows();
    auto find = [&](const std::string& op) {
        return std::find_if(rows.begin(), rows.end(), [&](const OpRow& r) { return r.op == op; });
    };
    ASSERT_NE(find("MUL_MAT"), rows.end());
    EXPECT_EQ(find("MUL_MAT")->count, 2);
    EXPECT_EQ(find("MUL_MAT")->shape, "f32 [8,6] x f32 [8,3] -> [6,3]");
    ASSERT_NE(find("RELU"), rows.end());
    EXPECT_EQ(find("RELU")->shape, "f32 [18] -> [18]");
    EXPECT_EQ(find("RESHAPE"), rows.end());  // views are not computed
    int nodes = 0;
    for (const OpRow& r : rows) nodes += r.count;
    EXPECT_EQ(nodes, 5);  // scale, two products, add, relu
    // Rows come by falling total time; equal times are allowed, since short ops can measure the
    // same.
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_GE(rows[i - 1].total_us, rows[i].total_us);

    // Detached, the scheduler computes as before and the profile stays put.
    ASSERT_EQ(compute(), GGML_STATUS_SUCCESS);
    EXPECT_EQ(prof.rows().size(), rows.size());
    std::vector<float> y(18);
    // Index -1 is the last node, the relu, which the graph was expanded from.
    ggml_backend_tensor_get(ggml_graph_node(graph, -1), y.data(), 0, y.size() * sizeof(float));
    for (float v : y) EXPECT_FLOAT_EQ(v, 6.0f);  // 8 * 0.25 + 8 * 0.5

    test_support::LogCapture log;
    prof.report("fam");
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].first, TRANSCRIBE_LOG_INFO);
    // rfind with position 0 matches only at the start of the line. The expected text stops before
    // the measured times, which differ from run to run.
    EXPECT_EQ(lines[0].second.rfind("fam profile: 5 nodes, ", 0), 0u) << lines[0].second;
    const bool has_row = std::any_of(lines.begin(), lines.end(), [](const auto& l) {
        return l.second.rfind("fam profile: | MUL_MAT | f32 [8,6] x f32 [8,3] -> [6,3] | 2 | ", 0) == 0;
    });
    EXPECT_TRUE(has_row);
}

TEST_F(ProfileGraph, RunProfileCoversEveryComputeOfTheRun) {
    // Counts only lines with the profile's prefix, so other log output during a run does not
    // disturb the result.
    auto table_lines = [](const test_support::LogCapture& log) {
        int n = 0;
        for (const auto& l : log.lines()) n += l.second.rfind("fam profile: ", 0) == 0 ? 1 : 0;
        return n;
    };
    {
        // Off: setting up the scheduler watches nothing and nothing is logged.
        test_support::ScopedEnv env("TRANSCRIBE_PROFILE", nullptr);
        test_support::LogCapture log;
        transcribe::configure_sched_n_threads(sched, 1);
        ASSERT_EQ(compute(), GGML_STATUS_SUCCESS);
        transcribe::profile::finish_run("fam");
        EXPECT_EQ(table_lines(log), 0);
    }
    // Stays set for both blocks below, so in the last one the silence comes from the finished run
    // and not from the switch.
    test_support::ScopedEnv env("TRANSCRIBE_PROFILE", "1");
    {
        // Two computes in one run: one table counting both.
        test_support::LogCapture log;
        transcribe::configure_sched_n_threads(sched, 1);
        ASSERT_EQ(compute(), GGML_STATUS_SUCCESS);
        ASSERT_EQ(compute(), GGML_STATUS_SUCCESS);
        transcribe::profile::finish_run("fam");
        const auto lines = log.lines();
        ASSERT_FALSE(lines.empty());
        // Two computes of 5 nodes make 10, and two products in each make the 4 in the row below.
        EXPECT_EQ(lines[0].second.rfind("fam profile: 10 nodes, ", 0), 0u) << lines[0].second;
        const bool both = std::any_of(lines.begin(), lines.end(), [](const auto& l) {
            return l.second.rfind("fam profile: | MUL_MAT | f32 [8,6] x f32 [8,3] -> [6,3] | 4 | ", 0) == 0;
        });
        EXPECT_TRUE(both);
    }
    {
        // After the run the scheduler still carries the callback: it computes
        // as before and records nothing until it is set up again.
        test_support::LogCapture log;
        ASSERT_EQ(compute(), GGML_STATUS_SUCCESS);
        transcribe::profile::finish_run("fam");
        EXPECT_EQ(table_lines(log), 0);
        std::vector<float> y(18);
        ggml_backend_tensor_get(ggml_graph_node(graph, -1), y.data(), 0, y.size() * sizeof(float));
        for (float v : y) EXPECT_FLOAT_EQ(v, 6.0f);
    }
}

TEST(Profile, Switch) {
    struct Case {
        const char* value;
        bool on;
    };
    // Unset, empty and "0" mean off; the other values tried, even a word such as "yes", mean on.
    const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
    for (const Case& c : cases) {
        test_support::ScopedEnv env("TRANSCRIBE_PROFILE", c.value);
        EXPECT_EQ(transcribe::profile::enabled(), c.on) << (c.value ? c.value : "unset");
    }
}

}  // namespace
