/*
 * Edits small in-memory GGUF key sets, reads them with read_sensevoice_hparams, and checks the
 * status, the parsed fields and the error text caught by LogCapture. The table tests start each
 * case from the same default keys, change one of them, and expect status 4 with one specific
 * message. The last two tests need no keys at all: the language lookup works on a hand-filled
 * SenseVoiceHParams, and greedy_ctc runs on hand-made score rows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/limits.h"
#include "models/sensevoice/sensevoice.h"
#include "support/log_capture.h"
#include "support/sensevoice_fixture.h"

namespace {

using namespace transcribe::sensevoice;
using test_support::GgufWriter;
using test_support::LogCapture;

TEST(SenseVoiceHParams, ValidKeys) {
    GgufWriter w;
    test_support::add_sensevoice_keys(w, {});
    SenseVoiceHParams h;
    ASSERT_EQ(read_sensevoice_hparams(w.gguf(), h), 0);
    EXPECT_EQ(h.n_blocks, 2);
    EXPECT_EQ(h.d_input, 16);
    EXPECT_EQ(h.lang_ja, 11);
    EXPECT_EQ(h.woitn, 15);
    EXPECT_TRUE(h.upscale_samples);
    // A null handle returns 1, a different status from the 4 that bad key contents give in the
    // tests below.
    EXPECT_EQ(read_sensevoice_hparams(nullptr, h), 1);
}

TEST(SenseVoiceHParams, KeyFailures) {
    struct Case {
        const char* what;
        std::function<void(GgufWriter&)> change;
        std::string message;
    };
    // A key that is present with the wrong type fails even when it is optional, as
    // normalize_before shows, and d_model keeps its value 8 so that only its type is wrong. The
    // even kernel and the single block get the same message text, and the printed numbers tell
    // them apart. In the d_input case 16 mels times 7 stacked frames make 112, not 16. Row 16 is
    // the first index past a table of 16 rows.
    const Case cases[] = {
        {"missing n_blocks", [](GgufWriter& w) { w.remove("stt.sensevoice.encoder.n_blocks"); },
         "sensevoice: required KV \"stt.sensevoice.encoder.n_blocks\" missing or wrong type"},
        {"d_model as i32", [](GgufWriter& w) { w.set_i32("stt.sensevoice.encoder.d_model", 8); },
         "sensevoice: required KV \"stt.sensevoice.encoder.d_model\" missing or wrong type"},
        {"missing dither", [](GgufWriter& w) { w.remove("stt.frontend.dither"); },
         "sensevoice: required KV \"stt.frontend.dither\" missing or wrong type"},
        {"normalize_before as u32", [](GgufWriter& w) { w.set_u32("stt.sensevoice.encoder.normalize_before", 1); },
         "sensevoice: optional KV \"stt.sensevoice.encoder.normalize_before\" has wrong type"},
        {"missing woitn", [](GgufWriter& w) { w.remove("stt.sensevoice.special.woitn"); },
         "sensevoice: required KV \"stt.sensevoice.special.woitn\" missing or wrong type"},
        {"even kernel", [](GgufWriter& w) { w.set_u32("stt.sensevoice.encoder.kernel_size", 4); },
         "sensevoice: encoder hparams invalid (n_blocks=2 tp_blocks=1 d_model=8 d_input=16 n_heads=2 d_ff=16 "
         "kernel=4 \xE2\x80\x94 kernel must be positive and odd)"},
        {"one block", [](GgufWriter& w) { w.set_u32("stt.sensevoice.encoder.n_blocks", 1); },
         "sensevoice: encoder hparams invalid (n_blocks=1 tp_blocks=1 d_model=8 d_input=16 n_heads=2 d_ff=16 "
         "kernel=3 \xE2\x80\x94 kernel must be positive and odd)"},
        {"heads", [](GgufWriter& w) { w.set_u32("stt.sensevoice.encoder.n_heads", 3); },
         "sensevoice: encoder d_model (8) not divisible by n_heads (3)"},
        {"zero hop", [](GgufWriter& w) { w.set_u32("stt.frontend.hop_length", 0); },
         "sensevoice: frontend dimensions must be positive"},
        {"d_input", [](GgufWriter& w) { w.set_u32("stt.frontend.lfr_m", 7); },
         "sensevoice: encoder d_input (16) must equal num_mels (16) \xC3\x97 lfr_m (7) = 112"},
        {"attention", [](GgufWriter& w) { w.set_string("stt.sensevoice.encoder.attention_type", "mha"); },
         "sensevoice: unsupported attention type \"mha\" (only \"sanm\" is implemented)"},
        {"frontend", [](GgufWriter& w) { w.set_string("stt.frontend.type", "mel"); },
         "sensevoice: unsupported frontend type \"mel\" (only \"kaldi_fbank_lfr\" is implemented)"},
        {"window", [](GgufWriter& w) { w.set_string("stt.frontend.window", "hann"); },
         "sensevoice: unsupported frontend window \"hann\" (only \"hamming\" is implemented)"},
        {"normalize", [](GgufWriter& w) { w.set_string("stt.frontend.normalize", "global"); },
         "sensevoice: unsupported frontend normalize \"global\" (only \"per_feature\" is implemented)"},
        {"fbank style", [](GgufWriter& w) { w.set_string("stt.frontend.fbank_style", "librosa"); },
         "sensevoice: unsupported fbank_style \"librosa\" (only \"kaldi_htk\" is implemented)"},
        {"row outside the table", [](GgufWriter& w) { w.set_u32("stt.sensevoice.special.lang_ko", 16); },
         "sensevoice: special row index 16 outside the query table [0, 16)"},
    };
    // The writer is rebuilt for each case, so one edit cannot leak into the next. The defaults go
    // in first because the edit removes or overwrites one of them.
    for (const Case& c : cases) {
        GgufWriter w;
        test_support::add_sensevoice_keys(w, {});
        c.change(w);
        LogCapture log;
        SenseVoiceHParams h;
        EXPECT_EQ(read_sensevoice_hparams(w.gguf(), h), 4) << c.what;
        // The captured lines are indexed only if there are some, so a case that logs nothing still
        // fails with a readable message.
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << c.what << "\n" << (log.empty() ? "" : log.lines()[0].second);
    }
}

// Keys that size memory or a loop are bounded before anything is built from
// them; one case per key, with a value a damaged file could hold.
TEST(SenseVoiceHParams, SizesAboveTheirLimits) {
    struct Case {
        const char* key;
        uint32_t value;
        std::string message;
    };
    // Builds the expected line from the same three parts the reader prints. The value stays
    // unsigned: 0xffffffff has to appear as 4294967295, not as -1.
    auto over = [](const char* key, uint32_t value, int64_t limit) {
        return Case{key, value,
                    std::string("sensevoice: KV \"") + key + "\" = " + std::to_string(value) + " exceeds the limit " +
                        std::to_string(limit)};
    };
    // Values from 0x80000000 up do not fit a signed 32-bit integer. Narrowed before the check they
    // would turn negative and pass below an upper limit, so these cases also hold the order of
    // check and conversion in place. The last entry gets past the limit on its own key, but 2 +
    // 111 = 113 blocks is one more than the 112 allowed for both counts together.
    const Case cases[] = {
        over("stt.sensevoice.encoder.n_blocks", 0x7fffffff, k_max_encoder_blocks),
        over("stt.sensevoice.encoder.tp_blocks", 0xffffffff, k_max_encoder_blocks),
        over("stt.sensevoice.encoder.d_model", 0x80000000, transcribe::limits::max_model_width),
        over("stt.sensevoice.encoder.d_input", 0x10001, transcribe::limits::max_model_width),
        over("stt.sensevoice.encoder.n_heads", 0x40000000, transcribe::limits::max_heads),
        over("stt.sensevoice.encoder.d_ff", 0x7fffffff, transcribe::limits::max_model_width),
        over("stt.sensevoice.encoder.kernel_size", 1025, transcribe::limits::max_kernel_size),
        over("stt.frontend.num_mels", 513, transcribe::limits::max_num_mels),
        over("stt.frontend.sample_rate", 0xffffffff, transcribe::limits::max_sample_rate),
        over("stt.frontend.n_fft", 0x40000000, transcribe::limits::max_fft_length),
        over("stt.frontend.win_length", 0x40000001, transcribe::limits::max_fft_length),
        over("stt.frontend.hop_length", 32769, transcribe::limits::max_fft_length),
        over("stt.frontend.lfr_m", 65, transcribe::limits::max_lfr),
        over("stt.frontend.lfr_n", 0x80000000, transcribe::limits::max_lfr),
        {"stt.sensevoice.encoder.tp_blocks", 111,
         "sensevoice: n_blocks (2) + tp_blocks (111) exceed the 112 blocks the encoder graph holds"},
    };
    for (const Case& c : cases) {
        GgufWriter w;
        test_support::add_sensevoice_keys(w, {});
        w.set_u32(c.key, c.value);
        LogCapture log;
        SenseVoiceHParams h;
        EXPECT_EQ(read_sensevoice_hparams(w.gguf(), h), 4) << c.key;
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << c.message << "\n"
                                                              << (log.empty() ? "" : log.lines()[0].second);
    }
    // The limits themselves are accepted.
    GgufWriter w;
    test_support::add_sensevoice_keys(w, {});
    w.set_u32("stt.frontend.win_length", transcribe::limits::max_fft_length);
    w.set_u32("stt.frontend.hop_length", transcribe::limits::max_fft_length);
    // The default n_blocks is 2, so the sum lands exactly on the limit, the largest total that may
    // pass.
    w.set_u32("stt.sensevoice.encoder.tp_blocks", k_max_encoder_blocks - 2);
    SenseVoiceHParams h;
    EXPECT_EQ(read_sensevoice_hparams(w.gguf(), h), 0);
}

TEST(SenseVoiceHParams, LanguageRows) {
    SenseVoiceHParams h;
    // The rows are all different, so a lookup that picks the wrong field cannot give the right
    // number by chance.
    h.lang_auto = 0;
    h.lang_zh = 3;
    h.lang_en = 4;
    h.lang_yue = 7;
    h.lang_ja = 11;
    h.lang_ko = 12;
    h.lang_nospeech = 13;
    // Null, empty, "auto" and unknown names all end on the lang_auto row. Matching is
    // case-sensitive: "en" gives 4, while "EN" counts as unknown and gives 0.
    const std::pair<const char*, int32_t> cases[] = {
        {nullptr, 0}, {"", 0}, {"auto", 0}, {"zh", 3}, {"en", 4}, {"yue", 7}, {"ja", 11},
        {"ko", 12}, {"nospeech", 13}, {"fr", 0}, {"EN", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_lid_idx(h, c.first), c.second) << (c.first ? c.first : "null");
}

TEST(SenseVoiceCtc, GreedyCollapse) {
    // Frames as arg-max ids over a vocabulary of 4; blank is 0.
    struct Case {
        std::vector<int> argmax;
        std::vector<int32_t> ids;
    };
    // In 2, 2, 0, 2 the second 2 repeats the frame before it and is dropped, the blank emits
    // nothing but ends the repeat, and the last 2 is emitted again, which gives 2, 2. In 1, 2, 1,
    // 0, 0, 3 the second 1 stays, because a frame is compared only with its direct predecessor.
    // With no frames the score pointer may be null and must not be read.
    const Case cases[] = {
        {{2, 2, 0, 2}, {2, 2}},
        {{2, 2, 2}, {2}},
        {{0, 0, 0}, {}},
        {{1, 2, 1, 0, 0, 3}, {1, 2, 1, 3}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        // Each frame is a row of four scores, with -0.1 at the wanted id and -5 elsewhere. Frame 1
        // with id 2 is therefore written at index 1 * 4 + 2 = 6. The rows are not normalised, as
        // the decode depends only on which score is highest.
        std::vector<float> probs(c.argmax.size() * 4, -5.0f);
        for (size_t t = 0; t < c.argmax.size(); ++t) probs[t * 4 + static_cast<size_t>(c.argmax[t])] = -0.1f;
        // The stale 99 shows that the decoder replaces the output instead of appending to it.
        std::vector<int32_t> ids = {99};
        greedy_ctc(probs.data(), static_cast<int>(c.argmax.size()), 4, ids);
        EXPECT_EQ(ids, c.ids);
    }
    // Ties go to the lowest id; a vocabulary below two emits nothing.
    std::vector<float> tie = {-1.0f, -0.5f, -0.5f};
    // Ids 1 and 2 share the top score of -0.5, so 1 is expected.
    std::vector<int32_t> ids;
    greedy_ctc(tie.data(), 1, 3, ids);
    EXPECT_EQ(ids, std::vector<int32_t>{1});
    std::vector<float> one = {0.0f, 0.0f};
    // ids still holds the 1 from the call before, so an empty result also shows that the output is
    // cleared when nothing is decoded.
    greedy_ctc(one.data(), 2, 1, ids);
    EXPECT_TRUE(ids.empty());
}

}  // namespace
