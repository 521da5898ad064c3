// The audio-LLM run pieces: context limit and cache sizing, the audio
// splice, the first-maximum argmax and the greedy step loop with its stop
// rules, on a stand-in step graph whose choice is a successor table.
#include "core/audio_llm/decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "support/engine_threads.h"
#include "support/log_capture.h"

namespace {

namespace llm = transcribe::audio_llm;
namespace lm = transcribe::causal_lm;

TEST(AudioLlmSizing, ContextLimitAndKvTarget) {
    struct Row {
        int32_t n_ctx, max_positions, limit;
    };
    // A request of zero or below means the model's own maximum, and a larger request is cut to it:
    // 5000 under 4096 positions gives 4096.
    for (const Row& r : {Row{0, 4096, 4096}, Row{1000, 4096, 1000}, Row{4096, 4096, 4096}, Row{5000, 4096, 4096},
                         Row{-3, 4096, 4096}}) {
        EXPECT_EQ(llm::context_limit(r.n_ctx, r.max_positions), r.limit) << r.n_ctx;
    }
    struct Span {
        int32_t need, limit, span, target;
    };
    // Prompt 744 + 256 under a limit of 1000; prompt 800 + 256 needs 2048.
    for (const Span& s : {Span{1, 4096, 1024, 1024}, Span{1000, 1000, 1024, 1000}, Span{1024, 65536, 1024, 1024},
                          Span{1025, 65536, 2048, 2048}, Span{1056, 65536, 2048, 2048}, Span{5000, 6000, 8192, 6000}}) {
        EXPECT_EQ(llm::kv_span(s.need), s.span) << s.need;
        EXPECT_EQ(llm::kv_target(s.need, s.limit), s.target) << s.need;
    }
}

TEST(AudioLlmSizing, CacheIsReusedClearedAndNeverShrinks) {
    ggml_backend_t cpu = test_support::cpu_backend();
    lm::KvCache cache;
    bool reused = true;
    ASSERT_TRUE(llm::ensure_kv(cache, cpu, 2048, 2, 4, 1, GGML_TYPE_F32, &reused));
    EXPECT_FALSE(reused);
    EXPECT_EQ(cache.n_ctx, 2048);
    const ggml_tensor* first = cache.k;
    // The read-back buffer starts at 9, so the zeros found later must come from the cache and not
    // from the vector's own initial values.
    std::vector<float> ones(16, 1.0f), back(16, 9.0f);
    // 64 bytes are the 16 floats of ones.
    ggml_backend_tensor_set(cache.k, ones.data(), 0, 64);
    // Smaller targets reuse the cache, cleared.
    ASSERT_TRUE(llm::ensure_kv(cache, cpu, 1000, 2, 4, 1, GGML_TYPE_F32, &reused));
    EXPECT_TRUE(reused);
    EXPECT_EQ(cache.k, first);
    EXPECT_EQ(cache.n_ctx, 2048);
    ggml_backend_tensor_get(cache.k, back.data(), 0, 64);
    for (float v : back) EXPECT_EQ(v, 0.0f);
    // A larger one replaces it.
    ASSERT_TRUE(llm::ensure_kv(cache, cpu, 4096, 2, 4, 1, GGML_TYPE_F32, &reused));
    EXPECT_FALSE(reused);
    EXPECT_EQ(cache.n_ctx, 4096);
    cache.free();
    ggml_backend_free(cpu);
}

TEST(AudioLlmSplice, AudioReplacesThePlaceholders) {
    // The last field leaves no_alloc off, so tensor data lies in the context itself and can be
    // written and read through the data pointer, with no back end involved.
    ggml_init_params params = {16u << 20, nullptr, false};
    ggml_context* ctx = ggml_init(params);
    // Six prompt columns of width 2 (column t holds t, t), audio of three.
    ggml_tensor* emb = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 6);
    ggml_tensor* audio = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 3);
    // Dividing the flat index by the width of 2 gives the column number, so a column that ends up
    // in the wrong place shows by its value. Audio columns start at 100 to tell them from prompt
    // columns.
    for (int i = 0; i < 12; ++i) static_cast<float*>(emb->data)[i] = static_cast<float>(i / 2);
    for (int i = 0; i < 6; ++i) static_cast<float*>(audio->data)[i] = 100.0f + static_cast<float>(i / 2);
    struct Row {
        int prefix, suffix;
        std::vector<float> columns;
    };
    // With prefix 2 and suffix 1, columns 0 and 1 stay, the three audio columns replace 2 to 4,
    // and column 5 stays. A prefix or suffix of zero puts the audio at the very start or end.
    for (const Row& r : {Row{2, 1, {0, 1, 100, 101, 102, 5}}, Row{0, 3, {100, 101, 102, 3, 4, 5}},
                         Row{3, 0, {0, 1, 2, 100, 101, 102}}}) {
        ggml_tensor* x = llm::splice_audio(ctx, emb, audio, r.prefix, r.suffix);
        ASSERT_NE(x, nullptr);
        ggml_cgraph* g = ggml_new_graph(ctx);
        // The copy makes the result contiguous whatever layout the splice returns, which the plain
        // t * 2 indexing below depends on.
        x = ggml_cont(ctx, x);
        ggml_build_forward_expand(g, x);
        ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, g, test_support::engine_threads()), GGML_STATUS_SUCCESS);
        ASSERT_EQ(x->ne[1], 6);
        for (int t = 0; t < 6; ++t) {
            EXPECT_EQ(static_cast<float*>(x->data)[t * 2], r.columns[size_t(t)]) << r.prefix << " col " << t;
            EXPECT_EQ(static_cast<float*>(x->data)[t * 2 + 1], r.columns[size_t(t)]);
        }
    }
    EXPECT_EQ(llm::splice_audio(ctx, emb, audio, 2, 2), nullptr);   // 2 + 3 + 2 != 6
    // The sum is right here, -1 + 3 + 4 = 6, so only a check of the sign can refuse it.
    EXPECT_EQ(llm::splice_audio(ctx, emb, audio, -1, 4), nullptr);
    // The column count fits, 2 + 3 + 1 = 6, but the audio is three wide where the prompt is two.
    ggml_tensor* narrow = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 3);
    EXPECT_EQ(llm::splice_audio(ctx, emb, narrow, 2, 1), nullptr);
    ggml_free(ctx);
}

