// The qwen3_asr batched run: the batched encoder against the single one
// (each utterance's padded keys hidden), batched texts against single runs
// and per-utterance statuses on the planted chain, the
// serial path and its rules, the language hint's status and the batched
// cache's reuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/blocks/graph_harness.h"
#include "engine/qwen3_asr/fixture.h"
#include "ggml-backend.h"
#include "support/batch_paths.h"
#include "support/engine_threads.h"
#include "support/scoped_env.h"

namespace qwen3_batch_test {

using namespace transcribe::qwen3_asr;
using qwen3_test::Loaded;
using qwen3_test::ModelFile;
using qwen3_test::piece;
using test_support::LogCapture;
using test_support::ScopedEnv;

using Results = std::vector<transcribe_session::ResultSet>;

// Checks the batched run of small generated models against single runs, from the encoder's numbers
// up to texts, statuses and cache. Tests load a model whose decoder usually follows a planted
// token chain, so the expected text is known in advance. They open a session on it and pass clips
// through run_batch, which calls the arch's entry directly, checks the status of the whole call
// and hands back a copy of the per-utterance results. encode() works below the sessions and runs
// the encoder graphs by hand.
Results run_batch(transcribe_session* s, const std::vector<const float*>& pcm, const std::vector<int>& n,
                  transcribe_status expected = TRANSCRIBE_OK, const char* language = nullptr) {
    // Tests call this repeatedly on one session, so earlier results are dropped first and a call
    // that stores none shows up as an empty list.
    s->results.clear();
    const transcribe_run_params p = qwen3_test::run_params(language);
    EXPECT_EQ(s->model->arch->run_batch(s, pcm.data(), n.data(), static_cast<int>(pcm.size()), &p), expected);
    return s->results;
}

// Owns a copy of the text, so it stays valid when the same session runs again.
struct Single {
    transcribe_status status;
    std::string text;
};

// The status is returned and not asserted, so a test can compare it with the batched one.
Single run_single(transcribe_session* s, const std::vector<float>& pcm) {
    const transcribe_run_params p = qwen3_test::run_params();
    Single out;
    out.status = transcribe_run(s, pcm.data(), static_cast<int>(pcm.size()), &p);
    out.text = transcribe_full_text(s);
    return out;
}

// Samples whose mel has exactly `frames` frames.
std::vector<float> clip_of_frames(const QwenAsrModel& m, int frames) {
    // Tries lengths around frames * 160 samples in steps of 16 and returns the first that fits:
    // for 100 frames it searches from 15680 up to, but not including, 16320. The lower bound of 1
    // keeps the length positive for tiny frame counts.
    for (int n = std::max(1, (frames - 2) * 160); n < (frames + 2) * 160; n += 16) {
        std::vector<float> mel;
        int32_t mels = 0, got = 0;
        const std::vector<float> pcm = qwen3_test::tone(n);
        EXPECT_EQ(m.mel->compute(pcm.data(), static_cast<uint64_t>(n), mel, mels, got, 1), TRANSCRIBE_OK);
        if (got == frames) return pcm;
    }
    // A function that returns a value cannot use the ASSERT macros, so the failure is recorded and
    // the caller goes on with an empty clip.
    ADD_FAILURE() << "no clip of " << frames << " frames";
    return {};
}

// The literals are split because a hex escape takes every hex digit that follows it, and the E of
// English is one. In decoded text the leading mark reads as a space, hence the expected " hi".
const std::string k_english = "\xC4\xA0" "English", k_hi = "\xC4\xA0" "hi";

// Builds a model file whose decoder is led along a fixed answer: successor maps a token to the one
// that follows it, starting from the piece given to chain(). The ids come from the file's own
// vocabulary, so they match what the loaded model uses.
ModelFile planted(const std::vector<std::string>& answer, int n_window) {
    ModelFile file;
    file.shape.n_window = n_window;
    std::vector<int32_t> path;
    for (const std::string& p : answer) path.push_back(piece(file.shape, p));
    file.planted = true;
    file.successor = test_support::chain(piece(file.shape, "\xC4\x8A"), path);
    return file;
}

// The answer names a language, then the text, then ends. Decoded without a hint it gives the
// language "en" and the text " hi".
ModelFile hello_chain(int n_window = 50) {
    return planted({"language", k_english, "<asr_text>", k_hi, "<|im_end|>"}, n_window);
}

// 100 and 250 frames with n_window 50: 13 and 33 audio tokens (one and three
// chunks of 13), so the first utterance's keys 13 .. 38 are padding.
struct MixedClips {
    std::vector<float> short_clip, long_clip;
};
// Checks the token counts along with building the clips, because the padding and context sums in
// the tests rest on 13 and 33. The long clip's last chunk covers only 50 of its 100 frames and
// adds 7 tokens: 13 + 13 + 7 = 33.
MixedClips mixed_clips(const QwenAsrModel& m) {
    MixedClips c{clip_of_frames(m, 100), clip_of_frames(m, 250)};
    EXPECT_EQ(compute_encoder_timing(100, m.hparams).T_enc, 13);
    EXPECT_EQ(compute_encoder_timing(250, m.hparams).T_enc, 33);
    return c;
}

// The encoder output of the batched graph over `mels` (one per utterance),
// or of the single graph over mels[0] alone.
std::vector<std::vector<float>> encode(const QwenAsrModel& m, const std::vector<std::vector<float>>& mels,
                                       const std::vector<EncoderTiming>& timings, bool batched) {
    const QwenAsrHParams& h = m.hparams;
    ggml_init_params params{16u << 20, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    int n_chunks_max = 0;
    // The utterance with the most chunks sets the size for the whole batch; the others are padded
    // up to it.
    for (const EncoderTiming& t : timings) n_chunks_max = std::max(n_chunks_max, t.n_chunks);
    const int n = static_cast<int>(mels.size());
    // The single graph is shaped by timings[0] alone, so callers pass exactly one mel and one
    // timing when batched is false.
    const EncoderGraph g = batched ? build_encoder_graph_batched(ctx, m.weights, h, n_chunks_max, n, false)
                                   : build_encoder_graph(ctx, m.weights, h, timings[0], false);
    EXPECT_NE(g.graph, nullptr);
    ggml_backend_t backend = m.plan.primary;
    ggml_backend_sched_t sched = test_support::new_sched(&backend, 1, 16384);
    // The context was created without data, so the inputs have no memory to write to until the
    // scheduler has allocated the graph.
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
    const int per_chunk = static_cast<int>(g.pos_emb->ne[1]);
    // Sequence length per utterance: padded to whole chunks in the batch (3 * 13 = 39 for the
    // mixed clips), but the true token count, such as 33, in the single graph.
    const int64_t L = batched ? int64_t(n_chunks_max) * per_chunk : timings[0].T_enc;
    std::vector<float> mel_in, mask;
    for (int i = 0; i < n; ++i) {
        std::vector<float> packed;
        EncoderTiming t = timings[size_t(i)];
        pack_mel_chunks(mels[size_t(i)].data(), h.enc_num_mel_bins, t.n_mel_frames, t, packed);
        // Dividing by the utterance's own chunk count gives the size of one chunk. The short clip
        // thus grows from one chunk to three, the last two all zeros.
        if (batched) packed.resize(packed.size() / size_t(t.n_chunks) * size_t(n_chunks_max), 0.0f);
        mel_in.insert(mel_in.end(), packed.begin(), packed.end());
        for (int64_t q = 0; q < L; ++q) {
            // Adds an L by L block per utterance with the same row for each query: real keys get
            // 0, padded keys minus infinity. For the short clip keys 13 to 38 are hidden. Padded
            // queries still see the real keys, so no softmax row is entirely minus infinity. In
            // the single graph L equals T_enc and nothing is hidden.
            for (int64_t k = 0; k < L; ++k) mask.push_back(k < t.T_enc ? 0.0f : -INFINITY);
        }
    }
    ggml_backend_tensor_set(g.mel_in, mel_in.data(), 0, mel_in.size() * sizeof(float));
    // One table of per_chunk positions serves the whole batch, so positions start again in each
    // chunk.
    const std::vector<float> pe = build_sinusoid_pe(h.enc_d_model, per_chunk, 10000.0f);
    ggml_backend_tensor_set(g.pos_emb, pe.data(), 0, pe.size() * sizeof(float));
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(float));
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
    std::vector<std::vector<float>> out;
    const size_t row = size_t(h.enc_output_dim);
    for (int i = 0; i < n; ++i) {
        std::vector<float> rows(row * size_t(timings[size_t(i)].T_enc));
        // Utterances lie L rows apart, but only the T_enc real rows are read. For the mixed clips
        // the second one starts at row 39 and gives 33 rows, so padded output does not enter the
        // comparison.
        ggml_backend_tensor_get(g.output, rows.data(), size_t(i) * size_t(L) * row * sizeof(float),
                                rows.size() * sizeof(float));
        out.push_back(rows);
    }
    // The output has been copied into vectors by now. The backend belongs to the model's plan and
    // is not freed here.
    ggml_backend_sched_free(sched);
    ggml_free(ctx);
    return out;
}

TEST(Qwen3AsrBatch, BatchedEncoderMatchesEachUtteranceAlone) {
    ModelFile file;
    file.shape.n_window = 50;
    const Loaded l = file.load("qwen3_batch_encoder.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const QwenAsrModel& m = l.qwen();
    const MixedClips clips = mixed_clips(m);
    std::vector<std::vector<float>> mels;
    std::vector<EncoderTiming> timings;
    for (const std::vector<float>* pcm : {&clips.short_clip, &clips.long_clip}) {
        std::vector<float> mel;
        int32_t mels_n = 0, frames = 0;
        ASSERT_EQ(m.mel->compute(pcm->data(), pcm->size(), mel, mels_n, frames, 1), TRANSCRIBE_OK);
        mels.push_back(mel);
        timings.push_back(compute_encoder_timing(frames, m.hparams));
    }
    const std::vector<std::vector<float>> batched = encode(m, mels, timings, true);
    for (size_t i = 0; i < 2; ++i) {
        const std::vector<std::vector<float>> alone = encode(m, {mels[i]}, {timings[i]}, false);
        // alone holds a single entry, so index 0 is right for both utterances. The tolerance
        // leaves room for rounding between two differently shaped graphs.
        block_test::expect_close(batched[i], alone[0], 1e-4f, "utterance " + std::to_string(i));
    }
}

// The planted chain wins every step by a clear margin (4 against 1), so the
// two paths' rounding cannot part them; the encoder and projector stay
// random, and the batched encoder's numbers are checked against single runs
// above.
TEST(Qwen3AsrBatch, BatchedTextsEqualSingleRunsOnAPlantedDecoder) {
    const Loaded l = hello_chain().load("qwen3_batch_planted.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const MixedClips clips = mixed_clips(l.qwen());
    qwen3_test::SessionPtr s = qwen3_test::session(l.model.get());
    const Single first = run_single(s.get(), clips.short_clip);
    const Single second = run_single(s.get(), clips.long_clip);
    // Pins the text itself, so the comparison below cannot succeed on two empty strings.
    ASSERT_EQ(first.text, " hi");
    ASSERT_EQ(second.text, " hi");

    // A null utterance between them gets 1; the others decode.
    const Results r = run_batch(s.get(), {clips.short_clip.data(), nullptr, clips.long_clip.data()},
                                {int(clips.short_clip.size()), 100, int(clips.long_clip.size())});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].status, first.status);
    EXPECT_EQ(r[0].text, first.text);
    // The length passed with the null pointer is a positive 100, so the pointer alone makes it
    // invalid. The call as a whole still returns TRANSCRIBE_OK, which run_batch expects by
    // default.
    EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(r[1].has_result, 0);
    EXPECT_EQ(r[2].status, second.status);
    EXPECT_EQ(r[2].text, second.text);
    ASSERT_EQ(r[2].segments.size(), 1u);
    // The end time follows from the utterance's own sample count at 16 kHz, not from the padded
    // length of the batch.
    EXPECT_EQ(r[2].segments[0].t1_ms, int64_t(clips.long_clip.size()) * 1000 / 16000);
}

TEST(Qwen3AsrBatch, PerUtteranceStatuses) {
    const Loaded l = hello_chain().load("qwen3_batch_statuses.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const MixedClips clips = mixed_clips(l.qwen());
    const int n_short = int(clips.short_clip.size()), n_long = int(clips.long_clip.size());

    // 33 audio + 15 prompt tokens + 256 exceed 300; 13 + 15 + 256 fit.
    qwen3_test::SessionPtr s = qwen3_test::session(l.model.get(), 300);
    {
        LogCapture log;
        const Results r = run_batch(s.get(), {clips.short_clip.data(), clips.long_clip.data()}, {n_short, n_long});
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0].status, TRANSCRIBE_OK);
        EXPECT_EQ(r[0].text, " hi");
        EXPECT_EQ(r[0].language, "en");
        ASSERT_EQ(r[0].segments.size(), 1u);
        EXPECT_EQ(r[0].segments[0].text, " hi");
        // The sums are 33 + 15 + 256 = 304 against 13 + 15 + 256 = 284. Only the long utterance is
        // refused, while its neighbour decodes and the call succeeds.
        EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
        EXPECT_TRUE(r[1].text.empty());
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                            "qwen3_asr run_batch: utterance 1 input too long \xE2\x80\x94 33 audio + 15 prompt tokens "
                            "exceed the 300-token context. See transcribe_capabilities.max_audio_ms."));
    }
    // With a hint the language stays empty.
    const Results hinted =
        run_batch(s.get(), {clips.short_clip.data(), clips.short_clip.data()}, {n_short, n_short}, TRANSCRIBE_OK, "de");
    ASSERT_EQ(hinted.size(), 2u);
    EXPECT_EQ(hinted[1].text, " hi");
    EXPECT_EQ(hinted[1].language, "");

    // Nothing to decode: one result each and no batched cache.
    struct Case {
        const char* label;
        std::vector<const float*> pcm;
        std::vector<int> n;
        transcribe_status status;
    };
    // In the second case one utterance has a length but no samples and the other samples but a
    // length of 0; both count as invalid.
    const Case cases[] = {
        {"all too long", {clips.long_clip.data(), clips.long_clip.data()}, {n_long, n_long},
         TRANSCRIBE_ERR_INPUT_TOO_LONG},
        {"no audio", {nullptr, clips.short_clip.data()}, {n_short, 0}, TRANSCRIBE_ERR_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The session above has already decoded a batch, so the check for an absent cache needs a
        // new one.
        qwen3_test::SessionPtr fresh = qwen3_test::session(l.model.get(), 300);
        const Results r = run_batch(fresh.get(), c.pcm, c.n);
        ASSERT_EQ(r.size(), 2u);
        for (const transcribe_session::ResultSet& one : r) {
            EXPECT_EQ(one.status, c.status);
            EXPECT_EQ(one.has_result, 0);
        }
        // A null tensor shows that the cache is not created when no utterance is left to decode.
        EXPECT_EQ(static_cast<const QwenAsrSession*>(fresh.get())->kv_batched.k, nullptr);
    }
}

