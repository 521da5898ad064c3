// The granite language-model graphs against a plain C++ reference on a tiny
// random model whose four multipliers are all off 1: the prefill taps, the
// step after a prefill against the full prefill, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/audio_llm/decode.h"
#include "core/backend.h"
#include "engine/granite/harness.h"
#include "ggml-backend.h"
#include "models/granite/granite.h"
#include "support/engine_threads.h"
#include "support/granite_fixture.h"
#include "support/log_capture.h"
#include "transcribe.h"

namespace granite_lm_test {

using namespace granite_reference;
using granite_harness::host_values;
using granite_harness::reference_of;
using test_support::GraniteShape;
using transcribe::granite::GraniteModel;
namespace lm = transcribe::causal_lm;
namespace gr = transcribe::granite;

// Shape shared by the tests here. With every multiplier away from 1, leaving one out or applying
// it twice changes the results. Having fewer key/value heads than heads makes two query heads
// share each key/value head.
GraniteShape lm_shape(bool tied) {
    GraniteShape s;
    s.dec_layers = 3;  // first, middle and last taps apart
    s.dec_hidden = 16;
    s.dec_heads = 4;
    s.dec_kv_heads = 2;
    s.dec_intermediate = 24;
    s.tie_word_embeddings = tied;
    s.embedding_multiplier = 1.7f;
    s.logits_scaling = 3.0f;
    s.attention_multiplier = 0.4f;
    s.residual_multiplier = 0.6f;
    return s;
}

// Owns a loaded random model. Tests declare it before their caches and stages, so it is destroyed
// after them and its back ends outlive what was created on them.
class LoadedModel {
public:
    explicit LoadedModel(const GraniteShape& shape) {
        const std::string path = test_support::write_granite_model(test_support::temp_path("lm.gguf"), shape, 21);
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model_), TRANSCRIBE_OK);
    }
    ~LoadedModel() { transcribe_model_free(model_); }
    // A copy would hold the same handle and free it a second time.
    LoadedModel(const LoadedModel&) = delete;
    LoadedModel& operator=(const LoadedModel&) = delete;
    const GraniteModel& get() const { return *static_cast<const GraniteModel*>(model_); }

private:
    transcribe_model* model_ = nullptr;
};

// Row t takes the values from t * width up to (t + 1) * width of one seeded run, so equal
// arguments give equal rows.
Matrix random_rows(size_t n, size_t width, uint32_t seed) {
    const Values v = test_support::random_values(n * width, seed, 1.0f);
    Matrix m(n);
    for (size_t t = 0; t < n; ++t) m[t].assign(v.begin() + long(t * width), v.begin() + long((t + 1) * width));
    return m;
}

Values flat(const Matrix& x) {
    Values v;
    for (const auto& row : x) v.insert(v.end(), row.begin(), row.end());
    return v;
}

// Compares by the largest absolute difference, taken in double. The size check guards the indexing
// and also catches a graph that returns more positions than expected.
void expect_near(const Values& got, const Values& want, double tolerance, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    double worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(double(got[i]) - want[i]));
    EXPECT_LE(worst, tolerance) << what;
}

// Builds n_q rows of n_kv half-precision cells. Row q opens keys 0 to first_open + q; the others
// get minus infinity, which the softmax turns into zero weight. The prefill passes (T, T, 0), so
// row 3 sees keys 0 to 3. The step passes (n_ctx, 1, T), so its one row sees 0 to T.
std::vector<ggml_fp16_t> causal_mask(int n_kv, int n_q, int first_open) {
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t closed = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    std::vector<ggml_fp16_t> m(size_t(n_kv) * size_t(n_q));
    for (int q = 0; q < n_q; ++q) {
        for (int k = 0; k < n_kv; ++k) m[size_t(q) * size_t(n_kv) + size_t(k)] = k <= first_open + q ? open : closed;
    }
    return m;
}

// A graph context, computed on the model's back ends.
class Stage {
public:
    // The context is created with no_alloc, so it holds descriptions and the tensor data belongs
    // to the scheduler. Results must be read before the Stage goes out of scope. The model is kept
    // by reference and must outlive it.
    explicit Stage(const GraniteModel& m) : model_(m) {
        ggml_init_params params = {size_t(64) << 20, nullptr, true};
        ctx_ = ggml_init(params);
        std::vector<ggml_backend_t> backends = m.plan.backends;
        sched_ = test_support::new_sched(backends.data(), int(backends.size()), 4096);
        transcribe::configure_sched_n_threads(sched_, 1);  // tiny graphs: barriers would cost more
    }
    ~Stage() {
        ggml_backend_sched_free(sched_);
        ggml_free(ctx_);
    }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;
    ggml_context* ctx() { return ctx_; }

