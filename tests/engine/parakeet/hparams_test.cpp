/*
 * Checks how model hyperparameters are read from GGUF keys: defaults, the keys each head needs,
 * type errors, the order of validation and the size limits. A test starts from the fixture's valid
 * key set, applies a change that overwrites or removes keys, and runs read_parakeet_hparams on the
 * result. The helper read returns the status with the first error line, and both are compared
 * exactly, so rewording a message or moving a check breaks these tests. Status 0 is success, 4 a
 * refused file and 1 a null GGUF handle.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/limits.h"
#include "models/parakeet/parakeet.h"
#include "support/log_capture.h"
#include "support/parakeet_fixture.h"

namespace {

using namespace transcribe::parakeet;
using test_support::GgufWriter;
using test_support::LogCapture;
using test_support::ParakeetShape;
using Change = std::function<void(GgufWriter&)>;

// The fixture shape with its head kind replaced; the kind decides which predictor, joint and
// duration keys the reader asks for.
ParakeetShape head(const char* kind) {
    ParakeetShape shape;
    shape.head = kind;
    return shape;
}

// Reads the keys of `shape` after `change`; the status and the first error line.
std::pair<transcribe_status, std::string> read(const ParakeetShape& shape, const Change& change,
                                               ParakeetHParams* out = nullptr) {
    // Writer and hyperparameters are new on every call, so neither a changed key nor a parsed
    // value carries over from one case to the next.
    GgufWriter w;
    test_support::add_parakeet_keys(w, shape);
    // Runs after the fixture's keys are in place, so a change can override or remove them. An
    // empty function leaves the valid set as it is.
    if (change) change(w);
    // Has to exist before the reader runs, or the error lines would not be captured.
    LogCapture log;
    ParakeetHParams h;
    const transcribe_status status = read_parakeet_hparams(w.gguf(), h);
    // Copied whatever the status is, so callers assert success before they look at the fields.
    if (out != nullptr) *out = h;
    for (const auto& [level, text] : log.lines()) {
        if (level == TRANSCRIBE_LOG_ERROR) return {status, text};
    }
    return {status, ""};
}

// A complete, consistent prompt section: two prompts, two locales and the indices 0 and 1. It
// leaves out auto_id, which cases add themselves. Failure cases call this first and then spoil one
// key, so the rest of the section cannot be what is refused.
void prompt_keys(GgufWriter& w) {
    w.set_u32("stt.parakeet.prompt.num_prompts", 2);
    w.set_u32("stt.parakeet.prompt.hidden", 16);
    w.set_string("stt.parakeet.prompt.field", "target_lang");
    w.set_string("stt.parakeet.prompt.activation", "relu");
    w.set_strings("stt.parakeet.prompt.dictionary.locales", {"en-US", "de-DE"});
    w.set_i32s("stt.parakeet.prompt.dictionary.indices", {0, 1});
}

// Both keys are signed, since -1 is a legal value meaning no limit; the reader refuses them when
// stored as u32.
void context(GgufWriter& w, int32_t left, int32_t right) {
    w.set_i32("stt.parakeet.encoder.att_context_left", left);
    w.set_i32("stt.parakeet.encoder.att_context_right", right);
}

TEST(ParakeetHParams, HeadsAndDefaults) {
    ParakeetHParams h;
    ASSERT_EQ(read(head("tdt"), {}, &h).first, 0);
    EXPECT_EQ(h.n_layers, 2);
    EXPECT_EQ(h.head_kind, HEAD_TDT);
    EXPECT_EQ(h.tdt_durations, (std::vector<int32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(h.max_symbols, 10);
    EXPECT_EQ(h.pred_vocab, 7);
    EXPECT_EQ(h.att_context_left, -1);
    EXPECT_EQ(h.conv_context_right, -1);
    // Without a menu key, the list of choices still holds one pair, built from the left and right
    // contexts.
    EXPECT_EQ(h.att_context_size_choices, (std::vector<std::pair<int32_t, int32_t>>{{-1, -1}}));
    EXPECT_TRUE(h.att_chunk_left_choices.empty());
    EXPECT_EQ(h.att_context_style, ATT_REGULAR);
    EXPECT_EQ(h.conv_norm_type, CONV_BATCH_NORM);
    EXPECT_FALSE(h.has_prompt);
    EXPECT_EQ(h.prompt_auto_id, -1);
    EXPECT_FLOAT_EQ(h.pre_emphasis, 0.97f);

    // RNN-T: always 10 symbols per frame, the key is not read.
    ASSERT_EQ(read(head("rnnt"), [](GgufWriter& w) { w.set_string("stt.parakeet.tdt.max_symbols", "x"); }, &h).first,
              0);
    // The key was stored as a string, which would fail as a wrong type if it were read, so success
    // here proves that it is skipped.
    EXPECT_EQ(h.max_symbols, 10);
    EXPECT_TRUE(h.tdt_durations.empty());
    // CTC: no predictor or joint key is needed.
    ASSERT_EQ(read(head("ctc"), {}, &h).first, 0);
    // The predictor and symbol fields stay 0 for this head, so code that uses them has to look at
    // head_kind first.
    EXPECT_EQ(h.max_symbols, 0);
    EXPECT_EQ(h.pred_hidden, 0);
    EXPECT_EQ(h.head_kind, HEAD_CTC);

    ASSERT_EQ(read(head("tdt"), [](GgufWriter& w) { w.set_u32("stt.parakeet.tdt.max_symbols", 3); }, &h).first, 0);
    EXPECT_EQ(h.max_symbols, 3);
    // A null handle gets its own status, 1, and not the 4 of a file with bad contents.
    EXPECT_EQ(read_parakeet_hparams(nullptr, h), 1);
}

TEST(ParakeetHParams, ContextsMenusAndPrompt) {
    ParakeetHParams h;
    ASSERT_EQ(read(head("rnnt"),
                   [](GgufWriter& w) {
                       w.set_string("stt.parakeet.encoder.att_context_style", "chunked_limited");
                       context(w, 70, 13);
                       // The menu is a flat array of left and right values, so six numbers make
                       // three pairs. Its first pair has to equal the contexts set just above,
                       // here (70, 13), or the file is refused as inconsistent.
                       w.set_i32s("stt.parakeet.encoder.att_context_size_choices", {70, 13, 70, 6, 70, 0});
                       w.set_i32("stt.parakeet.encoder.conv_context_left", 2);
                       w.set_i32("stt.parakeet.encoder.conv_context_right", 0);
                       w.set_i32("stt.parakeet.encoder.streaming.pre_encode_cache_size", 9);
                       w.set_i32("stt.parakeet.encoder.streaming.drop_extra_pre_encoded", 2);
                       prompt_keys(w);
                       // The last valid index for two prompts; 2 would already be out of range.
                       w.set_u32("stt.parakeet.prompt.auto_id", 1);
                   },
                   &h)
                  .first,
              0);
    EXPECT_EQ(h.att_context_style, ATT_CHUNKED_LIMITED);
    EXPECT_EQ(h.att_context_size_choices, (std::vector<std::pair<int32_t, int32_t>>{{70, 13}, {70, 6}, {70, 0}}));
    EXPECT_EQ(h.conv_context_left, 2);
    EXPECT_EQ(h.pre_encode_cache_size, 9);
    EXPECT_EQ(h.drop_extra_pre_encoded, 2);
    EXPECT_TRUE(h.has_prompt);
    EXPECT_EQ(h.num_prompts, 2);
    EXPECT_EQ(h.prompt_locales, (std::vector<std::string>{"en-US", "de-DE"}));
    EXPECT_EQ(h.prompt_auto_id, 1);

    ASSERT_EQ(read(head("tdt"),
                   [](GgufWriter& w) {
                       w.set_string("stt.parakeet.encoder.att_context_style", "chunked_limited_with_rc");
                       // This style takes its contexts from three separate menus, and each needs
                       // at least one entry. Their lengths may differ, as 2, 2 and 1 do here.
                       w.set_i32s("stt.parakeet.encoder.att_chunk_left_choices", {70, 35});
                       w.set_i32s("stt.parakeet.encoder.att_chunk_chunk_choices", {1, 2});
                       w.set_i32s("stt.parakeet.encoder.att_chunk_right_choices", {0});
                   },
                   &h)
                  .first,
              0);
    EXPECT_EQ(h.att_context_style, ATT_CHUNKED_LIMITED_WITH_RC);
    EXPECT_EQ(h.att_chunk_chunk_choices, (std::vector<int32_t>{1, 2}));

    // No prompt: a count of 0 reads no other prompt key.
    ASSERT_EQ(read(head("tdt"),
                   [](GgufWriter& w) {
                       w.set_u32("stt.parakeet.prompt.num_prompts", 0);
                       // A number where a string array belongs: reading this key would fail, so
                       // success shows that the reader stops at the count of 0.
                       w.set_u32("stt.parakeet.prompt.dictionary.locales", 3);
                   },
                   &h)
                  .first,
              0);
    EXPECT_FALSE(h.has_prompt);
}

// Each case makes one kind of mistake in an otherwise valid file and expects the exact message. A
// value that would fit is still refused when its stored type is wrong, such as d_model = 8 written
// as i32. Optional keys may be absent, but when present they must have the right type.
TEST(ParakeetHParams, KeyFailures) {
    struct Case {
        const char* what;
        ParakeetShape shape;
        Change change;
        std::string message;
    };
    // Sets the style alone and leaves both contexts at -1, which this style cannot work with. The
    // two chunked failures near the end of the table build on it.
    const auto chunked = [](GgufWriter& w) { w.set_string("stt.parakeet.encoder.att_context_style", "chunked_limited"); };
    const Case cases[] = {
        {"no n_layers", head("tdt"), [](GgufWriter& w) { w.remove("stt.parakeet.encoder.n_layers"); },
         "parakeet: required KV \"stt.parakeet.encoder.n_layers\" missing or wrong type"},
        {"d_model as i32", head("tdt"), [](GgufWriter& w) { w.set_i32("stt.parakeet.encoder.d_model", 8); },
         "parakeet: required KV \"stt.parakeet.encoder.d_model\" missing or wrong type"},
        {"use_bias as u32", head("tdt"), [](GgufWriter& w) { w.set_u32("stt.parakeet.encoder.use_bias", 1); },
         "parakeet: optional KV \"stt.parakeet.encoder.use_bias\" has wrong type"},
        {"left context as u32", head("tdt"), [](GgufWriter& w) { w.set_u32("stt.parakeet.encoder.att_context_left", 7); },
         "parakeet: optional KV \"stt.parakeet.encoder.att_context_left\" has wrong type"},
        {"menu of strings", head("tdt"),
         [](GgufWriter& w) { w.set_strings("stt.parakeet.encoder.att_context_size_choices", {"70"}); },
         "parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)"},
        {"menu of three", head("tdt"),
         [](GgufWriter& w) {
             // Matches the menu's first pair, so the odd length is the one thing left to refuse.
             context(w, 70, 13);
             w.set_i32s("stt.parakeet.encoder.att_context_size_choices", {70, 13, 5});
         },
         "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 3 (expected pairs)"},
        {"empty menu", head("tdt"), [](GgufWriter& w) { w.set_i32s("stt.parakeet.encoder.att_context_size_choices", {}); },
         "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 0 (expected pairs)"},
        {"menu against the contexts", head("tdt"),
         [](GgufWriter& w) {
             // (70, 6) does occur in the menu, but as its second pair. The contexts must match
             // entry 0, so this is still refused.
             context(w, 70, 6);
             w.set_i32s("stt.parakeet.encoder.att_context_size_choices", {70, 13, 70, 6});
         },
         "parakeet: att_context_size_choices[0] = (70, 13) but att_context_left/right = (70, 6); GGUF is inconsistent"},
        {"chunk menu of floats", head("tdt"),
         [](GgufWriter& w) { w.set_f32s("stt.parakeet.encoder.att_chunk_chunk_choices", {1.0f}); },
         "parakeet: stt.parakeet.encoder.att_chunk_chunk_choices has wrong type (expected int32 array)"},
        {"with_rc without a chunk menu", head("tdt"),
         [](GgufWriter& w) {
             // The chunk menu is left out while the other two are filled, which gives the counts
             // 2/0/1 in the message, in the order left, chunk, right.
             w.set_string("stt.parakeet.encoder.att_context_style", "chunked_limited_with_rc");
             w.set_i32s("stt.parakeet.encoder.att_chunk_left_choices", {70, 35});
             w.set_i32s("stt.parakeet.encoder.att_chunk_right_choices", {0});
         },
         "parakeet: att_context_style=chunked_limited_with_rc requires non-empty att_chunk_{left,chunk,right}_choices "
         "arrays in the GGUF; got 2/0/1 entries"},
        {"style", head("tdt"), [](GgufWriter& w) { w.set_string("stt.parakeet.encoder.att_context_style", "chunked"); },
         "parakeet: unsupported att_context_style \"chunked\" (allowed: regular, chunked_limited, "
         "chunked_limited_with_rc)"},
        {"conv norm", head("tdt"), [](GgufWriter& w) { w.set_string("stt.parakeet.encoder.conv_norm_type", "group_norm"); },
         "parakeet: unsupported conv_norm_type \"group_norm\" (allowed: batch_norm, layer_norm)"},
        {"head", head("tdt"), [](GgufWriter& w) { w.set_string("stt.parakeet.head_kind", "mlp"); },
         "parakeet: unsupported head_kind \"mlp\" (allowed: tdt, rnnt, ctc)"},
        {"no joint activation", head("rnnt"), [](GgufWriter& w) { w.remove("stt.parakeet.joint.activation"); },
         "parakeet: required KV \"stt.parakeet.joint.activation\" missing or wrong type"},
        {"no durations", head("tdt"), [](GgufWriter& w) { w.remove("stt.parakeet.tdt.durations"); },
         "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)"},
        {"durations of floats", head("tdt"), [](GgufWriter& w) { w.set_f32s("stt.parakeet.tdt.durations", {1.0f}); },
         "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)"},
        {"max_symbols as i32", head("tdt"), [](GgufWriter& w) { w.set_i32("stt.parakeet.tdt.max_symbols", 3); },
         "parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type"},
        {"no f_max", head("ctc"), [](GgufWriter& w) { w.remove("stt.frontend.f_max"); },
         "parakeet: required KV \"stt.frontend.f_max\" missing or wrong type"},
        {"four durations, five outputs", head("tdt"),
         [](GgufWriter& w) { w.set_i32s("stt.parakeet.tdt.durations", {0, 1, 2, 3}); },
         "parakeet: stt.parakeet.tdt.durations length (4) must equal joint.num_extra_outputs (5)"},
        {"a negative duration", head("tdt"),
         [](GgufWriter& w) { w.set_i32s("stt.parakeet.tdt.durations", {0, 1, -1, 3, -2}); },
         "parakeet: stt.parakeet.tdt.durations contains negative value -1"},
        {"rnnt with extra outputs", head("rnnt"),
         [](GgufWriter& w) { w.set_u32("stt.parakeet.joint.num_extra_outputs", 1); },
         "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got 1)"},
        {"n_fft 400", head("tdt"), [](GgufWriter& w) { w.set_u32("stt.frontend.n_fft", 400); },
         "parakeet: frontend n_fft (400) must be a power of 2 (radix-2 FFT requirement)"},
        // u32 keys keep their bit pattern: 2^31 reads as negative.
        {"subsampling 2^31", head("tdt"),
         [](GgufWriter& w) { w.set_u32("stt.parakeet.encoder.subsampling_factor", 0x80000000u); },
         "parakeet: encoder hparams must be positive"},
        {"max_symbols 2^31", head("tdt"), [](GgufWriter& w) { w.set_u32("stt.parakeet.tdt.max_symbols", 0x80000000u); },
         "parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got -2147483648)"},
        // Prompt.
        {"num_prompts as i32", head("tdt"), [](GgufWriter& w) { w.set_i32("stt.parakeet.prompt.num_prompts", 2); },
         "parakeet: required KV \"stt.parakeet.prompt.num_prompts\" missing or wrong type"},
        {"no prompt hidden", head("tdt"),
         [](GgufWriter& w) {
             // The count stays at 2, and a count above 0 is what makes the other prompt keys
             // required.
             prompt_keys(w);
             w.remove("stt.parakeet.prompt.hidden");
         },
         "parakeet: required KV \"stt.parakeet.prompt.hidden\" missing or wrong type"},
        {"locales of numbers", head("tdt"),
         [](GgufWriter& w) {
             prompt_keys(w);
             // Overwrites the string array with numbers. A wrong type and a missing key give
             // different messages, so each has its own case, here and for the indices.
             w.set_i32s("stt.parakeet.prompt.dictionary.locales", {1});
         },
         "parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)"},
        {"no locales", head("tdt"),
         [](GgufWriter& w) {
             prompt_keys(w);
             w.remove("stt.parakeet.prompt.dictionary.locales");
         },
         "parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0"},
        {"indices of strings", head("tdt"),
         [](GgufWriter& w) {
             prompt_keys(w);
             w.set_strings("stt.parakeet.prompt.dictionary.indices", {"0"});
         },
         "parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)"},
        {"no indices", head("tdt"),
         [](GgufWriter& w) {
             prompt_keys(w);
             w.remove("stt.parakeet.prompt.dictionary.indices");
         },
         "parakeet: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0"},
        {"dictionary lengths", head("tdt"),
         [](GgufWriter& w) {
             prompt_keys(w);
             // One index for two locales: the arrays are parallel, entry i of one belonging to
             // entry i of the other, so their lengths must agree.
             w.set_i32s("stt.parakeet.prompt.dictionary.indices", {0});
         },
         "parakeet: prompt dictionary locales/indices length mismatch (2 vs 1)"},
        {"auto_id as i32", head("tdt"),
         [](GgufWriter& w) {
             prompt_keys(w);
             // Zero would be a valid prompt index, so the signed type is the sole reason for the
             // refusal.
             w.set_i32("stt.parakeet.prompt.auto_id", 0);
         },
         "parakeet: required KV \"stt.parakeet.prompt.auto_id\" missing or wrong type"},
        {"prompt activation", head("tdt"),
         [](GgufWriter& w) {
             prompt_keys(w);
             w.set_string("stt.parakeet.prompt.activation", "gelu");
         },
         "parakeet: unsupported prompt activation \"gelu\" (only \"relu\" is implemented)"},
        {"prompt hidden 0", head("tdt"),
         [](GgufWriter& w) {
             prompt_keys(w);
             w.set_u32("stt.parakeet.prompt.hidden", 0);
         },
         "parakeet: prompt.hidden must be > 0 (got 0)"},
        {"prompt index", head("tdt"),
         [](GgufWriter& w) {
             prompt_keys(w);
             // Two prompts allow the indices 0 and 1, so 2 is the first value past the end.
             w.set_i32s("stt.parakeet.prompt.dictionary.indices", {0, 2});
         },
         "parakeet: prompt dictionary index 2 out of range [0, 2)"},
        {"auto_id 2 of 2 prompts", head("tdt"),
         [](GgufWriter& w) {
             prompt_keys(w);
             w.set_u32("stt.parakeet.prompt.auto_id", 2);
         },
         "parakeet: prompt.auto_id 2 out of range [0, 2)"},
        // A chunked model whose attention chunk would hold no key frame.
        {"chunked without a right context", head("rnnt"), chunked,
         "parakeet: att_context_style=chunked_limited with att_context_left=-1, att_context_right=-1 leaves no key "
         "frame visible to any query (needs att_context_right >= 0 and att_context_left > -(att_context_right + 1))"},
        {"chunked with a whole chunk of negative left context", head("rnnt"),
         [&](GgufWriter& w) {
             chunked(w);
             // A right context of 13 makes a chunk of 14 frames. A left context of -14 cuts all 14
             // away, so no query would have a key frame to attend to.
             context(w, -14, 13);
         },
         "parakeet: att_context_style=chunked_limited with att_context_left=-14, att_context_right=13 leaves no key "
         "frame visible to any query (needs att_context_right >= 0 and att_context_left > -(att_context_right + 1))"},
    };
    // All rows share status 4, so the message is what tells one failed check from another.
    for (const Case& c : cases) {
        const auto [status, message] = read(c.shape, c.change);
        EXPECT_EQ(status, 4) << c.what;
        EXPECT_EQ(message, c.message) << c.what;
    }
    // The mend leaves the chunked contexts that see a frame alone.
    for (const auto& [left, right] : {std::pair{-13, 13}, std::pair{0, 0}, std::pair{70, 13}}) {
        // The first pair is the edge: with a chunk of 14 frames, -13 is greater than -14 and
        // leaves one frame visible. (0, 0) is the smallest plain chunk, a single frame.
        EXPECT_EQ(read(head("rnnt"),
                       [&](GgufWriter& w) {
                           chunked(w);
                           context(w, left, right);
                       })
                      .first,
                  0)
            << left << ", " << right;
    }
}

// Every validation rule in its order: with all rules broken the first is
// reported; mending them one by one brings each next rule's message.
TEST(ParakeetHParams, ValidationOrder) {
    // A change that breaks one validation rule, and the message expected when that rule is the
    // first one still broken.
    struct Rule {
        Change change;
        std::string message;
    };
    // The row order is the order of the reader's checks, so a new check needs its row at the
    // matching place. Some messages depend on rows further down: win_length 600 is compared with
    // an n_fft of 400, which the last row sets. The length mismatch (5 against 4) uses the five
    // durations of the row below it. Once the extra outputs are mended to 5, the lengths agree and
    // the negative duration -3 is reached.
    const Rule rules[] = {
        {[](GgufWriter& w) { w.set_u32("stt.parakeet.encoder.n_layers", 0); },
         "parakeet: encoder hparams must be positive"},
        {[](GgufWriter& w) { w.set_u32("stt.parakeet.encoder.n_heads", 3); },
         "parakeet: encoder d_model (8) not divisible by n_heads (3)"},
        {[](GgufWriter& w) { w.set_u32("stt.parakeet.predictor.vocab", 1); },
         "parakeet: predictor hparams must be positive"},
        {[](GgufWriter& w) { w.set_u32("stt.parakeet.joint.hidden", 0); }, "parakeet: joint hparams invalid"},
        {[](GgufWriter& w) { w.set_string("stt.parakeet.joint.activation", "gelu"); },
         "parakeet: unsupported joint activation \"gelu\" (only relu, sigmoid, tanh are implemented)"},
        {[](GgufWriter& w) { w.set_i32s("stt.parakeet.tdt.durations", {}); },
         "parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)"},
        {[](GgufWriter& w) { w.set_u32("stt.parakeet.joint.num_extra_outputs", 4); },
         "parakeet: stt.parakeet.tdt.durations length (5) must equal joint.num_extra_outputs (4)"},
        {[](GgufWriter& w) { w.set_i32s("stt.parakeet.tdt.durations", {0, 1, 2, -3, 4}); },
         "parakeet: stt.parakeet.tdt.durations contains negative value -3"},
        {[](GgufWriter& w) { w.set_u32("stt.parakeet.tdt.max_symbols", 0xfffffffeu); },
         "parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got -2)"},
        {[](GgufWriter& w) { w.set_u32("stt.frontend.hop_length", 0); }, "parakeet: frontend dimensions must be positive"},
        {[](GgufWriter& w) { w.set_u32("stt.frontend.win_length", 600); },
         "parakeet: frontend win_length (600) > n_fft (400)"},
        {[](GgufWriter& w) { w.set_f32("stt.frontend.f_min", 9000.0f); },
         "parakeet: frontend mel band invalid: f_min=9000.000000 f_max=8000.000000"},
        {[](GgufWriter& w) { w.set_f32("stt.frontend.dither", -1.0f); },
         "parakeet: frontend dither must be >= 0 (got -1.000000)"},
        {[](GgufWriter& w) { w.set_string("stt.frontend.type", "stft"); },
         "parakeet: unsupported frontend type \"stft\" (only \"mel\")"},
        {[](GgufWriter& w) { w.set_string("stt.frontend.window", "hamming"); },
         "parakeet: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
        {[](GgufWriter& w) { w.set_string("stt.frontend.normalize", "global"); },
         "parakeet: unsupported frontend normalize \"global\" (only \"per_feature\" and \"none\" are implemented)"},
        {[](GgufWriter& w) { w.set_u32("stt.frontend.n_fft", 400); },
         "parakeet: frontend n_fft (400) must be a power of 2 (radix-2 FFT requirement)"},
    };
    const size_t n = std::size(rules);
    // Each round mends one more rule from the top: round 0 breaks them all, and the last round
    // breaks n_fft alone.
    for (size_t first = 0; first < n; ++first) {
        // Later rules are broken first, so an earlier rule that touches the
        // same key overrides them.
        const auto [status, message] = read(head("tdt"), [&](GgufWriter& w) {
            // Tests i before decrementing it, so the body runs from n - 1 down to first and the
            // unsigned index does not wrap, even for first = 0. The two rows that write the
            // durations rely on this direction: in rounds up to 5 the empty list is written last
            // and wins over the one holding -3.
            for (size_t i = n; i-- > first;) rules[i].change(w);
        });
        EXPECT_EQ(status, 4) << first;
        EXPECT_EQ(message, rules[first].message) << first;
    }
}

// Values that size memory or a loop are refused above limits no real model
// reaches; the limits themselves pass.
TEST(ParakeetHParams, SizesAboveTheirLimits) {
    using transcribe::limits::max_kernel_size;
    using transcribe::limits::max_model_width;
    // Same fields as in the key failures; here the helpers below use the key itself as the label
    // and build the message from the value and the limit.
    struct Case {
        const char* what;
        ParakeetShape shape;
        Change change;
        std::string message;
    };
    // The value is printed unsigned: 0x80000000 has to appear as 2147483648, not as a negative
    // number. The limit must therefore be checked before the value is narrowed to a signed field.
    // The lambda keeps the key as a bare pointer, which is fine for the string literals passed
    // here.
    auto u32 = [](const char* key, uint32_t value, int64_t limit, const char* kind = "tdt") {
        return Case{key, head(kind), [=](GgufWriter& w) { w.set_u32(key, value); },
                    std::string("parakeet: KV \"") + key + "\" = " + std::to_string(value) + " exceeds the limit " +
                        std::to_string(limit)};
    };
    // The signed counterpart, for keys stored as i32. Negative contexts such as -1 are legal, so
    // these rows test the upper end.
    auto i32 = [](const char* key, int32_t value, int64_t limit) {
        return Case{key, head("tdt"), [=](GgufWriter& w) { w.set_i32(key, value); },
                    std::string("parakeet: KV \"") + key + "\" = " + std::to_string(value) + " exceeds the limit " +
                        std::to_string(limit)};
    };
    // Values just above a limit catch an off-by-one, while those near 2^31 and 2^32 catch a value
    // that turns negative or wraps before it is compared. Entry numbers in the menu messages count
    // single values, not pairs: in {-1, -1, 70, 20000} the 20000 is entry 3. That menu starts with
    // (-1, -1) so that it agrees with the default contexts.
    const Case cases[] = {
        u32("stt.parakeet.encoder.n_layers", k_max_layers + 1, k_max_layers),
        u32("stt.parakeet.encoder.d_model", 0x80000000u, max_model_width),
        u32("stt.parakeet.encoder.n_heads", 0xffffffffu, transcribe::limits::max_heads),
        u32("stt.parakeet.encoder.d_ff", max_model_width + 1, max_model_width),
        u32("stt.parakeet.encoder.conv_kernel", max_kernel_size + 2, max_kernel_size),
        u32("stt.parakeet.encoder.subsampling_channels", 0x40000000u, max_model_width),
        u32("stt.parakeet.predictor.hidden", 0x7fffffffu, max_model_width),
        u32("stt.parakeet.predictor.n_layers", k_max_predictor_layers + 1, k_max_predictor_layers),
        u32("stt.parakeet.predictor.vocab", 0xffffffffu, int64_t(transcribe::limits::max_vocab)),
        u32("stt.parakeet.joint.hidden", 0x10001u, max_model_width),
        u32("stt.parakeet.joint.num_extra_outputs", k_max_durations + 1, k_max_durations),
        u32("stt.frontend.num_mels", 513, transcribe::limits::max_num_mels),
        u32("stt.frontend.n_fft", 0x80000000u, transcribe::limits::max_fft_length),
        u32("stt.frontend.hop_length", 0xffffffffu, transcribe::limits::max_fft_length),
        u32("stt.parakeet.prompt.num_prompts", 0x80000000u, max_model_width),
        i32("stt.parakeet.encoder.att_context_left", k_max_context + 1, k_max_context),
        i32("stt.parakeet.encoder.att_context_right", 0x7fffffff, k_max_context),
        i32("stt.parakeet.encoder.conv_context_left", max_kernel_size + 1, max_kernel_size),
        i32("stt.parakeet.encoder.streaming.pre_encode_cache_size", 0x40000000, k_max_context),
        i32("stt.parakeet.encoder.streaming.sampling_frames_first", k_max_context + 1, k_max_context),
        {"menu entry", head("tdt"),
         [](GgufWriter& w) { w.set_i32s("stt.parakeet.encoder.att_context_size_choices", {-1, -1, 70, 20000}); },
         "parakeet: KV \"stt.parakeet.encoder.att_context_size_choices\" entry 3 = 20000 exceeds the limit 16384"},
        {"chunk menu entry", head("tdt"),
         [](GgufWriter& w) { w.set_i32s("stt.parakeet.encoder.att_chunk_right_choices", {0, 0x7fffffff}); },
         "parakeet: KV \"stt.parakeet.encoder.att_chunk_right_choices\" entry 1 = 2147483647 exceeds the limit 16384"},
    };
    // A value over its limit counts as a refused file too, with the same status as a missing key
    // or a broken rule.
    for (const Case& c : cases) {
        const auto [status, message] = read(c.shape, c.change);
        EXPECT_EQ(status, 4) << c.what;
        EXPECT_EQ(message, c.message) << c.what;
    }
    // Several keys sit exactly on their limits in one file, so a check written with >= in place of
    // > would fail here. The chunked style is valid with these contexts, because the right one is
    // not negative.
    EXPECT_EQ(read(head("rnnt"),
                   [](GgufWriter& w) {
                       w.set_string("stt.parakeet.encoder.att_context_style", "chunked_limited");
                       context(w, k_max_context, k_max_context);
                       w.set_u32("stt.parakeet.predictor.n_layers", k_max_predictor_layers);
                       w.set_i32("stt.parakeet.encoder.conv_context_left", max_kernel_size);
                   })
                  .first,
              0);
}

}  // namespace
