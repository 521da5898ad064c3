// Loading cohere files: the key contract and its thirteen checks in order,
// the tensors with the tied head, the tokenizer's end id, the capabilities
// and the Q-bias fusion.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/cohere/planted.h"
#include "models/cohere/cohere.h"
#include "support/log_capture.h"
#include "support/repack_placement.h"

// Named, so that a batched build with other families' tests sees no clash.
namespace cohere_load_test {

using cohere_test::ModelPtr;
using test_support::CohereShape;
using test_support::GgufWriter;
using test_support::LogCapture;
using test_support::TensorSpec;
using transcribe::cohere::CohereModel;

using Edit = std::function<void(GgufWriter&)>;
using SpecEdit = std::function<void(std::vector<TensorSpec>&)>;

// Writes a cohere file (keys edited by `keys`, tensor specs by `specs`) and
// loads it; the status and the error lines.
struct Loaded {
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr model;
    std::vector<std::string> errors;
    // Lines of every level in the order logged. errors repeats the texts of the error lines in
    // that same order, so errors.front() is the first error of the load.
    std::vector<std::pair<transcribe_log_level, std::string>> lines;

    // Only for a load that succeeded: the cast is unchecked and a refused load leaves model null,
    // so the tests assert the status before they call this.
    const CohereModel& cohere() const { return *static_cast<const CohereModel*>(model.get()); }
};

// The fixture's keys and tensor specs are laid down first and edited afterwards, so an edit can
// replace, remove or reshape what a valid file has. An edit left out is an empty std::function,
// which would throw if called; hence the two tests before the calls.
Loaded load(const CohereShape& shape, const Edit& keys = {}, const SpecEdit& specs = {},
            const test_support::TensorFill& fill = {}) {
    GgufWriter w;
    test_support::add_cohere_keys(w, shape);
    if (keys) keys(w);
    std::vector<TensorSpec> list = test_support::cohere_tensor_specs(shape);
    if (specs) specs(list);
    test_support::add_cohere_tensors(w, list, 5, fill);
    const std::string path = test_support::temp_path("cohere_load.gguf");
    EXPECT_TRUE(w.write(path));
    Loaded out;
    // Opened after the file is written and just before the load, so it holds the lines of the load
    // alone.
    LogCapture log;
    transcribe_model* raw = nullptr;
    out.status = transcribe_model_load_file(path.c_str(), nullptr, &raw);
    // Taken over whatever the status is. After a refusal raw has to be null still, which the tests
    // check through l.model.
    out.model.reset(raw);
    out.lines = log.lines();
    for (const auto& [level, text] : out.lines) {
        if (level == TRANSCRIBE_LOG_ERROR) out.errors.push_back(text);
    }
    return out;
}

// Compares whole lines and accepts a match at any place, for cases where other errors may stand
// before or after the expected one.
bool has(const Loaded& l, const std::string& text) {
    for (const std::string& e : l.errors) {
        if (e == text) return true;
    }
    return false;
}

TEST(CohereLoad, ValidFile) {
    CohereShape shape;
    shape.hidden = 12;  // the projection takes the encoder's 8 to 12
    // The decoder width must divide by its heads: 12 / 3 = 4. With the usual width of 8, three
    // heads are refused, as ThirteenChecksInOrder shows.
    shape.dec_heads = 3;
    const Loaded l = load(shape);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const CohereModel& m = l.cohere();
    EXPECT_EQ(m.arch, &transcribe::cohere::arch);
    EXPECT_EQ(m.twin, &transcribe::cohere::cohere_twin);
    EXPECT_EQ(m.variant, "cohere-asr");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_FALSE(m.caps.translate);
    // The mask keeps the bits 0x8 and 0x10. The first has to be set and the second clear; the
    // other feature bits are not compared here.
    EXPECT_EQ(m.caps.features & 0x18u, 0x8u);  // no punctuation control
    EXPECT_EQ(m.caps.max_audio_ms, 400000);
    const auto& h = m.hparams;
    EXPECT_EQ(h.dec_d_model, 12);
    EXPECT_EQ(h.dec_d_ff, 16);
    EXPECT_EQ(h.dec_max_position, 32);
    EXPECT_EQ(h.dec_vocab_size, 16);  // the tokenizer's pieces
    EXPECT_EQ(h.eos_id, 1);
    EXPECT_EQ(h.dec_start_token_id, 2);
    EXPECT_TRUE(h.enc_use_bias);
    EXPECT_TRUE(h.head_tied_weights);
    EXPECT_TRUE(h.dec_encoder_decoder_proj);
    const auto& w = m.weights;
    ASSERT_NE(w.proj_w, nullptr);
    EXPECT_STREQ(ggml_get_name(w.proj_w), "enc_dec_proj.weight");
    // With a tied head no matrix of its own is loaded, only the bias. The decoder view below has
    // to hold the very pointer of the token embedding, not a second copy of the matrix.
    EXPECT_EQ(w.head_w, nullptr);
    EXPECT_STREQ(ggml_get_name(w.head_b), "head.bias");
    EXPECT_EQ(m.dec_view.head_w, nullptr);  // tied to the token embedding
    EXPECT_EQ(m.dec_view.token_embd, w.embed_token);
    // The fields are named by position and the file's tensors by role: norm2_w takes norm_cross
    // and ffn_down_w takes ff.dense_out. Two tensors of equal shape put in each other's place
    // could pass a shape check, so the names are compared.
    EXPECT_STREQ(ggml_get_name(w.dec_blocks[0].norm2_w), "dec.blocks.0.norm_cross.weight");
    EXPECT_STREQ(ggml_get_name(w.dec_blocks[0].ffn_down_w), "dec.blocks.0.ff.dense_out.weight");
    EXPECT_STREQ(ggml_get_name(w.dec_blocks[0].self_o_w), "dec.blocks.0.self_attn.out.weight");
    EXPECT_STREQ(ggml_get_name(w.dec_norm_w), "dec.final_norm.weight");
    EXPECT_EQ(m.dec_params.taps, transcribe::attn_decoder::Taps::layer_outputs);
    EXPECT_TRUE(m.dec_params.log_softmax);
    EXPECT_STREQ(m.dec_params.family, "cohere");

    // Both values differ from what the first load gave, "cohere-asr" and true, so they can only
    // come from the keys of this file.
    const Loaded named = load(shape, [](GgufWriter& g) {
        g.set_string("stt.variant", "cohere-small");
        g.set_bool("stt.cohere.head.log_softmax", false);
    });
    ASSERT_EQ(named.status, TRANSCRIBE_OK);
    EXPECT_EQ(named.cohere().variant, "cohere-small");
    EXPECT_FALSE(named.cohere().dec_params.log_softmax);
}

// The head tied to the token embedding goes to the CPU back end's repacked
// buffer type where that type runs its product and looks its rows up; a run
// reads its rows there (run_test) as from the plain buffer.
TEST(CohereLoad, TiedHeadGoesWhereItsProductAndRowsRun) {
    const Loaded l = load(CohereShape{});
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const CohereModel& m = l.cohere();
    // The expected type is worked out at run time for the plan's primary back end and this tensor,
    // because the repacked types ggml can use depend on the features of the CPU.
    EXPECT_EQ(ggml_backend_buffer_get_type(m.weights.embed_token->buffer),
              test_support::placed_buffer_type(m.plan.primary, m.weights.embed_token, true));
}

// One fault each, applied together from the last check to the first: the
// file with faults i..12 reports check i, so every message comes in order.
TEST(CohereLoad, ThirteenChecksInOrder) {
    struct Check {
        Edit edit;
        const char* message;
    };
    // The order of the rows is the order of the checks, so a new check needs its row at the
    // matching place. A message can show values planted by later rows: the win_length row sets
    // 1024 and its text says n_fft (768), not the usual 512, because the n_fft row's edit is in
    // that file as well.
    const Check checks[] = {
        {[](GgufWriter& w) { w.set_u32("stt.cohere.encoder.conv_kernel", 0); }, "cohere: encoder hparams must be positive"},
        {[](GgufWriter& w) { w.set_u32("stt.cohere.encoder.n_heads", 3); },
         "cohere: encoder d_model (8) not divisible by n_heads (3)"},
        {[](GgufWriter& w) { w.set_u32("stt.cohere.decoder.max_seq_len", 0); }, "cohere: decoder hparams must be positive"},
        {[](GgufWriter& w) { w.set_u32("stt.cohere.decoder.n_heads", 3); },
         "cohere: decoder hidden (8) not divisible by n_heads (3)"},
        {[](GgufWriter& w) { w.set_string("stt.cohere.decoder.activation", "gelu"); },
         "cohere: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
        {[](GgufWriter& w) { w.set_u32("stt.frontend.hop_length", 0); }, "cohere: frontend dimensions must be positive"},
        {[](GgufWriter& w) { w.set_u32("stt.frontend.win_length", 1024); },
         "cohere: frontend win_length (1024) > n_fft (768)"},
        {[](GgufWriter& w) { w.set_f32("stt.frontend.f_min", 8000.0f); },
         "cohere: frontend mel band invalid: f_min=8000.000000 f_max=8000.000000"},
        {[](GgufWriter& w) { w.set_string("stt.frontend.type", "mfcc"); },
         "cohere: unsupported frontend type \"mfcc\" (only \"mel\")"},
        {[](GgufWriter& w) { w.set_string("stt.frontend.window", "hamming"); },
         "cohere: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
        {[](GgufWriter& w) { w.set_string("stt.frontend.normalize", "all_features"); },
         "cohere: unsupported frontend normalize \"all_features\" (only \"per_feature\" is implemented)"},
        {[](GgufWriter& w) { w.set_u32("stt.frontend.n_fft", 768); }, "cohere: frontend n_fft (768) must be a power of 2"},
        {[](GgufWriter& w) { w.set_string("stt.frontend.pad_mode", "edge"); },
         "cohere: unsupported frontend pad_mode \"edge\" (only \"reflect\" and \"constant\" are implemented)"},
    };
    const size_t n = std::size(checks);
    for (size_t first = 0; first < n; ++first) {
        SCOPED_TRACE(checks[first].message);
        const Loaded l = load(CohereShape{}, [&](GgufWriter& w) {
            // The first round plants all thirteen faults and the last only the pad mode. With
            // first = 11 the file has n_fft 768 and pad mode "edge", and the power of 2 must be
            // reported.
            for (size_t i = first; i < n; ++i) checks[i].edit(w);
        });
        EXPECT_EQ(l.status, TRANSCRIBE_ERR_GGUF_LOAD);
        ASSERT_FALSE(l.errors.empty());
        // The front entry is compared, and has() is not used, because a right message in the wrong
        // place would mean that the checks changed their order.
        EXPECT_EQ(l.errors.front(), checks[first].message);
        EXPECT_EQ(l.model, nullptr);
    }
}

TEST(CohereLoad, FrontEndEdges) {
    struct Case {
        const char* name;
        Edit edit;
        transcribe_status status;
        // Null where the text is not pinned; a refused case must then still log some error.
        const char* message;
    };
    // Equality is judged differently at the two limits. A win_length of 512 with an n_fft of 512
    // loads, while f_min = f_max = 8000 leaves an empty mel band and is refused. In the last row
    // the integer 1 is not taken for true: a key of the wrong type refuses the file.
    const Case cases[] = {
        {"win_length = n_fft", [](GgufWriter& w) { w.set_u32("stt.frontend.win_length", 512); }, TRANSCRIBE_OK, nullptr},
        {"f_min = f_max", [](GgufWriter& w) { w.set_f32("stt.frontend.f_min", 8000.0f); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "cohere: frontend mel band invalid: f_min=8000.000000 f_max=8000.000000"},
        {"f_min below 0", [](GgufWriter& w) { w.set_f32("stt.frontend.f_min", -1.0f); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "cohere: frontend mel band invalid: f_min=-1.000000 f_max=8000.000000"},
        {"constant padding", [](GgufWriter& w) { w.set_string("stt.frontend.pad_mode", "constant"); }, TRANSCRIBE_OK,
         nullptr},
        // Required although the values have no effect.
        {"no dither", [](GgufWriter& w) { w.remove("stt.frontend.dither"); }, TRANSCRIBE_ERR_GGUF_LOAD, nullptr},
        {"no start token", [](GgufWriter& w) { w.remove("stt.cohere.decoder_start_token_id"); },
         TRANSCRIBE_ERR_GGUF_LOAD, nullptr},
        {"mistyped tied_weights", [](GgufWriter& w) { w.set_u32("stt.cohere.head.tied_weights", 1); },
         TRANSCRIBE_ERR_GGUF_LOAD, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = load(CohereShape{}, c.edit);
        EXPECT_EQ(l.status, c.status);
        if (c.status != TRANSCRIBE_OK) {
            EXPECT_FALSE(l.errors.empty());
        }
        if (c.message != nullptr) {
            EXPECT_TRUE(has(l, c.message));
        }
    }
}

TEST(CohereLoad, TensorsAndTheTokenizer) {
    // The returned edit keeps its own copy of the name, since the argument is a temporary that is
    // gone by the time load() calls the edit. The inner lambda may use references because erase_if
    // finishes before it returns.
    auto drop = [](const std::string& name) {
        return [name](std::vector<TensorSpec>& specs) {
            std::erase_if(specs, [&](const TensorSpec& s) { return s.name == name; });
        };
    };
    // Changes the shape of the named tensor only. A name that matches nothing leaves the list as
    // it was, so a misspelt one would let the file load and fail a case that expects a refusal.
    auto reshape = [](const std::string& name, std::vector<int64_t> ne) {
        return [name, ne](std::vector<TensorSpec>& specs) {
            for (TensorSpec& s : specs) {
                if (s.name == name) s.ne = ne;
            }
        };
    };
    struct Case {
        const char* name;
        CohereShape shape;
        SpecEdit specs;
        transcribe_status status;
        const char* message;
    };
    CohereShape no_eos;
    no_eos.eos_id = -1;
    // ggml puts the row width first, so {8, 16} means 16 rows of 8 values. {6, 16} therefore
    // breaks the width, while a head bias of 15 no longer fits the 16 rows. The 3-D shape {8, 8,
    // 2} has the same 128 elements as {8, 16}, so a count of elements alone would not tell them
    // apart.
    const Case cases[] = {
        {"no token embedding", {}, drop("dec.embed.token.weight"), TRANSCRIBE_ERR_GGUF_LOAD,
         "cohere: missing tensor \"dec.embed.token.weight\""},
        {"embedding of the wrong width", {}, reshape("dec.embed.token.weight", {6, 16}), TRANSCRIBE_ERR_GGUF_LOAD,
         "cohere: dec.embed.token.weight ne[0]=6, expected 8"},
        {"no projection", {}, drop("enc_dec_proj.weight"), TRANSCRIBE_ERR_GGUF_LOAD, nullptr},
        {"no head bias", {}, drop("head.bias"), TRANSCRIBE_ERR_GGUF_LOAD, nullptr},
        {"head bias of another vocabulary", {}, reshape("head.bias", {15}), TRANSCRIBE_ERR_GGUF_LOAD, nullptr},
        // The rows of the embedding are the classes, whatever the tokenizer holds.
        {"more rows than pieces", {},
         [](std::vector<TensorSpec>& specs) {
             // Embedding and head bias grow to 20 together while the tokenizer keeps its 16
             // pieces. Growing only one of them would be the mismatch of the case above.
             for (TensorSpec& s : specs) {
                 if (s.name == "dec.embed.token.weight") s.ne = {8, 20};
                 if (s.name == "head.bias") s.ne = {20};
             }
         },
         TRANSCRIBE_OK, nullptr},
        {"a 3-D embedding", {}, reshape("dec.embed.token.weight", {8, 8, 2}), TRANSCRIBE_ERR_GGUF_LOAD,
         "cohere: dec.embed.token.weight must be a 2-D matrix of a matrix type (found f32 [8,8,2,1])"},
        {"no canary head", {}, {}, TRANSCRIBE_OK, nullptr},
        {"a tokenizer without an end id", no_eos, {}, TRANSCRIBE_ERR_GGUF_LOAD,
         "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = load(c.shape, {}, c.specs);
        EXPECT_EQ(l.status, c.status);
        if (c.status != TRANSCRIBE_OK) {
            EXPECT_FALSE(l.errors.empty());
            EXPECT_EQ(l.model, nullptr);
        }
        if (c.message != nullptr) {
            EXPECT_TRUE(has(l, c.message));
        }
    }
}

TEST(CohereLoad, QBiasFusedIntoThePositionalBiases) {
    CohereShape shape;
    shape.enc_layers = 3;
    // Known biases: q = 0.5 + i / 10 per element i, u = 0.25, v = -0.125.
    const test_support::TensorFill fill = [](const std::string& name, const std::vector<int64_t>& ne) {
        // Stays empty for every tensor other than the three kinds of bias named below.
        std::vector<float> v;
        const size_t n = static_cast<size_t>(test_support::element_count(ne));
        if (name.ends_with("attn.linear_q.bias")) {
            for (size_t i = 0; i < n; ++i) v.push_back(0.5f + float(i) / 10.0f);
        } else if (name.ends_with("attn.pos_bias_u")) {
            v.assign(n, 0.25f);
        } else if (name.ends_with("attn.pos_bias_v")) {
            v.assign(n, -0.125f);
        }
        return v;
    };
    // Reads through the back end, because a tensor's data may lie in a buffer the host cannot
    // address directly. The size is counted in floats, so this suits F32 tensors only.
    auto values = [](const ggml_tensor* t) {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        return v;
    };
    const Loaded fused = load(shape, {}, {}, fill);
    ASSERT_EQ(fused.status, TRANSCRIBE_OK);
    for (const auto& b : fused.cohere().weights.blocks) {
        // Attention scores use (Wx + q + u) against the keys and (Wx + q + v) against the
        // positions, so q can be added to u and v once at load. The separate bias must then be
        // gone, or it would count twice.
        EXPECT_EQ(b.linear_q_b, nullptr);
        const std::vector<float> u = values(b.pos_bias_u), v = values(b.pos_bias_v);
        ASSERT_EQ(u.size(), 8u);  // [De / H, H] in flat order
        // For i = 3, q is 0.5 + 0.3 = 0.8, so u becomes 0.25 + 0.8 = 1.05 and v becomes -0.125 +
        // 0.8 = 0.675. The comparison allows a few units in the last place, since the loader adds
        // the parts in another order than these formulas.
        for (size_t i = 0; i < u.size(); ++i) {
            EXPECT_FLOAT_EQ(u[i], 0.75f + float(i) / 10.0f);
            EXPECT_FLOAT_EQ(v[i], 0.375f + float(i) / 10.0f);
        }
    }
    // One summary line is expected for the whole load, with the number of blocks in it, and not
    // one line per block.
    int lines = 0;
    for (const auto& [level, text] : fused.lines) {
        if (text.find("fused Q bias") == std::string::npos) continue;
        ++lines;
        EXPECT_EQ(level, TRANSCRIBE_LOG_INFO);
        EXPECT_EQ(text, "cohere: fused Q bias into pos_u/pos_v for 3 encoder blocks");
    }
    EXPECT_EQ(lines, 1);

    // The encoder keeps canary's contract: every block has its Q bias.
    shape.q_bias = false;
    const Loaded without = load(shape, {}, {}, fill);
    EXPECT_EQ(without.status, TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_FALSE(without.errors.empty());
}

TEST(CohereLoad, InitContextChecksTheFamily) {
    const Loaded l = load(CohereShape{});
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    transcribe_session* s = nullptr;
    // A cohere model given to canary's function is refused, and the session pointer must stay
    // null, so the caller has nothing to free.
    EXPECT_EQ(transcribe::canary::init_context(l.model.get(), nullptr, &s), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);
    // ASSERT, so that the free below is reached only with a session that was made.
    ASSERT_EQ(transcribe::cohere::init_context(l.model.get(), nullptr, &s), TRANSCRIBE_OK);
    transcribe_session_free(s);
}

}  // namespace cohere_load_test