    // Allocates, lets `fill` set the inputs and computes.
    void run(ggml_cgraph* graph, const std::vector<ggml_tensor*>& outputs, const std::function<void()>& fill) {
        // The order matters: the output flag must be set before allocation so that intermediate
        // taps are not overwritten, and inputs can be filled only once allocation has given them
        // memory. A failed ASSERT leaves `run` alone, so the caller carries on.
        for (ggml_tensor* t : outputs) ggml_set_output(t);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched_, graph));
        fill();
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched_, graph), GGML_STATUS_SUCCESS);
    }

private:
    const GraniteModel& model_;
    ggml_context* ctx_ = nullptr;
    ggml_backend_sched_t sched_ = nullptr;
};

struct Prompt {
    std::vector<int32_t> prefix, suffix;
    Matrix audio;
    // The length in decoder positions, with each audio row counting as one position. The prompt of
    // `sample_prompt` gives 3 + 4 + 2 = 9.
    int T() const { return int(prefix.size() + audio.size() + suffix.size()); }
};

// The prefill of `p` into `cache`: each wanted tensor's values by name.
std::map<std::string, Values> prefill(const GraniteModel& m, const lm::KvCache& cache, const Prompt& p, bool flash) {
    // The graph stores its keys and values in the tensors of `cache`, which is how a later step
    // finds them although the parameter is const. The stage itself is local, so everything wanted
    // is copied out before returning.
    Stage stage(m);
    const gr::PrefillGraph g = gr::build_prefill_graph(stage.ctx(), m.weights, m.hparams, cache, p.T(),
                                                       int(p.audio.size()), int(p.prefix.size()),
                                                       int(p.suffix.size()), flash);
    EXPECT_NE(g.graph, nullptr);
    // The empty map makes the callers' at() throw, so a test cannot go on with missing values.
    if (g.graph == nullptr) return {};
    const std::vector<ggml_tensor*> wanted = {g.audio_injected, g.first_block,     g.mid_block,
                                              g.last_block,     g.out_before_head, g.logits};
    stage.run(g.graph, wanted, [&] {
        std::vector<int32_t> ids = p.prefix;
        // Audio positions get id 0 as a filler so that the ids cover all T positions. The sample
        // prompt becomes 5, 9, 33, 0, 0, 0, 0, 70, 2. The audio rows take the place of the
        // filler's embeddings, which the dec.audio_injected tap verifies.
        ids.resize(ids.size() + p.audio.size(), 0);
        ids.insert(ids.end(), p.suffix.begin(), p.suffix.end());
        ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
        const Values audio = flat(p.audio);
        ggml_backend_tensor_set(g.audio, audio.data(), 0, audio.size() * sizeof(float));
        std::vector<int32_t> positions(static_cast<size_t>(p.T()));
        for (int i = 0; i < p.T(); ++i) positions[size_t(i)] = i;
        ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
        // The mask spans the T prompt rows, not the cache's full length, and each position sees
        // itself and what came before.
        const auto mask = causal_mask(p.T(), p.T(), 0);
        ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    });
    std::map<std::string, Values> out;
    for (ggml_tensor* t : wanted) out[ggml_get_name(t)] = host_values(t);
    return out;
}

// Creates the cache on the model's primary back end with sizes from its hparams, so it matches the
// layers of the graphs built for `m`. `type` is the element type of the stored keys and values.
lm::KvCache make_cache(const GraniteModel& m, int n_ctx, ggml_type type) {
    lm::KvCache kv;
    EXPECT_TRUE(lm::kv_init(kv, m.plan.primary, n_ctx, m.hparams.dec_n_kv_heads, m.hparams.dec_head_dim,
                            m.hparams.dec_n_layers, type));
    return kv;
}

// H must be the decoder's hidden size, because the audio rows stand beside token embeddings of
// that width.
Prompt sample_prompt(int H) { return {{5, 9, 33}, {70, 2}, random_rows(4, size_t(H), 8)}; }