TEST(AudioLlmArgmax, FirstMaximumWins) {
    const float tie[] = {1, 5, 5, 2};
    // On a tie the lower index wins, so a greedy choice between equal scores does not depend on
    // how the scan is written.
    EXPECT_EQ(llm::argmax_first(tie, 4), 1);
    const float later[] = {1, 5, 5.0001f, 2};
    EXPECT_EQ(llm::argmax_first(later, 4), 2);
    // A row in which every score is minus infinity still gives index 0. A scan that starts from
    // minus infinity and waits for something greater would find no index at all.
    const float ninf = -std::numeric_limits<float>::infinity();
    const float all_low[] = {ninf, ninf};
    EXPECT_EQ(llm::argmax_first(all_low, 2), 0);
    EXPECT_EQ(llm::argmax_first(tie, 0), -1);
    EXPECT_EQ(llm::argmax_first(nullptr, 3), -1);
}

// A step graph choosing successor[token]; copies of the inputs are kept as
// outputs so each step's uploads can be read back.
class AudioLlmStepLoop : public ::testing::Test {
protected:
    // Token ids run from 0 to 7, and each successor list passed to build needs one entry per id.
    static constexpr int kVocab = 8;

    void SetUp() override {
        cpu_ = test_support::cpu_backend();
        // With no_alloc set the context holds only the tensor descriptions. The table and the row
        // index get memory from table_buf_, everything in the graph from the scheduler.
        ggml_init_params params = {4u << 20, nullptr, true};
        ctx_ = ggml_init(params);
    }
    void TearDown() override {
        // The scheduler stays null when a test ends before build has made it. It and the table's
        // buffer are freed before the back end they were made on.
        if (sched_ != nullptr) ggml_backend_sched_free(sched_);
        ggml_backend_buffer_free(table_buf_);
        ggml_free(ctx_);
        ggml_backend_free(cpu_);
    }

