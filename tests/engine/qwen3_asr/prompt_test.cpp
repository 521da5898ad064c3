// Encoder timing, chunk packing and the position table; the language hint,
// the ChatML prompt and the transcript parse.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/qwen3_asr/fixture.h"

namespace {

using namespace transcribe::qwen3_asr;
using transcribe::Tokenizer;
using qwen3_test::Loaded;
using qwen3_test::ModelFile;

// Only the window length is set and the other fields keep their defaults, which is enough for the
// timing, packing and mask functions tested below.
QwenAsrHParams window(int32_t n_window) {
    QwenAsrHParams h;
    h.enc_n_window = n_window;
    return h;
}

// A chunk is two windows long, and the stem halves its frames three times, rounding up: 100
// becomes 50, 25, 13. For 250 frames with window 50 there are three chunks, the last of 50 frames
// and so 7 tokens. Padded to full chunks that makes 3 * 13 = 39 tokens, of which 2 * 13 + 7 = 33
// are real. No frames or no window gives zero chunks and zero tokens instead of a division by
// zero.
TEST(Qwen3AsrEncoderTiming, Rows) {
    struct Row {
        int32_t frames, n_window;
        // The expected timing is filled by position, so reordering the fields of EncoderTiming
        // would silently shift the numbers in the table.
        EncoderTiming t;
    };
    const Row rows[] = {
        {100, 50, {100, 100, 1, 100, 13, 13, 13, 13}},
        {101, 50, {101, 100, 2, 1, 13, 1, 26, 14}},
        {250, 50, {250, 100, 3, 50, 13, 7, 39, 33}},
        {1, 50, {1, 100, 1, 1, 13, 1, 13, 1}},
        {40, 8, {40, 16, 3, 8, 2, 1, 6, 5}},
        {0, 50, {0, 100, 0, 0, 0, 0, 0, 0}},
        {100, 0, {100, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Row& r : rows) {
        const EncoderTiming t = compute_encoder_timing(r.frames, window(r.n_window));
        SCOPED_TRACE(std::to_string(r.frames) + " frames, window " + std::to_string(r.n_window));
        EXPECT_EQ(t.n_mel_frames, r.t.n_mel_frames);
        EXPECT_EQ(t.chunk_frames, r.t.chunk_frames);
        EXPECT_EQ(t.n_chunks, r.t.n_chunks);
        EXPECT_EQ(t.last_chunk_frames, r.t.last_chunk_frames);
        EXPECT_EQ(t.per_chunk_aftercnn, r.t.per_chunk_aftercnn);
        EXPECT_EQ(t.last_chunk_aftercnn, r.t.last_chunk_aftercnn);
        EXPECT_EQ(t.padded_tokens, r.t.padded_tokens);
        EXPECT_EQ(t.T_enc, r.t.T_enc);
    }
}

TEST(Qwen3AsrEncoderTiming, PackedChunksAndMask) {
    // Two bands of 5 frames in chunks of 4: the second chunk holds frame 4
    // and three zeros.
    const EncoderTiming t = compute_encoder_timing(5, window(2));
    ASSERT_EQ(t.n_chunks, 2);
    const std::vector<float> mel = {0, 1, 2, 3, 4, 10, 11, 12, 13, 14};
    // The buffer starts with a stray value to show that packing replaces the contents instead of
    // appending to them.
    std::vector<float> packed = {99};
    pack_mel_chunks(mel.data(), 2, 5, t, packed);
    // The input holds all frames of one band before the next band, while the output goes chunk by
    // chunk, then band, then frame. Frame 4 of the second band lands at index (1 * 2 + 1) * 4 =
    // 12, which holds 14.
    EXPECT_EQ(packed, (std::vector<float>{0, 1, 2, 3, 10, 11, 12, 13, 4, 0, 0, 0, 14, 0, 0, 0}));
    const std::vector<float> mask = build_cu_seqlens_mask(t, window(2));
    EXPECT_EQ(mask.size(), size_t(t.T_enc) * size_t(t.T_enc));
    // The mask is added to the attention scores, so zeros everywhere let each token attend to
    // every other, across chunk borders too.
    for (float v : mask) EXPECT_EQ(v, 0.0f);
}

TEST(Qwen3AsrEncoderTiming, SplitHalfSinusoids) {
    const std::vector<float> pe = build_sinusoid_pe(8, 3, 10000.0f);
    ASSERT_EQ(pe.size(), 24u);
    // With 8 channels there are 4 frequencies, and the step divides by 4 - 1 = 3 so that the last
    // one is exactly 1/10000 of the first.
    const double inc = std::log(10000.0) / 3.0;
    for (int p = 0; p < 3; ++p) {
        for (int i = 0; i < 4; ++i) {
            const double a = p * std::exp(-inc * i);
            // Each position has its 4 sines first and then its 4 cosines; the two are not
            // interleaved. Swapping the layouts would keep the size but change the encoder's
            // output.
            EXPECT_NEAR(pe[size_t(p * 8 + i)], std::sin(a), 1e-6);
            EXPECT_NEAR(pe[size_t(p * 8 + 4 + i)], std::cos(a), 1e-6);
        }
    }
    // An odd width cannot be split into two halves, so 7 by 3 gives 21 zeros instead of an error.
    // A zero width or length gives an empty table.
    for (auto [channels, length] : {std::pair{7, 3}, std::pair{0, 3}, std::pair{8, 0}}) {
        const std::vector<float> zeros = build_sinusoid_pe(channels, length, 10000.0f);
        EXPECT_EQ(zeros.size(), size_t(std::max(channels, 0) * std::max(length, 0)));
        for (float v : zeros) EXPECT_EQ(v, 0.0f);
    }
}

// The model is loaded once and shared by the tests of this suite, so they must not change it.
// model() returns a const reference, and a test that needs another tokenizer works on a copy.
class Qwen3AsrPrompt : public ::testing::Test {
protected:
    static void SetUpTestSuite() { loaded_ = new Loaded(ModelFile{}.load("qwen3_prompt.gguf")); }
    static void TearDownTestSuite() {
        delete loaded_;
        // Clearing the pointer after the delete means a repeated set-up starts from null and not
        // from a dangling address.
        loaded_ = nullptr;
    }
    const QwenAsrModel& model() const { return loaded_->qwen(); }
    int32_t id(const std::string& piece) const { return model().text_tokenizer.find(piece); }
    static Loaded* loaded_;
};
Loaded* Qwen3AsrPrompt::loaded_ = nullptr;

TEST_F(Qwen3AsrPrompt, PromptAroundTheAudioSpan) {
    ASSERT_EQ(loaded_->status, TRANSCRIBE_OK);
    const QwenAsrHParams& h = model().hparams;
    const ChatTokens& c = model().chat;
    // Both outputs start with leftovers, to show that the builder clears them first.
    std::vector<int32_t> prompt = {1, 2};
    std::vector<int64_t> positions = {5};
    build_prompt_tokens(h, c, 1, nullptr, prompt, positions);
    EXPECT_EQ(prompt, (std::vector<int32_t>{c.im_start_id, c.system_id, c.newline_id, c.im_end_id, c.newline_id,
                                             c.im_start_id, c.user_id, c.newline_id, h.audio_start_token_id,
                                             h.audio_token_id, h.audio_end_token_id, c.im_end_id, c.newline_id,
                                             c.im_start_id, c.assistant_id, c.newline_id}));
    // Nine tokens come before the audio: five for the empty system turn, three that open the user
    // turn, and the audio start marker at index 8.
    EXPECT_EQ(positions, (std::vector<int64_t>{9}));
    // T_enc 1: 16 tokens, the audio at 9, six after it.
    EXPECT_EQ(prompt.size(), 16u);
    EXPECT_EQ(prompt.size() - k_prefix_len - 1, 6u);

    std::vector<int32_t> hint;
    ASSERT_EQ(encode_language_prefix(model().text_tokenizer, "de", hint), TRANSCRIBE_OK);
    build_prompt_tokens(h, c, 3, &hint, prompt, positions);
    EXPECT_EQ(positions, (std::vector<int64_t>{9, 10, 11}));
    // Without audio or hint the prompt has 15 tokens. Three audio tokens and the three ids of the
    // German hint make 21.
    EXPECT_EQ(prompt.size(), 15u + 3u + hint.size());
    // The hint must come last, after the assistant header, so that the model continues its answer
    // from the language already written there.
    EXPECT_EQ(std::vector<int32_t>(prompt.end() - static_cast<long>(hint.size()), prompt.end()), hint);
}

TEST_F(Qwen3AsrPrompt, LanguageHints) {
    const Tokenizer& tok = model().text_tokenizer;
    std::vector<int32_t> ids;
    ASSERT_EQ(encode_language_prefix(tok, "de", ids), TRANSCRIBE_OK);
    // The hint is spelled as the model itself would begin an answer, with the language's English
    // name and then the text marker; the code "de" does not appear in it.
    EXPECT_EQ(ids, (std::vector<int32_t>{id("language"), id("\xC4\xA0German"), id("<asr_text>")}));
    ASSERT_EQ(encode_language_prefix(tok, "en", ids), TRANSCRIBE_OK);
    EXPECT_EQ(tok.decode(ids.data(), static_cast<int32_t>(ids.size())), "language English<asr_text>");
    struct Row {
        const char* code;
        transcribe_status status;
    };
    // Codes are matched exactly; the table knows fil and yue, not tl or zh-CN.
    for (const Row& r : {Row{"EN", TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE}, Row{"tl", TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE},
                         Row{"zh-CN", TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE}, Row{"", TRANSCRIBE_ERR_INVALID_ARGUMENT},
                         Row{nullptr, TRANSCRIBE_ERR_INVALID_ARGUMENT}}) {
        // A leftover id is put in before each call, so the empty check shows that a refused code
        // clears the output and no earlier hint can slip into a prompt.
        ids = {1};
        EXPECT_EQ(encode_language_prefix(tok, r.code, ids), r.status) << (r.code ? r.code : "null");
        EXPECT_TRUE(ids.empty());
    }
    // fil and yue pass the table; this vocabulary then cannot spell their names.
    for (const char* code : {"fil", "yue"}) {
        test_support::LogCapture log;
        // Only the status for an unknown code is ruled out here, since the failure comes later,
        // when the name has to be encoded.
        EXPECT_NE(encode_language_prefix(tok, code, ids), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE) << code;
    }
    {
        test_support::LogCapture log;
        EXPECT_EQ(encode_language_prefix(tok, "EN", ids), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "qwen3_asr: no canonical publisher name for language=\"EN\""));
    }
}

TEST_F(Qwen3AsrPrompt, HintNeedsAnEncoderAndTheMarker) {
    // This is a copy, because the loaded tokenizer is shared by the suite. It still has the
    // marker, so the missing merges alone explain the failure.
    Tokenizer no_merges = model().text_tokenizer;
    no_merges.merge_ranks.clear();
    std::vector<int32_t> ids;
    test_support::LogCapture log;
    EXPECT_EQ(encode_language_prefix(no_merges, "en", ids), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                        "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint"));
    Tokenizer no_marker = model().text_tokenizer;
    // The marker is taken out of both the piece table and the set of special pieces, so that
    // neither lookup can still find it.
    no_marker.piece_to_id.erase("<asr_text>");
    no_marker.special_pieces.erase("<asr_text>");
    EXPECT_EQ(encode_language_prefix(no_marker, "en", ids), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "qwen3_asr: tokenizer vocab missing <asr_text> special token"));
}

