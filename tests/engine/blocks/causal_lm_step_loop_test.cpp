// The batched greedy step loop over a tiny step graph made here: the next
// token of each row is the argmax of planted rows (one table by position, one
// by token), each row's logits are written to a cache of n_kv rows through
// set_rows as a real step graph writes its keys, and a recording node keeps
// the inputs of every compute.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/blocks/causal_lm.h"
#include "core/model.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "support/engine_threads.h"
#include "support/log_capture.h"

namespace {

namespace lm = transcribe::causal_lm;
using test_support::LogCapture;

// Token ids run from 0 to 9, and by_token_ is a square of this size, so a sampled id can be fed
// straight back as the index of the next row.
constexpr int kVocab = 10;
// The end token is the highest id, so the chain t, t + 1, ... runs into it: a row fed 6 yields 7,
// 8, 9 and stops. A row fed 1 needs eight steps to get there, which lets the cap or the window
// stop it first.
constexpr int32_t kEos = 9;

// What one compute was fed.
struct Fed {
    // One entry per row of the batch, in batch order, copied out of the graph inputs while the
    // compute runs.
    std::vector<int32_t> tokens, positions;
    std::vector<int64_t> rows;
    std::vector<std::vector<float>> mask;  // one row of n_kv per sequence
};

// Logits of token t: a one-hot at t + 1 (8 leads to the end token 9, 9 to
// 0), plus a zero table by position that puts the positions in the graph.
class PlantedStepGraph {
public:
    // Two contexts are used because the lifetimes differ. The tables sit in a buffer of their own,
    // so rows written to written_ survive from one compute to the next, while the step graph's
    // tensors get their storage from the scheduler. The graph is built and allocated once here and
    // then computed repeatedly.
    PlantedStepGraph(int B, int n_kv) : B_(B), n_kv_(n_kv) {
        backend_ = test_support::cpu_backend();
        sched_ = test_support::new_sched(&backend_, 1, 64);

        // Room for the headers of the three tables and no data (no_alloc is true); the data comes
        // from the backend buffer allocated below. A fourth table needs a larger count here.
        ggml_init_params tables_params{3 * ggml_tensor_overhead(), nullptr, true};
        tables_ctx_ = ggml_init(tables_params);
        by_token_ = ggml_new_tensor_2d(tables_ctx_, GGML_TYPE_F32, kVocab, kVocab);
        by_position_ = ggml_new_tensor_2d(tables_ctx_, GGML_TYPE_F32, kVocab, n_kv);
        // Laid out [kVocab, n_kv, B]: set_rows picks the row in the second dimension and keeps one
        // slice per sequence in the third.
        written_ = ggml_new_tensor_3d(tables_ctx_, GGML_TYPE_F32, kVocab, n_kv, B);
        tables_buf_ = ggml_backend_alloc_ctx_tensors(tables_ctx_, backend_);
        // Two tables rely on this clear. by_position_ has to be zero so that adding it never moves
        // the argmax, and written_ has to be zero so that a cache row no step touched reads back
        // as zeros.
        ggml_backend_buffer_clear(tables_buf_, 0);
        std::vector<float> one_hot(kVocab * kVocab, 0.0f);
        // Row t holds its single one at column (t + 1) % kVocab: token 3 sets element 34, and
        // token 9 wraps round to element 90, which is column 0.
        for (int t = 0; t < kVocab; ++t) one_hot[t * kVocab + (t + 1) % kVocab] = 1.0f;
        ggml_backend_tensor_set(by_token_, one_hot.data(), 0, one_hot.size() * sizeof(float));

        // The graph below creates twelve tensors (four inputs, the recording node, seven for
        // logits, write and argmax), so sixteen headers leave a little room. The graph object
        // itself needs the extra ggml_graph_overhead.
        ggml_init_params params{16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        ctx_ = ggml_init(params);
        io.tokens = ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, B);
        io.positions = ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, B);
        io.rows = ggml_new_tensor_1d(ctx_, GGML_TYPE_I64, B);
        io.kq_mask = ggml_new_tensor_2d(ctx_, GGML_TYPE_F16, n_kv, B);
        // Marked as inputs so that the allocator gives them storage that can be filled before a
        // compute starts.
        for (ggml_tensor* input : {io.tokens, io.positions, io.rows, io.kq_mask}) ggml_set_input(input);
        ggml_tensor* args[] = {io.tokens, io.positions, io.rows, io.kq_mask};
        // The order of args fixes the src indexes that record reads. The mask enters the graph
        // through this node alone, since the logits do not depend on it. The node keeps this as
        // its user pointer, so the object must stay at its address.
        ggml_tensor* record = ggml_custom_4d(ctx_, GGML_TYPE_F32, 1, 1, 1, 1, args, 4, &PlantedStepGraph::record, 1, this);
        // Both lookups give [kVocab, B], one column per sequence. The positions index a table of
        // n_kv rows, so a position outside 0 .. n_kv - 1 has no row to read.
        ggml_tensor* logits = ggml_add(ctx_, ggml_get_rows(ctx_, by_token_, io.tokens),
                                       ggml_get_rows(ctx_, by_position_, io.positions));
        // The logits become one row per sequence, [kVocab, 1, B], and the indexes [1, B], so that
        // sequence b writes a single row of its own slice and cannot reach another sequence's
        // rows.
        ggml_tensor* write = ggml_set_rows(ctx_, written_, ggml_reshape_3d(ctx_, logits, kVocab, 1, B),
                                           ggml_reshape_2d(ctx_, io.rows, 1, B));
        io.next_ids = ggml_argmax(ctx_, logits);
        // An output keeps its storage until the graph ends, so the ids can still be read after the
        // compute.
        ggml_set_output(io.next_ids);
        io.graph = ggml_new_graph(ctx_);
        // Neither the recording node nor the cache write is an ancestor of next_ids, so each must
        // be expanded by itself or it would not run. The record goes in first and is therefore
        // ahead of the write in the node order.
        ggml_build_forward_expand(io.graph, record);
        ggml_build_forward_expand(io.graph, write);
        ggml_build_forward_expand(io.graph, io.next_ids);
        // EXPECT is used because a fatal gtest assertion returns from the function and is not
        // allowed in a constructor.
        EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched_, io.graph));
    }
    ~PlantedStepGraph() {
        // The scheduler and the table buffer were both made from the backend, so the backend is
        // released last.
        ggml_backend_sched_free(sched_);
        ggml_free(ctx_);
        ggml_backend_buffer_free(tables_buf_);
        ggml_free(tables_ctx_);
        ggml_backend_free(backend_);
    }
    // A copy would free the same handles twice, and the recording node would still append to the
    // object it was built with.
    PlantedStepGraph(const PlantedStepGraph&) = delete;
    PlantedStepGraph& operator=(const PlantedStepGraph&) = delete;

    // Makes every compute fail.
    void fail_computes() {
        // The CPU backend asks this callback during a compute and stops with a failure status when
        // it returns true. It stays set for the life of the backend, so call this before the loop
        // is run.
        ggml_backend_cpu_set_abort_callback(backend_, [](void*) { return true; }, nullptr);
    }

    // The logits row written for sequence b at cache row p.
    std::vector<float> written(int b, int p) const {
        std::vector<float> row(kVocab);
        // Slices of n_kv rows come first, then rows within the slice: with n_kv 6, row 5 of
        // sequence 0 starts at float 50, which is byte 200.
        ggml_backend_tensor_get(written_, row.data(), ((size_t)b * n_kv_ + p) * kVocab * sizeof(float),
                                kVocab * sizeof(float));
        return row;
    }

    ggml_backend_sched_t sched() const { return sched_; }

    lm::StepBatchedIO io;
    // One entry per compute, in order, so its size is also the number of computes in which the
    // recording node ran.
    std::vector<Fed> fed;