    // Makes the step graph for a mask of n_kv cells and places it once; the step loop then only
    // uploads inputs and computes. It returns void because the ASSERT at its end needs that, and a
    // failing one leaves only this function.
    void build(int n_kv, const std::vector<int>& successor) {
        ggml_tensor* table = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, kVocab, kVocab);
        io_.token = ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, 1);
        io_.position = ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, 1);
        io_.kv_idx = ggml_new_tensor_1d(ctx_, GGML_TYPE_I64, 1);
        io_.mask = ggml_new_tensor_2d(ctx_, GGML_TYPE_F16, n_kv, 1);
        for (ggml_tensor* t : {io_.token, io_.position, io_.kv_idx, io_.mask}) ggml_set_input(t);
        // The token picks its row of the table. That row holds a single 1 at the successor's
        // index, so the argmax is the successor.
        io_.argmax = ggml_argmax(ctx_, ggml_get_rows(ctx_, table, io_.token));
        ggml_set_output(io_.argmax);
        mask_seen_ = ggml_cast(ctx_, io_.mask, GGML_TYPE_F32);
        pos_seen_ = ggml_scale(ctx_, ggml_cast(ctx_, io_.position, GGML_TYPE_F32), 1.0f);
        for (ggml_tensor* t : {mask_seen_, pos_seen_}) ggml_set_output(t);
        io_.graph = ggml_new_graph(ctx_);
        for (ggml_tensor* t : {io_.argmax, mask_seen_, pos_seen_}) ggml_build_forward_expand(io_.graph, t);
        // The row index feeds no node here; it lives beside the table.
        table_buf_ = ggml_backend_alloc_buffer(cpu_, ggml_nbytes(table) + 256);
        ggml_tallocr alloc = ggml_tallocr_new(table_buf_);
        ggml_tallocr_alloc(&alloc, table);
        ggml_tallocr_alloc(&alloc, io_.kv_idx);
        std::vector<float> rows(kVocab * kVocab, 0.0f);
        // Row i gets its 1 at column successor[i]; for the list {0, 2, ...} token 1 sets element 1
        // * 8 + 2 = 10.
        for (int i = 0; i < kVocab; ++i) rows[size_t(i * kVocab + successor[size_t(i)])] = 1.0f;
        ggml_backend_tensor_set(table, rows.data(), 0, ggml_nbytes(table));
        ggml_backend_t backends[] = {cpu_};
        sched_ = test_support::new_sched(backends, 1, 256);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched_, io_.graph));
    }

    // Reads the mask as the latest step saw it; an earlier step's mask is gone once the next one
    // has run.
    std::vector<float> last_mask() const {
        std::vector<float> v(size_t(mask_seen_->ne[0]));
        ggml_backend_tensor_get(mask_seen_, v.data(), 0, v.size() * sizeof(float));
        return v;
    }
    float last_position() const {
        float p = 0;
        ggml_backend_tensor_get(pos_seen_, &p, 0, sizeof(p));
        return p;
    }

    ggml_backend_t cpu_ = nullptr;
    ggml_context* ctx_ = nullptr;
    ggml_backend_buffer_t table_buf_ = nullptr;
    ggml_backend_sched_t sched_ = nullptr;
    llm::StepIO io_;
    ggml_tensor* mask_seen_ = nullptr;
    ggml_tensor* pos_seen_ = nullptr;
};