// The text is what follows the first marker, kept as it is, leading space included; with no marker
// the whole string is text. The language is reported only when no hint was given and the part
// before the marker is "language", one space and a known name in its exact case. Whitespace after
// the name is dropped, so "German \n" still gives "de", but a tab or a second space before the
// name gives no language, though the text is still returned.
TEST(Qwen3AsrTranscript, ParseRows) {
    struct Row {
        const char* decoded;
        bool hint;
        const char* text;
        const char* language;
    };
    const Row rows[] = {
        {"language English<asr_text>Hello there.", false, "Hello there.", "en"},
        {"language German \n<asr_text> Guten Tag", false, " Guten Tag", "de"},
        {"language english<asr_text>hi", false, "hi", ""},
        {"language Klingon<asr_text>hi", false, "hi", ""},
        {"language English<asr_text>", false, "", "en"},
        {"no marker at all", false, "no marker at all", ""},
        {"<asr_text>hi language English", false, "hi language English", ""},
        {" language\tEnglish<asr_text>x", false, "x", ""},
        {"language English<asr_text>hi", true, "hi", ""},
        {"<asr_text> hi<asr_text> again", true, " hi<asr_text> again", ""},
        {"language  English<asr_text>x", false, "x", ""},
    };
    for (const Row& r : rows) {
        const Transcript t = parse_transcript(r.decoded, r.hint);
        EXPECT_EQ(t.text, r.text) << r.decoded;
        EXPECT_EQ(t.language, r.language) << r.decoded;
    }
    EXPECT_STREQ(language_code_of("Filipino"), "fil");
    EXPECT_STREQ(language_code_of("Cantonese"), "yue");
    // Names are matched with their capital letter, and an unknown one returns null, so callers
    // must check the result before using it as a string.
    EXPECT_EQ(language_code_of("english"), nullptr);
}

}  // namespace