private:
    static void record(ggml_tensor* dst, int ith, int, void* user) {
        if (ith != 0) return;  // every compute thread enters a custom node
        auto* self = static_cast<PlantedStepGraph*>(user);
        Fed f;
        // The sources follow the args array of the constructor. Reading data directly works
        // because the graph runs on the CPU backend, whose buffers are host memory.
        const auto* tokens = static_cast<const int32_t*>(dst->src[0]->data);
        const auto* positions = static_cast<const int32_t*>(dst->src[1]->data);
        const auto* rows = static_cast<const int64_t*>(dst->src[2]->data);
        const auto* mask = static_cast<const ggml_fp16_t*>(dst->src[3]->data);
        for (int b = 0; b < self->B_; ++b) {
            f.tokens.push_back(tokens[b]);
            f.positions.push_back(positions[b]);
            f.rows.push_back(rows[b]);
            std::vector<float> row(self->n_kv_);
            // Zero and minus infinity both survive the trip through half precision exactly, so the
            // tests can compare the mask with equality.
            for (int k = 0; k < self->n_kv_; ++k) row[k] = ggml_fp16_to_fp32(mask[(size_t)b * self->n_kv_ + k]);
            f.mask.push_back(row);
        }
        self->fed.push_back(std::move(f));
    }

    int B_, n_kv_;
    ggml_backend_t backend_ = nullptr;
    ggml_backend_sched_t sched_ = nullptr;
    ggml_context* tables_ctx_ = nullptr;
    ggml_backend_buffer_t tables_buf_ = nullptr;
    ggml_tensor* by_token_ = nullptr;
    ggml_tensor* by_position_ = nullptr;
    ggml_tensor* written_ = nullptr;
    ggml_context* ctx_ = nullptr;
};