TEST(Qwen3AsrBatch, ATruncatedUtteranceKeepsItsTextOnlyWhenBatched) {
    ModelFile file = planted({k_english, k_hi}, 50);
    // Closes the chain into a loop: after the second piece comes the first again. No end token is
    // reached, so decoding stops only at the token limit.
    file.successor[piece(file.shape, k_hi)] = piece(file.shape, k_english);
    const Loaded l = file.load("qwen3_batch_no_end.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const MixedClips clips = mixed_clips(l.qwen());
    const std::vector<const float*> pcm{clips.short_clip.data(), clips.long_clip.data()};
    const std::vector<int> n{int(clips.short_clip.size()), int(clips.long_clip.size())};
    std::string expected;
    // 128 rounds of two pieces make the 256 tokens a run may generate.
    for (int i = 0; i < 128; ++i) expected += " English hi";

    qwen3_test::SessionPtr batched = qwen3_test::session(l.model.get());
    const Results r = run_batch(batched.get(), pcm, n);
    ASSERT_EQ(r.size(), 2u);
    for (const transcribe_session::ResultSet& one : r) {
        EXPECT_EQ(one.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        EXPECT_EQ(one.text, expected);  // 256 tokens, as a single run gives
    }
    EXPECT_EQ(batched->truncated, 1);

    // Set only after the batched run, so that one keeps its path and just the session below is
    // sent down the serial one, which reports truncation without keeping the text.
    ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", "1");
    qwen3_test::SessionPtr serial = qwen3_test::session(l.model.get());
    for (const transcribe_session::ResultSet& one : run_batch(serial.get(), pcm, n)) {
        EXPECT_EQ(one.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        EXPECT_TRUE(one.text.empty());
        EXPECT_EQ(one.has_result, 0);
    }
}

// Counts its calls through the user pointer: the first two return 0 and let the run go on, the
// third and later ones ask it to stop.
int abort_on_third_call(void* user) { return ++*static_cast<int*>(user) >= 3; }

TEST(Qwen3AsrBatch, SerialPathForOneUtteranceNoFlashAndDumps) {
    const Loaded l = hello_chain().load("qwen3_batch_serial.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = qwen3_test::tone(8000);
    // Makes both paths log their timings. The wording of those lines is how the loop below tells
    // which path ran.
    ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", "1");
    test_support::for_each_batch_path("qwen3_batch_dumps", [&](const test_support::BatchPathCase& c) {
        SCOPED_TRACE(c.label);
        qwen3_test::SessionPtr s = qwen3_test::session(l.model.get());
        LogCapture log;
        // All c.n utterances share one sample buffer, so every result must carry the same text.
        const Results r = run_batch(s.get(), std::vector<const float*>(size_t(c.n), pcm.data()),
                                    std::vector<int>(size_t(c.n), int(pcm.size())));
        ASSERT_EQ(r.size(), size_t(c.n));
        for (const transcribe_session::ResultSet& one : r) EXPECT_EQ(one.text, " hi");
        bool batched_line = false, single_lines = false;
        for (const auto& [level, text] : log.lines()) {
            batched_line = batched_line || text.rfind("qwen3_asr run_batch: n=", 0) == 0;
            single_lines = single_lines || text.rfind("qwen3_asr perf breakdown:", 0) == 0;
        }
        // Exactly one kind of line may appear: the batch summary on the batched path, the single
        // run's breakdown on the serial one.
        EXPECT_EQ(batched_line, !c.serial);
        EXPECT_EQ(single_lines, c.serial);
    });

    // An abort before the second utterance keeps the first result.
    ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", "1");
    qwen3_test::SessionPtr s = qwen3_test::session(l.model.get());
    // The session keeps only the address of this counter, so it has to live until the run is over.
    int calls = 0;
    s->abort_callback = abort_on_third_call;
    s->abort_user_data = &calls;
    const Results r = run_batch(s.get(), {pcm.data(), pcm.data()}, {int(pcm.size()), int(pcm.size())},
                                TRANSCRIBE_ERR_ABORTED);
    // The utterance that was cut off gets no entry at all, so the list is shorter than the batch
    // and the abort shows in the call's own status.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text, " hi");
    EXPECT_EQ(s->aborted, 1);
}

TEST(Qwen3AsrBatch, TheHintsOwnStatusFromSingleAndBatchedRuns) {
    ModelFile file = hello_chain(8);
    file.shape.vocab.merges.clear();  // a tokenizer that cannot encode text
    const Loaded l = file.load("qwen3_batch_no_merges.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = qwen3_test::tone(4000);
    qwen3_test::SessionPtr s = qwen3_test::session(l.model.get());
    const transcribe_run_params en = qwen3_test::run_params("en");
    EXPECT_EQ(transcribe_run(s.get(), pcm.data(), int(pcm.size()), &en), TRANSCRIBE_ERR_GGUF_LOAD);
    struct Case {
        const char* language;
        transcribe_status status;
    };
    // A bad hint concerns the whole batch, so it becomes the status of the call and no
    // per-utterance results are stored. "EN" is refused as a language even though this tokenizer
    // could not encode it either, so codes are case-sensitive and are checked before the hint is
    // encoded.
    for (const Case& c : {Case{"en", TRANSCRIBE_ERR_GGUF_LOAD}, Case{"EN", TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE}}) {
        SCOPED_TRACE(c.language);
        const Results r = run_batch(s.get(), {pcm.data(), pcm.data()}, {int(pcm.size()), int(pcm.size())}, c.status,
                                    c.language);
        EXPECT_TRUE(r.empty());
    }
}

TEST(Qwen3AsrBatch, BatchedCacheIsReusedForTheSameBatchAndWindow) {
    const Loaded l = hello_chain(1).load("qwen3_batch_cache.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    qwen3_test::SessionPtr s = qwen3_test::session(l.model.get());
    // A reference to the live session, so the cache fields read through it are those left by the
    // latest run.
    const auto& q = *static_cast<const QwenAsrSession*>(s.get());
    const std::vector<float> pcm = qwen3_test::tone(4000);
    // 800 audio tokens with n_window 1: a prompt of 815 needs a 2048 window.
    const std::vector<float> long_pcm = clip_of_frames(l.qwen(), 1600);
    const int n = int(pcm.size()), n_long = int(long_pcm.size());

    run_batch(s.get(), {pcm.data(), pcm.data()}, {n, n});
    const ggml_tensor* first = q.kv_batched.k;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(q.kv_batched.n_seq, 2);
    EXPECT_EQ(q.kv_batched.n_ctx, 1024);
    run_batch(s.get(), {pcm.data(), pcm.data()}, {n, n});
    // The same tensor address after an equal batch shows that the cache was kept and not built
    // again.
    EXPECT_EQ(q.kv_batched.k, first);

    struct Case {
        const char* label;
        std::vector<const float*> pcm;
        std::vector<int> n;
        int n_seq, n_ctx;
    };
    // The cases run in order on one session and change one dimension at a time: first the batch
    // grows from 2 to 3, then the window from 1024 to 2048. The long prompt's 815 tokens and 256
    // generated ones make 1071, which no longer fits 1024.
    const Case cases[] = {
        {"three utterances", {pcm.data(), pcm.data(), pcm.data()}, {n, n, n}, 3, 1024},
        {"a wider window", {pcm.data(), long_pcm.data(), pcm.data()}, {n, n_long, n}, 3, 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Results r = run_batch(s.get(), c.pcm, c.n);
        ASSERT_EQ(r.size(), c.pcm.size());
        for (const transcribe_session::ResultSet& one : r) EXPECT_EQ(one.text, " hi");
        EXPECT_EQ(q.kv_batched.n_seq, c.n_seq);
        EXPECT_EQ(q.kv_batched.n_ctx, c.n_ctx);
        // The session records batch size and window beside the cache itself; both records must
        // agree after each rebuild.
        EXPECT_EQ(q.kv_batched_n, c.n_seq);
        EXPECT_EQ(q.kv_batched_n_kv, c.n_ctx);
    }
}

}  // namespace qwen3_batch_test
