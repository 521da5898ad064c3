/*
 * Exercises the batching helpers through their results: a parallel index loop, padded packing,
 * masks, per-item decoding of a batch, and the batched greedy token loop. The step loop tests go
 * through a real CPU graph. run_loop passes the loop a build callback from ScriptedDecoder, which
 * makes a new graph for each window size asked for. A custom node in that graph records the inputs
 * it was fed and answers with scripted tokens. The tests then compare those records and the list
 * of builds with the tokens, step count and running flags that the loop hands back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/backend.h"
#include "core/batching.h"
#include "core/model.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "support/cpu_tensor.h"
#include "support/engine_threads.h"
#include "support/log_capture.h"

namespace {

using test_support::LogCapture;
using namespace transcribe;

// Masked positions hold exactly -kInf. Infinity survives the conversion to half floats and back,
// so the mask checks can use equality instead of a tolerance.
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- parallel_for_all ----

TEST(ParallelForAllTest, NothingToDo) {
    int calls = 0;
    // The callback counts and then returns false, so a stray call would show up twice: in the
    // counter and in the overall result. Zero and negative counts must both report success.
    EXPECT_TRUE(parallel_for_all(0, 4, [&](int) { return ++calls, false; }));
    EXPECT_TRUE(parallel_for_all(-3, 4, [&](int) { return ++calls, false; }));
    EXPECT_EQ(calls, 0);
}

TEST(ParallelForAllTest, EveryIndexExactlyOnce) {
    struct Case {
        int n;
        int max_threads;
        // Upper bound on the distinct thread ids seen. It is capped again by n below, since n
        // calls cannot come from more than n threads.
        int max_distinct_threads;
    };
    const int h = hardware_threads();
    // Thread limits of 0 and -1 are valid requests and must still visit each index. For 1000 items
    // with limit 0 the bound is the hardware thread count; for 3 items with limit -1 it is the
    // item count.
    const Case cases[] = {{1, 8, 1}, {10, 1, 1}, {10, 4, 4}, {1000, 0, h}, {3, -1, 3}, {257, 16, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " on " + std::to_string(c.max_threads));
        // Built at its final size because atomics can be neither copied nor moved, which rules out
        // growing the vector later.
        std::vector<std::atomic<int>> visits(static_cast<size_t>(c.n));
        std::mutex mutex;
        std::set<std::thread::id> threads;
        EXPECT_TRUE(parallel_for_all(c.n, c.max_threads, [&](int i) {
            visits[static_cast<size_t>(i)].fetch_add(1);
            // The set needs the lock because several threads insert into it; the visit counters
            // are atomic and do not.
            std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
            return true;
        }));
        for (int i = 0; i < c.n; ++i) EXPECT_EQ(visits[static_cast<size_t>(i)].load(), 1) << i;
        // Only an upper bound can be checked here, because a fast thread may take several indices
        // before another one starts. The next test forces an exact count.
        EXPECT_LE(static_cast<int>(threads.size()), std::min(c.max_distinct_threads, c.n));
        // With a bound of one, the work must run on the calling thread itself. A single worker
        // thread would satisfy the count but fail this comparison.
        if (c.max_distinct_threads == 1) {
            EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
        }
    }
}

TEST(ParallelForAllTest, TenIndicesOnFourThreads) {
    // Each thread's first call waits until four distinct threads have arrived,
    // which only happens when the loop really runs four of them.
    std::mutex mutex;
    std::condition_variable arrived;
    std::set<std::thread::id> threads;
    std::atomic<int> calls{0};
    bool calling_thread_took_part = false;
    const auto caller = std::this_thread::get_id();
    const bool ok = parallel_for_all(10, 4, [&](int) {
        calls.fetch_add(1);
        std::unique_lock<std::mutex> lock(mutex);
        if (std::this_thread::get_id() == caller) calling_thread_took_part = true;
        if (threads.insert(std::this_thread::get_id()).second) {
            arrived.notify_all();
            // Waiting releases the mutex so that the other threads can register. The timeout turns
            // a missing thread into a failed size check rather than a test that hangs forever.
            // Later calls from a known thread skip the wait, so the remaining six of the ten
            // indices finish quickly.
            arrived.wait_for(lock, std::chrono::seconds(30), [&] { return threads.size() >= 4; });
        }
        return true;
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(calls.load(), 10);
    EXPECT_EQ(threads.size(), 4u);
    EXPECT_TRUE(calling_thread_took_part);
}

TEST(ParallelForAllTest, OneFailureStillVisitsEveryIndex) {
    std::vector<std::atomic<int>> visits(50);
    EXPECT_FALSE(parallel_for_all(50, 4, [&](int i) {
        visits[static_cast<size_t>(i)].fetch_add(1);
        // The failing index lies in the middle, so the visit counts below show that later indices
        // still run after a false return.
        return i != 17;
    }));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(visits[static_cast<size_t>(i)].load(), 1) << i;
}

TEST(ParallelForAllTest, ExceptionReachesTheCallerAfterJoining) {
    std::atomic<int> calls{0};
    EXPECT_THROW(parallel_for_all(40, 4,
                                  [&](int i) {
                                      // Counted before the throw, so the failing call is included
                                      // in the expected 40. The exception must neither skip the
                                      // remaining indices nor escape from a worker thread, where
                                      // it would terminate the process.
                                      calls.fetch_add(1);
                                      if (i == 3) throw std::runtime_error("item failed");
                                      return true;
                                  }),
                 std::runtime_error);
    EXPECT_EQ(calls.load(), 40);
}

// ---- packing and masks ----

TEST(PackPadTest, ChannelMajorWithZeroPadding) {
    struct Case {
        const char* label;
        std::vector<std::vector<float>> features;
        std::vector<int32_t> lengths;
        int channels;
        int padded_len;
        std::vector<float> expected;
    };
    // Output order is item, then channel, then frame. In the first case, item 0 has 2 channels of
    // 3 frames padded to 4, giving 1 2 3 0 and 4 5 6 0; item 1 has one frame per channel, giving 7
    // 0 0 0 and 8 0 0 0. When rows are cut, the source stride is still the item's own length: with
    // length 3 and padding 2, channel 1 starts at value 4, not 3.
    const Case cases[] = {
        {"two items",
         {{1, 2, 3, 4, 5, 6}, {7, 8}},
         {3, 1},
         2,
         4,
         {1, 2, 3, 0, 4, 5, 6, 0, 7, 0, 0, 0, 8, 0, 0, 0}},
        {"exact length", {{1, 2, 3}}, {3}, 1, 3, {1, 2, 3}},
        {"empty item", {{}, {5}}, {0, 1}, 1, 2, {0, 0, 5, 0}},
        {"rows longer than the padding are cut", {{1, 2, 3, 4, 5, 6}}, {3}, 2, 2, {1, 2, 4, 5}},
        {"no items", {}, {}, 3, 4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Starts with leftover values, so the call has to replace both size and contents. The case
        // without items must end with an empty vector.
        std::vector<float> out = {42.0f, 42.0f};
        pack_pad_channel_major(out, c.features, c.lengths, c.channels, c.padded_len);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(MaskTest, KeyPaddingAndValidFrames) {
    struct Case {
        std::vector<int32_t> lengths;
        std::vector<float> keypad;
        std::vector<float> valid;
    };
    // Each group of four values is one item. Lengths outside the range are clamped: 9 behaves like
    // 4 and leaves nothing masked, while -1 behaves like 0 and masks the whole row.
    const Case cases[] = {
        {{2, 4, 0}, {0, 0, -kInf, -kInf, 0, 0, 0, 0, -kInf, -kInf, -kInf, -kInf}, {1, 1, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0}},
        {{9, -1, 1}, {0, 0, 0, 0, -kInf, -kInf, -kInf, -kInf, 0, -kInf, -kInf, -kInf},
         {1, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        test_support::CpuTensor mask(GGML_TYPE_F32, {4, 3});
        fill_keypad_mask(mask.tensor, c.lengths, 4, 3);
        EXPECT_EQ(mask.values(), c.keypad);
        // Reuses the tensor that still holds the other mask, so the fill has to write the zeros as
        // well as the ones.
        fill_valid_frame_mask(mask.tensor, c.lengths, 4, 3);
        EXPECT_EQ(mask.values(), c.valid);
    }
    // A null tensor must be accepted; getting past these two calls is the whole check.
    fill_keypad_mask(nullptr, {1}, 4, 1);
    fill_valid_frame_mask(nullptr, {1}, 4, 1);
}

// ---- decode_batch_slices ----

TEST(DecodeBatchSlicesTest, OneStoredResultPerItem) {
    transcribe_session session;
    // Leftovers from an earlier run. The callback checks that text and flag are reset before each
    // item, otherwise one item's text could be stored under the next.
    session.text = "stale";
    session.has_result = 1;
    const float data[] = {0, 1, 10, 11, 20, 21};
    std::vector<const float*> slices;
    const transcribe_status status =
        decode_batch_slices(session, 3, data, 2, 3000, 600, [&](int item, const float* slice) {
            EXPECT_TRUE(session.text.empty());
            EXPECT_EQ(session.has_result, 0);
            slices.push_back(slice);
            session.text = "item " + std::to_string(item);
            session.has_result = 1;
            // A failing item does not stop the batch. Its status and text are stored in its own
            // result, and the batch as a whole still returns 0.
            return item == 1 ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
        });
    EXPECT_EQ(status, 0);
    // Slices point into the caller's buffer, 2 floats apart, without being copied.
    EXPECT_EQ(slices, (std::vector<const float*>{data, data + 2, data + 4}));
    ASSERT_EQ(session.results.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const auto& result = session.results[static_cast<size_t>(i)];
        EXPECT_EQ(result.text, "item " + std::to_string(i));
        EXPECT_EQ(result.status, i == 1 ? 4 : 0);
        // The batch times are shared evenly among the items: 3000 / 3 = 1000 for encoding and 600
        // / 3 = 200 for the front end.
        EXPECT_EQ(result.encode_us, 1000);
        EXPECT_EQ(result.frontend_us, 200);
    }
}

TEST(DecodeBatchSlicesTest, AbortStopsBeforeTheNextItem) {
    transcribe_session session;
    int polls = 0;
    session.abort_user_data = &polls;
    // Asks for an abort at the third poll. With one poll ahead of each item, items 0 and 1 are
    // decoded and item 2 is never started, so two results remain stored.
    session.abort_callback = [](void* user_data) { return ++*static_cast<int*>(user_data) == 3 ? 1 : 0; };
    const float data[8] = {};
    int decoded = 0;
    EXPECT_EQ(decode_batch_slices(session, 4, data, 2, 0, 0, [&](int, const float*) { return ++decoded, 0; }), 13);
    EXPECT_EQ(decoded, 2);
    EXPECT_EQ(session.aborted, 1);
    EXPECT_EQ(session.results.size(), 2u);
}

TEST(DecodeBatchSlicesTest, EmptyBatch) {
    transcribe_session session;
    // The times are nonzero while the item count is zero, so splitting them per item must not
    // divide by the count. The null data pointer must not matter either.
    EXPECT_EQ(decode_batch_slices(session, 0, nullptr, 0, 100, 100, [](int, const float*) { return 0; }), 0);
    EXPECT_TRUE(session.results.empty());
}

// ---- batched greedy step loop ----

// One computed step as the graph saw it.
struct StepRecord {
    int window;
    std::vector<int32_t> tokens;
    std::vector<int32_t> positions;
    std::vector<int64_t> kv_rows;
    bool mask_ok;  // every row: 0 up to the position, -inf after it
};

// A batched decoder double: a real CPU graph whose one custom node reads the
// four inputs and writes the next token of each item from a script.
class ScriptedDecoder {
public:
    using Script = std::function<int32_t(int item, int position)>;

    // The batch size fixes the length of the input tensors and must match the number of active
    // flags given to run_loop.
    ScriptedDecoder(int batch, Script script) : batch_(batch), script_(std::move(script)) {
        backend_ = test_support::cpu_backend();
        sched_ = test_support::new_sched(&backend_, 1, 64);
    }
    ~ScriptedDecoder() {
        // The context is still null if no graph was ever built. The scheduler goes before the
        // backend because it refers to it.
        if (ctx_ != nullptr) ggml_free(ctx_);
        ggml_backend_sched_free(sched_);
        ggml_backend_free(backend_);
    }
    // Copying would free the same handles twice, and the step callback and the graph node both
    // hold a pointer to this object.
    ScriptedDecoder(const ScriptedDecoder&) = delete;
    ScriptedDecoder& operator=(const ScriptedDecoder&) = delete;

    // The returned callback captures this object, so it must not outlive the decoder. The loop
    // calls it for the first window and again whenever the window grows.
    EncDecStepFn step_fn() {
        return [this](int window, EncDecStepIO& io) {
            // Recorded before the failure check, so a build that is made to fail is listed too.
            builds.push_back(window);
            if (window == fail_window) return false;
            // Frees the tensors of the previous window, so pointers from an earlier build are dead
            // after this call. That is why each field of io is set anew below.
            if (ctx_ != nullptr) ggml_free(ctx_);
            // The last field turns off data allocation: the context holds only tensor and graph
            // descriptions, and the scheduler provides the storage. Five tensors are created, so
            // room for eight is enough.
            ggml_init_params params{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
            ctx_ = ggml_init(params);
            io.token_ids = ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, batch_);
            io.positions = ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, batch_);
            io.kv_rows = ggml_new_tensor_1d(ctx_, GGML_TYPE_I64, batch_);
            io.mask = ggml_new_tensor_2d(ctx_, GGML_TYPE_F16, window, batch_);
            // Marked as inputs so that the allocator gives them storage that can be filled before
            // the graph is computed.
            for (ggml_tensor* input : {io.token_ids, io.positions, io.kv_rows, io.mask}) ggml_set_input(input);
            ggml_tensor* args[] = {io.token_ids, io.positions, io.kv_rows, io.mask};
            // The argument order becomes src[0] to src[3] in run. One task means that run is
            // entered once per computed graph, so it can append to steps without a lock.
            io.next_tokens = ggml_custom_4d(ctx_, GGML_TYPE_I32, batch_, 1, 1, 1, args, 4, &ScriptedDecoder::run, 1, this);
            ggml_set_output(io.next_tokens);
            io.graph = ggml_new_graph(ctx_);
            ggml_build_forward_expand(io.graph, io.next_tokens);
            // Drops the allocation of the previous graph; the scheduler has to be reset before a
            // different graph is allocated.
            ggml_backend_sched_reset(sched_);
            return ggml_backend_sched_alloc_graph(sched_, io.graph);
        };
    }

    ggml_backend_sched_t sched() const { return sched_; }

    std::vector<int> builds;
    std::vector<StepRecord> steps;
    // No real window is -1, so builds succeed by default. A test sets this to the window whose
    // build should fail.
    int fail_window = -1;

private:
    // Stands in for the model: reads the inputs of one step, checks the mask, and writes one token
    // per item into the output tensor.
    static void run(ggml_tensor* dst, int, int, void* userdata) {
        auto* self = static_cast<ScriptedDecoder*>(userdata);
        const auto* tokens = static_cast<const int32_t*>(dst->src[0]->data);
        const auto* positions = static_cast<const int32_t*>(dst->src[1]->data);
        const auto* rows = static_cast<const int64_t*>(dst->src[2]->data);
        const ggml_tensor* mask = dst->src[3];
        const int window = static_cast<int>(mask->ne[0]);
        StepRecord record{window, {}, {}, {}, true};
        auto* next = static_cast<int32_t*>(dst->data);
        for (int b = 0; b < self->batch_; ++b) {
            record.tokens.push_back(tokens[b]);
            record.positions.push_back(positions[b]);
            record.kv_rows.push_back(rows[b]);
            // Rows are stored back to back, so item b starts at b * window.
            const auto* row = static_cast<const ggml_fp16_t*>(mask->data) + static_cast<size_t>(b) * window;
            for (int k = 0; k < window; ++k) {
                const float value = ggml_fp16_to_fp32(row[k]);
                // The current position itself is visible. With window 4 and position 1 the row
                // must be 0, 0, -inf, -inf. One wrong value in any row clears the flag for the
                // whole step.
                record.mask_ok = record.mask_ok && (k <= positions[b] ? value == 0.0f : value == -kInf);
            }
            // The script is asked with the position just fed, so its answer for position p is the
            // token that belongs at p + 1.
            next[b] = self->script_(b, positions[b]);
        }
        self->steps.push_back(std::move(record));
    }

    int batch_;
    Script script_;
    ggml_backend_t backend_;
    ggml_backend_sched_t sched_;
    ggml_context* ctx_ = nullptr;
};

// The scripts below produce this value only where they mean an item to end; their other tokens
// never equal it.
constexpr int32_t kEot = 99;

struct LoopResult {
    transcribe_status status;
    std::vector<std::vector<int32_t>> tokens;
    int steps;
    std::vector<uint8_t> running;
};

// Takes the batch size from the number of active flags, which must equal the decoder's batch size.
// The zeroed result keeps steps defined even if the loop returns early.
LoopResult run_loop(ScriptedDecoder& decoder, transcribe_session& session, const std::vector<int32_t>& prompt,
                    int window, int budget, int capacity, const std::vector<uint8_t>& active) {
    LoopResult r{};
    r.status = run_batched_encdec_step_loop(session, decoder.sched(), decoder.step_fn(), prompt.data(),
                                            static_cast<int>(prompt.size()), window, budget, capacity, kEot,
                                            static_cast<int>(active.size()), active, r.tokens, r.steps, r.running);
    return r;
}

TEST(StepLoopTest, WindowGrowsByDoublingUpToTheCapacity) {
    ScriptedDecoder decoder(1, [](int, int position) { return 1000 + position; });
    transcribe_session session;
    const LoopResult r = run_loop(decoder, session, {7}, 64, 1000, 448, {1});
    ASSERT_EQ(r.status, 0);
    // The last doubling would give 512 and is cut to the capacity of 448. The budget of 1000 is
    // never reached, so the capacity ends the loop.
    EXPECT_EQ(decoder.builds, (std::vector<int>{64, 128, 256, 448}));
    ASSERT_EQ(decoder.steps.size(), 448u);  // positions 0 to 447; 448 is the capacity
    EXPECT_EQ(r.steps, 448);
    // Looks at both sides of each growth: position 63 still fits in 64 columns, while position 64
    // needs a 65th and triggers the next build.
    const std::map<int, int> window_at = {{0, 64},    {63, 64},   {64, 128},  {127, 128},
                                          {128, 256}, {255, 256}, {256, 448}, {447, 448}};
    for (const auto& [position, window] : window_at) {
        EXPECT_EQ(decoder.steps[static_cast<size_t>(position)].window, window) << position;
    }
    for (size_t p = 0; p < decoder.steps.size(); ++p) {
        const StepRecord& step = decoder.steps[p];
        EXPECT_EQ(step.positions, std::vector<int32_t>{static_cast<int32_t>(p)});
        EXPECT_EQ(step.kv_rows, std::vector<int64_t>{static_cast<int64_t>(p)});
        EXPECT_TRUE(step.mask_ok) << p;
        // Each step is fed the previous step's output.
        EXPECT_EQ(step.tokens[0], p == 0 ? 7 : 1000 + static_cast<int32_t>(p) - 1) << p;
    }
    ASSERT_EQ(r.tokens[0].size(), 448u);
    EXPECT_EQ(r.tokens[0].front(), 1000);
    EXPECT_EQ(r.tokens[0].back(), 1447);
    EXPECT_EQ(r.running, std::vector<uint8_t>{1});
}

TEST(StepLoopTest, InactiveItemsAndEndOfText) {
    // Item 0 ends after two tokens, item 1 is inactive, item 2 never ends.
    ScriptedDecoder decoder(3, [](int item, int position) -> int32_t {
        // Position 0 also yields end-of-text, yet item 0 goes on to produce 10 and 11. Outputs
        // before the last prompt position are therefore ignored.
        if (item == 0) return position == 1 ? 10 : position == 2 ? 11 : kEot;
        return item == 1 ? 50 : 20 + position;
    });
    transcribe_session session;
    const LoopResult r = run_loop(decoder, session, {7, 8}, 16, 5, 64, {1, 0, 1});
    ASSERT_EQ(r.status, 0);
    // End-of-text itself is not stored. Item 2 keeps 21 to 25, which is its budget of five, with
    // the first token coming from the last prompt position.
    EXPECT_EQ(r.tokens, (std::vector<std::vector<int32_t>>{{10, 11}, {}, {21, 22, 23, 24, 25}}));
    // Item 2 still counts as running because the budget stopped it, not an end-of-text token.
    EXPECT_EQ(r.running, (std::vector<uint8_t>{0, 0, 1}));
    EXPECT_EQ(r.steps, 6);  // two prompt positions, then positions 2 to 5
    ASSERT_EQ(decoder.steps.size(), 6u);
    // One row per step, one column per item. The prompt goes to the inactive item as well; after
    // that, inactive and finished items are fed end-of-text so that the batch keeps its shape.
    const std::vector<std::vector<int32_t>> fed = {
        {7, 7, 7}, {8, 8, 8}, {10, kEot, 21}, {11, kEot, 22}, {kEot, kEot, 23}, {kEot, kEot, 24},
    };
    for (size_t i = 0; i < fed.size(); ++i) {
        EXPECT_EQ(decoder.steps[i].tokens, fed[i]) << i;
        EXPECT_EQ(decoder.steps[i].positions, std::vector<int32_t>(3, static_cast<int32_t>(i)));
        EXPECT_TRUE(decoder.steps[i].mask_ok) << i;
    }
}

TEST(StepLoopTest, StopConditions) {
    struct Case {
        const char* label;
        std::vector<int32_t> prompt;
        int window;
        int budget;
        int capacity;
        bool ends_at_prompt;  // the script emits end-of-text at once
        int steps;
        size_t tokens;
        std::vector<int> builds;
    };
    // The last prompt step already yields the first token, so a budget of B takes prompt length +
    // B - 1 steps, and a budget of 0 still gives one token. With capacity 6, the window goes from
    // 4 to 6 instead of 8 and positions 0 to 5 are computed. A prompt of 5 with window 2 needs
    // builds of 2, 4 and 8 before any generated token is fed.
    const Case cases[] = {
        {"budget of 1 ends after the prompt", {1, 2, 3}, 8, 1, 64, false, 3, 1, {8}},
        {"budget of 0 ends after the prompt", {1, 2}, 8, 0, 64, false, 2, 1, {8}},
        {"budget of 2 adds one step", {1}, 8, 2, 64, false, 2, 2, {8}},
        {"all done stops at once", {1, 2}, 8, 50, 64, true, 2, 0, {8}},
        {"capacity stops the loop", {1}, 4, 100, 6, false, 6, 6, {4, 6}},
        {"prompt growing the window", {1, 2, 3, 4, 5}, 2, 1, 64, false, 5, 1, {2, 4, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const bool ends = c.ends_at_prompt;
        ScriptedDecoder decoder(2, [ends](int, int) { return ends ? kEot : 5; });
        transcribe_session session;
        const LoopResult r = run_loop(decoder, session, c.prompt, c.window, c.budget, c.capacity, {1, 1});
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.steps, c.steps);
        EXPECT_EQ(decoder.steps.size(), static_cast<size_t>(c.steps));
        EXPECT_EQ(r.tokens[0].size(), c.tokens);
        EXPECT_EQ(r.tokens[1].size(), c.tokens);
        EXPECT_EQ(decoder.builds, c.builds);
        // Stopping on budget or capacity leaves the flags at 1; only end-of-text clears them.
        EXPECT_EQ(r.running, (std::vector<uint8_t>(2, ends ? 0 : 1)));
        for (const StepRecord& step : decoder.steps) EXPECT_TRUE(step.mask_ok);
    }
}

TEST(StepLoopTest, Failures) {
    transcribe_session session;
    {
        ScriptedDecoder decoder(1, [](int, int) { return 5; });
        decoder.fail_window = 8;
        // Fails on the very first build, which gives status 4 before a step is computed.
        EXPECT_EQ(run_loop(decoder, session, {1}, 8, 10, 64, {1}).status, 4);
        EXPECT_TRUE(decoder.steps.empty());
    }
    {
        ScriptedDecoder decoder(1, [](int, int) { return 5; });
        // The first window of 8 builds and serves positions 0 to 7; growing to 16 then fails. A
        // failure during growth has its own status, 7, logs advice, and still reports the 8
        // finished steps.
        decoder.fail_window = 16;
        LogCapture log;
        const LoopResult r = run_loop(decoder, session, {1}, 8, 100, 64, {1});
        EXPECT_EQ(r.status, 7);
        EXPECT_EQ(r.steps, 8);
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                            "batched decode: step graph allocation failed — out of memory. Lower "
                            "transcribe_session_params.n_ctx or the batch size."));
    }
    {
        ScriptedDecoder decoder(1, [](int, int) { return 5; });
        // An empty prompt, and a prompt of 3 tokens with room for 2, are refused with status 1
        // before anything is computed.
        EXPECT_EQ(run_loop(decoder, session, {}, 8, 10, 64, {1}).status, 1);
        EXPECT_EQ(run_loop(decoder, session, {1, 2, 3}, 8, 10, 2, {1}).status, 1);
        EXPECT_TRUE(decoder.steps.empty());
    }
}

TEST(StepLoopTest, AbortIsPolledBeforeEveryStep) {
    struct Case {
        int abort_at_poll;
        int steps;
    };
    // An abort at poll n leaves n - 1 computed steps. The second case stops between the two prompt
    // positions, so polling also covers the prompt.
    const Case cases[] = {{1, 0}, {2, 1}, {4, 3}};  // the prompt has two positions
    for (const Case& c : cases) {
        SCOPED_TRACE(c.abort_at_poll);
        ScriptedDecoder decoder(1, [](int, int) { return 5; });
        transcribe_session session;
        // The first number counts polls and the second is the poll that asks for the abort.
        std::pair<int, int> polls{0, c.abort_at_poll};
        session.abort_user_data = &polls;
        session.abort_callback = [](void* user_data) {
            auto* p = static_cast<std::pair<int, int>*>(user_data);
            return ++p->first == p->second ? 1 : 0;
        };
        const LoopResult r = run_loop(decoder, session, {1, 2}, 8, 10, 64, {1});
        EXPECT_EQ(r.status, 13);
        EXPECT_EQ(session.aborted, 1);
        EXPECT_EQ(r.steps, c.steps);
        // The loop must not poll again once the callback has asked it to stop.
        EXPECT_EQ(polls.first, c.abort_at_poll);
    }
}

}  // namespace