TEST(GraniteDecoderGraph, PrefillTapsMatchThePlainReference) {
    struct Case {
        const char* label;
        bool tied;
        bool flash;
        double tolerance;
    };
    // Crosses tied and untied heads with both attention paths. The flash path is held to a looser
    // bound than the plain one.
    const Case cases[] = {
        {"untied, plain attention", false, false, 1e-4},
        {"untied, flash attention", false, true, 5e-3},
        {"tied, plain attention", true, false, 1e-4},
        {"tied, flash attention", true, true, 5e-3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LoadedModel model(lm_shape(c.tied));
        const GraniteModel& m = model.get();
        // Confirms that the file has the intended form: a tied model has no output weight, and the
        // reference then uses the token embedding as its head.
        ASSERT_EQ(m.weights.output == nullptr, c.tied);
        const Prompt p = sample_prompt(m.hparams.dec_hidden_size);
        lm::KvCache kv = make_cache(m, 256, GGML_TYPE_F32);
        const auto got = prefill(m, kv, p, c.flash);
        Values injected;
        const test_support::CausalReference want = reference_of(m, p.prefix, flat(p.audio), p.suffix, &injected);
        // These rows are looked up and copied, not computed through layers, and are compared
        // before the embedding multiplier, so a much tighter bound applies.
        expect_near(got.at("dec.audio_injected"), injected, 1e-6, "dec.audio_injected");
        // With three layers the first, middle and last taps are blocks 0, 1 and 2, so the loop
        // covers every layer.
        for (int l : {0, 1, 2}) {
            const std::string name = "dec.block." + std::to_string(l) + ".out";
            expect_near(got.at(name), want.blocks[size_t(l)], c.tolerance, name);
        }
        expect_near(got.at("dec.out_before_head"), want.normed, c.tolerance, "dec.out_before_head");
        // The graph returns logits for the last position alone, row 8 of the 9 in the sample
        // prompt. The size check in `expect_near` would fail if it returned more.
        expect_near(got.at("dec.logits_raw"), want.logits_of(p.T() - 1, m.hparams.dec_vocab_size), c.tolerance,
                    "dec.logits_raw");
    }
}

// One step after a prefill of T tokens gives what a prefill of T + 1 gives
// for its last position, although the cache rows after T hold another
// prompt's keys (masked) and the step uses the packed gate-up weight.
TEST(GraniteDecoderGraph, StepAfterPrefillEqualsTheFullPrefill) {
    struct Case {
        const char* label;
        bool flash;
        ggml_type kv_type;
        double tolerance;
    };
    const Case cases[] = {
        {"plain, F32 cache", false, GGML_TYPE_F32, 1e-4},
        {"flash, F32 cache", true, GGML_TYPE_F32, 5e-3},
        {"plain, F16 cache", false, GGML_TYPE_F16, 5e-3},
        {"flash, F16 cache", true, GGML_TYPE_F16, 5e-3},
    };
    LoadedModel model(lm_shape(false));
    const GraniteModel& m = model.get();
    // Without the packed weight in the model the test could pass while leaving that path untested.
    ASSERT_NE(m.weights.dec_blocks[0].gate_up, nullptr);
    const int n_ctx = 256;
    const int32_t next = 40;
    const Prompt p = sample_prompt(m.hparams.dec_hidden_size);
    // The same prompt with the step's token appended, so its last position, index 9, is the one
    // the step computes.
    Prompt whole = p;
    whole.suffix.push_back(next);
    const Prompt other = {{7, 7, 7, 7, 7, 7}, {90, 91, 92}, random_rows(5, size_t(m.hparams.dec_hidden_size), 9)};
    // The other prompt has 6 + 5 + 3 = 14 positions against 10. After the step has written row 9,
    // rows 10 to 13 still hold its keys, so a mask that is open too far would change the logits.
    ASSERT_GT(other.T(), p.T() + 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        lm::KvCache full_kv = make_cache(m, n_ctx, c.kv_type);
        const Values want = prefill(m, full_kv, whole, c.flash).at("dec.logits_raw");

        lm::KvCache kv = make_cache(m, n_ctx, c.kv_type);
        // The longer prompt must run first. The second prefill then overwrites rows 0 to 8 and
        // leaves the old rows behind them.
        prefill(m, kv, other, c.flash);
        prefill(m, kv, p, c.flash);
        Stage stage(m);
        const gr::StepGraph g = gr::build_step_graph(stage.ctx(), m.weights, m.hparams, kv, n_ctx, c.flash);
        ASSERT_NE(g.io.graph, nullptr);
        // The step attends over the whole cache length whatever has been filled, so the mask alone
        // separates valid rows from stale ones.
        EXPECT_EQ(g.io.mask->ne[0], n_ctx);
        const int T = p.T();
        stage.run(g.io.graph, {g.logits}, [&] {
            // Positions and cache rows count from zero, so after T tokens the new one has position
            // T and is stored in row T. Here both are 9, but they are separate inputs of different
            // integer widths.
            const int32_t position = T;
            const int64_t row = T;
            ggml_backend_tensor_set(g.io.token, &next, 0, sizeof(next));
            ggml_backend_tensor_set(g.io.position, &position, 0, sizeof(position));
            ggml_backend_tensor_set(g.io.kv_idx, &row, 0, sizeof(row));
            // Opens rows 0 to T, including the row this step writes, so the token also attends to
            // itself.
            const auto mask = causal_mask(n_ctx, 1, T);
            ggml_backend_tensor_set(g.io.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        });
        expect_near(host_values(g.logits), want, c.tolerance, "step logits");
        int32_t chosen = -1;
        ggml_backend_tensor_get(g.io.argmax, &chosen, 0, sizeof(chosen));
        // The graph's own choice is compared with the first maximum of the full prefill's logits,
        // not of the step's, so it is checked independently of the step's logits.
        EXPECT_EQ(chosen, transcribe::audio_llm::argmax_first(want.data(), int64_t(want.size())));
    }
}

// Every refusal must come back as a null graph with its exact error message, and the two fitting
// cases show that the limits themselves are accepted.
TEST(GraniteDecoderGraph, BuildersRefuseWhatDoesNotFit) {
    LoadedModel model(lm_shape(false));
    const GraniteModel& m = model.get();
    lm::KvCache kv = make_cache(m, 16, GGML_TYPE_F32);
    // Left without kv_init, to stand for a cache that was not set up.
    const lm::KvCache none;
    struct Case {
        const char* label;
        std::function<bool(ggml_context*)> build;  // true when a graph came back
        const char* message;
    };
    // Returns a deferred build so that a table row can be run later in its own context. The cache
    // is captured by address, so it must outlive the table; the lengths are copied.
    auto prefill_of = [&](const lm::KvCache& cache, int T, int n_audio, int prefix, int suffix) {
        return [&m, c = &cache, T, n_audio, prefix, suffix](ggml_context* ctx) {
            return gr::build_prefill_graph(ctx, m.weights, m.hparams, *c, T, n_audio, prefix, suffix, true).graph !=
                   nullptr;
        };
    };
    auto step_of = [&](const lm::KvCache& cache, int max_n_kv) {
        return [&m, c = &cache, max_n_kv](ggml_context* ctx) {
            return gr::build_step_graph(ctx, m.weights, m.hparams, *c, max_n_kv, true).io.graph != nullptr;
        };
    };
    // A null message marks a case that must build. 10 + 4 + 2 = 16 fills the cache exactly and
    // passes, while 12 + 4 + 1 = 17 adds up and so reaches the capacity check. 1 + 4 - 1 = 4 adds
    // up as well and is refused for its negative suffix.
    const Case cases[] = {
        {"prefill fits", prefill_of(kv, 16, 4, 10, 2), nullptr},
        {"no audio", prefill_of(kv, 6, 0, 4, 2), "granite decoder: invalid arg (T_prompt=6, n_audio=0)"},
        {"lengths do not add up", prefill_of(kv, 9, 4, 3, 1),
         "granite decoder: prefix(3)+n_audio(4)+suffix(1) != T_prompt(9)"},
        {"negative suffix", prefill_of(kv, 4, 4, 1, -1),
         "granite decoder: prefix(1)+n_audio(4)+suffix(-1) != T_prompt(4)"},
        {"no cache", prefill_of(none, 6, 4, 1, 1), "granite decoder: kv_cache not initialized"},
        {"prompt beyond the cache", prefill_of(kv, 17, 4, 12, 1),
         "granite decoder: T_prompt=17 exceeds kv_cache.n_ctx=16"},
        {"step fits", step_of(kv, 16), nullptr},
        {"step without rows", step_of(kv, 0), "granite step: invalid arg (max_n_kv=0)"},
        {"step without cache", step_of(none, 8), "granite step: kv_cache not initialized"},
        {"step beyond the cache", step_of(kv, 17), "granite step: max_n_kv=17 exceeds kv_cache.n_ctx=16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets a fresh context without data, so nodes left by one build cannot use up
        // the room of the next.
        ggml_init_params params = {size_t(16) << 20, nullptr, true};
        ggml_context* ctx = ggml_init(params);
        // Has to exist before the build, since the message is logged during it.
        test_support::LogCapture log;
        EXPECT_EQ(c.build(ctx), c.message == nullptr);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message));
        }
        ggml_free(ctx);
    }
}

}  // namespace granite_lm_test