TEST_F(AudioLlmStepLoop, StopsAtTheEndIdTheBudgetOrTheWindow) {
    // 1 -> 2 -> 3 -> 0 (end); 4 -> 5 -> 4 ... never ends.
    build(16, {0, 2, 3, 0, 5, 4, 6, 7});
    llm::StopRule rule;
    rule.is_stop = [](int32_t id) { return id == 0; };
    rule.max_tokens = 6;

    std::vector<int32_t> ids = {1};
    llm::StepTimes times;
    // The list holds the prefill's token on entry and grows in place. Token 1 is fed at position 5
    // and gives 2, then 2 at 6 gives 3, and 3 at 7 gives the end id, which is kept in the list.
    ASSERT_EQ(llm::run_step_loop(sched_, io_, 16, 5, rule, ids, &times, "t"), TRANSCRIBE_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3, 0}));
    EXPECT_EQ(times.steps, 3);
    // The third step sat at position 7 with rows 0 .. 7 open.
    EXPECT_EQ(last_position(), 7.0f);
    const std::vector<float> mask = last_mask();
    for (int i = 0; i < 16; ++i) {
        if (i <= 7) EXPECT_EQ(mask[size_t(i)], 0.0f) << i;
        else EXPECT_TRUE(std::isinf(mask[size_t(i)]) && mask[size_t(i)] < 0) << i;
    }

    // The prefill's token counts toward the budget.
    ids = {4};
    // Token 4 never reaches an end id, so the budget of six stops the loop after five steps. The
    // status is OK just as for an end id, so a caller tells the two apart by the last id in the
    // list.
    ASSERT_EQ(llm::run_step_loop(sched_, io_, 16, 5, rule, ids, &times, "t"), TRANSCRIBE_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{4, 5, 4, 5, 4, 5}));
    EXPECT_EQ(times.steps, 5);

    // An end id as the last token the budget allows is no cut.
    rule.max_tokens = 4;
    ids = {1};
    ASSERT_EQ(llm::run_step_loop(sched_, io_, 16, 5, rule, ids, &times, "t"), TRANSCRIBE_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3, 0}));
    rule.max_tokens = 6;

    // A first token that ends runs no step.
    ids = {0};
    ASSERT_EQ(llm::run_step_loop(sched_, io_, 16, 5, rule, ids, &times, "t"), TRANSCRIBE_OK);
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(times.steps, 0);

    // The window: positions 14 and 15 only.
    rule.max_tokens = 100;
    ids = {4};
    // Token 4 is fed at 14 and token 5 at 15, which leaves 4, 5, 4. A third step would need
    // position 16, one past a window of 16 cells.
    ASSERT_EQ(llm::run_step_loop(sched_, io_, 16, 14, rule, ids, &times, "t"), TRANSCRIBE_OK);
    EXPECT_EQ(ids.size(), 3u);

    // An end id the rule names: several may stop the loop.
    rule.is_stop = [](int32_t id) { return id == 0 || id == 3; };
    ids = {1};
    ASSERT_EQ(llm::run_step_loop(sched_, io_, 16, 5, rule, ids, &times, "t"), TRANSCRIBE_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3}));
}

TEST_F(AudioLlmStepLoop, AbortAndTheAfterStepHook) {
    build(16, {0, 2, 3, 0, 5, 4, 6, 7});
    llm::StopRule rule;
    rule.is_stop = [](int32_t id) { return id == 0; };
    rule.max_tokens = 100;
    std::vector<int> seen;
    std::vector<int32_t> chosen;
    // The hook gets the position the step was computed at and the token it chose, not the position
    // the new token will take.
    rule.after_step = [&](int position, int32_t next) {
        seen.push_back(position);
        chosen.push_back(next);
    };
    int asked = 0;
    // The question is put before each step, so a yes on the third time leaves the two finished
    // steps and their tokens in place.
    rule.abort = [&asked] { return ++asked == 3; };
    std::vector<int32_t> ids = {4};
    // The null pointer shows that the step times may be left out.
    EXPECT_EQ(llm::run_step_loop(sched_, io_, 16, 5, rule, ids, nullptr, "t"), TRANSCRIBE_ERR_ABORTED);
    // Two steps ran; the third was refused before its compute.
    EXPECT_EQ(ids, (std::vector<int32_t>{4, 5, 4}));
    EXPECT_EQ(seen, (std::vector<int>{5, 6}));
    EXPECT_EQ(chosen, (std::vector<int32_t>{5, 4}));
    // No step, no question: a first token that ends never asks.
    asked = 0;
    ids = {0};
    EXPECT_EQ(llm::run_step_loop(sched_, io_, 16, 5, rule, ids, nullptr, "t"), TRANSCRIBE_OK);
    EXPECT_EQ(asked, 0);
}

TEST_F(AudioLlmStepLoop, RefusesWhatDoesNotFit) {
    build(16, {0, 2, 3, 0, 5, 4, 6, 7});
    llm::StopRule rule;
    rule.is_stop = [](int32_t id) { return id == 0; };
    test_support::LogCapture log;
    std::vector<int32_t> ids = {1};
    // The call claims a window of 8 while the graph was built with a mask of 16 cells. The two
    // must agree, so the loop refuses before it uploads anything; the label leads the logged
    // message.
    EXPECT_EQ(llm::run_step_loop(sched_, io_, 8, 5, rule, ids, nullptr, "fam"), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "fam step: step loop arguments do not fit (n_kv=8)"));
    // An empty list has no token to feed to the first step.
    std::vector<int32_t> empty;
    EXPECT_EQ(llm::run_step_loop(sched_, io_, 16, 5, rule, empty, nullptr, "fam"), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // A refused call leaves the caller's ids as they were.
    EXPECT_EQ(ids.size(), 1u);
}

}  // namespace