// Open entries 0 .. p of the row, the rest -inf.
bool mask_opens_up_to(const std::vector<float>& row, int p) {
    // Open means exactly 0, and a closed entry must be minus infinity, not just some negative
    // number. For six entries and p = 2, entries 0 to 2 must be 0 and 3 to 5 -inf. With p = -1 no
    // entry may be open, which is how a fully masked row is checked.
    for (int k = 0; k < (int)row.size(); ++k) {
        const bool open = row[k] == 0.0f;
        if (open != (k <= p) || (!open && row[k] != -std::numeric_limits<float>::infinity())) return false;
    }
    return true;
}

TEST(StepLoopTest, RowsStopAtEndTokenWindowAndCap) {
    struct Case {
        const char* label;
        int n_kv;
        int max_new;
        std::vector<uint8_t> active;
        std::vector<int32_t> tokens;
        // Cache rows already filled for each sequence, which is also the position its first token
        // is fed at.
        std::vector<int32_t> n_past;
        std::vector<std::vector<int32_t>> generated;
        // Set for a row that ran out of max_new or of window. A row that met the end token and an
        // inactive row both stay 0.
        std::vector<uint8_t> hit_cap;
        // The number of computes: the length of the longest generated list, but at least one.
        int steps;
    };
    // An active row not stopped by the end token gets the smaller of max(max_new, 1) and n_kv -
    // n_past tokens. In the case "window end before max_new" that is min(10, 4 - 1) = 3, fed at
    // positions 1, 2 and 3. A row whose prefilled token is already the end token generates
    // nothing.
    const Case cases[] = {
        {"every row inactive: one compute", 8, 5, {0, 0}, {1, 2}, {0, 3}, {{}, {}}, {0, 0}, 1},
        {"end token prefilled", 8, 3, {1, 1}, {kEos, 1}, {2, 0}, {{}, {2, 3, 4}}, {0, 1}, 3},
        {"max_new 3 gives three tokens", 16, 3, {1}, {1}, {4}, {{2, 3, 4}}, {1}, 3},
        {"the end token ends a row and is kept", 16, 5, {1, 1}, {6, 1}, {0, 0}, {{7, 8, kEos}, {2, 3, 4, 5, 6}},
         {0, 1}, 5},
        {"last window position gives one token", 6, 5, {1, 1}, {1, 1}, {5, 0}, {{2}, {2, 3, 4, 5, 6}}, {1, 1}, 5},
        {"last window position, end token", 6, 5, {1}, {8}, {5}, {{kEos}}, {0}, 1},
        {"window end before max_new", 4, 10, {1}, {0}, {1}, {{1, 2, 3}}, {1}, 3},
        {"max_new 0 still takes one step", 8, 0, {1}, {3}, {0}, {{4}}, {1}, 1},
        {"inactive rows between active ones", 8, 2, {1, 0, 1}, {1, 5, 3}, {0, 0, 2}, {{2, 3}, {}, {4, 5}},
         {1, 0, 1}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const int B = (int)c.active.size();
        PlantedStepGraph graph(B, c.n_kv);
        transcribe_session session;
        const lm::StepBatchedState state{c.active, c.tokens, c.n_past};
        std::vector<std::vector<int32_t>> generated;
        lm::StepLoopStats stats;
        std::vector<uint8_t> hit_cap;
        ASSERT_EQ(lm::run_batched_step_loop(session, graph.sched(), graph.io, B, c.n_kv, kEos, c.max_new, state,
                                            generated, &stats, &hit_cap),
                  TRANSCRIBE_OK);
        EXPECT_EQ(generated, c.generated);
        EXPECT_EQ(hit_cap, c.hit_cap);
        EXPECT_EQ(stats.steps, c.steps);
        EXPECT_GE(stats.time_us, 0);
        ASSERT_EQ(graph.fed.size(), (size_t)c.steps);
        // Each running row is fed its newest token at its next position and cache row, with the mask
        // open up to that position; an inactive row is fully masked.
        for (size_t s = 0; s < graph.fed.size(); ++s) {
            for (int b = 0; b < B; ++b) {
                // Step s produces generated[s], so a row runs for as many steps as its list has
                // tokens, the end token included.
                const bool running = c.active[b] && s < c.generated[b].size();
                // A stopped row stays at the position of its last real step. In the end token case
                // row 0 generates three tokens from position 0, so over five steps it is fed 0, 1,
                // 2, 2, 2. The size is cast before the subtraction because an empty list would
                // wrap as unsigned; max then leaves an inactive row at n_past.
                const int want_pos = c.n_past[b] + (running ? (int)s : std::max(0, (int)c.generated[b].size() - 1));
                EXPECT_EQ(graph.fed[s].positions[b], want_pos) << "step " << s << " row " << b;
                EXPECT_EQ(graph.fed[s].rows[b], want_pos) << "step " << s << " row " << b;
                if (running) {
                    // The first step feeds the prefilled token and later ones feed the token
                    // sampled one step before.
                    EXPECT_EQ(graph.fed[s].tokens[b], s == 0 ? c.tokens[b] : c.generated[b][s - 1]);
                }
                if (c.active[b]) {
                    // A stopped row keeps the mask of its last step, so this holds for an active
                    // row after it has ended too.
                    EXPECT_TRUE(mask_opens_up_to(graph.fed[s].mask[b], want_pos)) << "step " << s << " row " << b;
                } else {
                    EXPECT_TRUE(mask_opens_up_to(graph.fed[s].mask[b], -1)) << "step " << s << " row " << b;
                }
            }
        }
    }
}

// A row that stopped is fed its last inputs again: its cache row is
// rewritten with the same values, never one past the window (here the
// cache's end, where the write would be an assertion of the tensor library).
TEST(StepLoopTest, StoppedRowsRewriteTheirLastRow) {
    const int n_kv = 6;
    PlantedStepGraph graph(2, n_kv);
    transcribe_session session;
    // Row 0 starts on the last window position and stops after one token, while row 1 goes on for
    // three more computes.
    const lm::StepBatchedState state{{1, 1}, {1, 2}, {5, 0}};
    std::vector<std::vector<int32_t>> generated;
    ASSERT_EQ(lm::run_batched_step_loop(session, graph.sched(), graph.io, 2, n_kv, kEos, 4, state, generated, nullptr,
                                        nullptr),
              TRANSCRIBE_OK);
    EXPECT_EQ(generated, (std::vector<std::vector<int32_t>>{{2}, {3, 4, 5, 6}}));
    ASSERT_EQ(graph.fed.size(), 4u);
    for (const Fed& f : graph.fed) {
        // Token 1 is fed four times, not the sampled 2: with 2 the rewritten cache row would hold
        // other values.
        EXPECT_EQ(f.tokens[0], 1);
        EXPECT_EQ(f.positions[0], 5);
        EXPECT_EQ(f.rows[0], 5);
    }
    std::vector<float> one_hot(kVocab, 0.0f);
    // Token 1's logits have their one at column 2. Feeding the sampled token again would have left
    // the one at column 3.
    one_hot[2] = 1.0f;
    EXPECT_EQ(graph.written(0, 5), one_hot);
    // Row 0 still holds the zeros of the constructor's clear, so the stopped row did not write
    // there either.
    EXPECT_EQ(graph.written(0, 0), std::vector<float>(kVocab, 0.0f));
}

TEST(StepLoopTest, GeneratedListsAreAppendedTo) {
    PlantedStepGraph graph(2, 8);
    transcribe_session session;
    const lm::StepBatchedState state{{1, 1}, {1, 4}, {0, 0}};
    // The list of row 1 does not exist yet, so the loop has to add it and still keep the two
    // tokens already in row 0.
    std::vector<std::vector<int32_t>> generated = {{42, 43}};  // shorter than B
    ASSERT_EQ(lm::run_batched_step_loop(session, graph.sched(), graph.io, 2, 8, kEos, 2, state, generated, nullptr,
                                        nullptr),
              TRANSCRIBE_OK);
    // max_new counts the new tokens only.
    EXPECT_EQ(generated, (std::vector<std::vector<int32_t>>{{42, 43, 2, 3}, {5, 6}}));
}

TEST(StepLoopTest, AbortStopsBeforeTheNextCompute) {
    PlantedStepGraph graph(2, 16);
    transcribe_session session;
    int polls = 0;
    session.abort_user_data = &polls;
    // Asks to stop on the third poll. With one poll ahead of each compute, two computes run and
    // the third does not start.
    session.abort_callback = [](void* user) { return ++*static_cast<int*>(user) == 3 ? 1 : 0; };
    const lm::StepBatchedState state{{1, 1}, {1, 3}, {0, 0}};
    std::vector<std::vector<int32_t>> generated;
    lm::StepLoopStats stats;
    // A marker value that an aborted loop must leave as it is.
    std::vector<uint8_t> hit_cap = {7};
    EXPECT_EQ(lm::run_batched_step_loop(session, graph.sched(), graph.io, 2, 16, kEos, 10, state, generated, &stats,
                                        &hit_cap),
              TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(session.aborted, 1);
    EXPECT_EQ(graph.fed.size(), 2u);
    EXPECT_EQ(stats.steps, 2);
    // Tokens sampled before the abort are kept, two for each row.
    EXPECT_EQ(generated, (std::vector<std::vector<int32_t>>{{2, 3}, {4, 5}}));
    EXPECT_EQ(hit_cap, std::vector<uint8_t>{7});  // only a finished loop reports caps
}

TEST(StepLoopTest, FailedComputeIsStatus4) {
    PlantedStepGraph graph(1, 8);
    graph.fail_computes();
    transcribe_session session;
    const lm::StepBatchedState state{{1}, {1}, {0}};
    std::vector<std::vector<int32_t>> generated;
    EXPECT_EQ(lm::run_batched_step_loop(session, graph.sched(), graph.io, 1, 8, kEos, 3, state, generated, nullptr,
                                        nullptr),
              TRANSCRIBE_ERR_GGUF_LOAD);
    // The list for the one row was created before the compute failed, and it stays empty.
    EXPECT_EQ(generated, std::vector<std::vector<int32_t>>(1));
    // The compute is stopped through the backend's callback here, which must not be mistaken for
    // an abort asked for by the session.
    EXPECT_EQ(session.aborted, 0);
}

// Refused before the first compute: a start position outside the window
// (its cache write would land outside the cache) and inputs that do not fit.
TEST(StepLoopTest, RefusesBeforeTheFirstCompute) {
    struct Case {
        const char* label;
        int B, n_kv;
        lm::StepBatchedState state;
        const char* message;
    };
    // The graph below is built for B = 2 and n_kv = 6, so a case passing 5 or 1 disagrees with the
    // tensors and not with its own state. The inactive row at -1 is refused as well, because
    // inactive rows are also fed a position and a cache row.
    const Case cases[] = {
        {"active row past the window", 2, 6, {{1, 1}, {1, 1}, {0, 6}},
         "causal_lm step loop: row 1 starts at position 6 outside [0, n_kv=6)"},
        {"inactive row before the window", 2, 6, {{1, 0}, {1, 1}, {0, -1}},
         "causal_lm step loop: row 1 starts at position -1 outside [0, n_kv=6)"},
        {"short state", 2, 6, {{1, 1}, {1}, {0, 0}}, "causal_lm step loop: state (B rows) do not fit (B=2 n_kv=6)"},
        {"graph made for another window", 2, 5, {{1, 1}, {1, 1}, {0, 0}},
         "causal_lm step loop: kq_mask (F16 [n_kv, B]) do not fit (B=2 n_kv=5)"},
        {"graph made for another batch", 1, 6, {{1}, {1}, {0}},
         "causal_lm step loop: tokens, positions, rows and next_ids (I32, I32, I64, I32 of B entries) do not fit "
         "(B=1 n_kv=6)"},
        {"no rows", 0, 6, {{}, {}, {}}, "causal_lm step loop: scheduler, graph, B and n_kv do not fit (B=0 n_kv=6)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PlantedStepGraph graph(2, 6);
        transcribe_session session;
        LogCapture log;
        std::vector<std::vector<int32_t>> generated;
        std::vector<uint8_t> hit_cap;
        EXPECT_EQ(lm::run_batched_step_loop(session, graph.sched(), graph.io, c.B, c.n_kv, kEos, 3, c.state,
                                            generated, nullptr, &hit_cap),
                  TRANSCRIBE_ERR_INVALID_ARGUMENT);
        EXPECT_TRUE(graph.fed.empty());
        // Refusal comes before the lists are sized to B, unlike a failed compute, which leaves an
        // empty list per row.
        EXPECT_TRUE(generated.empty());
        // The message prints the first captured line on a mismatch, and the empty test guards the
        // index.
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << (log.empty() ? "" : log.lines()[0].second);
    }
}

}  // namespace
