/*
 * Transcribes audio with the MedASR encoder, one utterance at a time or as a padded batch. PCM
 * becomes mel features, the features go through a freshly built encoder graph on the backend
 * scheduler, and the resulting logits are reduced by greedy CTC to token ids, text and timestamps
 * in the session. The session carries the compute context, scheduler, host buffers and result from
 * step to step, so a graph must be built and allocated before its inputs are uploaded, and
 * computed before its output is read. The batch path pads utterances to the longest one and shares
 * the graph, upload and decoding steps with the single path; when it can't batch, it falls back to
 * running the items singly.
 */
#include <algorithm>
#include <string>

#include "core/backend.h"
#include "core/batching.h"
#include "core/debug.h"
#include "core/encoder_run.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "models/medasr/medasr.h"

namespace transcribe::medasr {

namespace {

// 4 MiB, given to renew_compute_context for each run. A ggml context has a fixed size, so a graph
// that creates many more tensors needs this raised, along with the node limit below.
constexpr size_t k_compute_ctx_bytes = 0x400000;
constexpr int k_graph_nodes = 8192;

constexpr const char* k_family = "medasr";

// Gate for both entry points. dynamic_cast yields null for a null model or one of another type,
// and the static_casts to MedAsrModel in run and run_batch rely on this check having passed. An
// empty backend list is refused too, since the plan is what the graph gets allocated on.
bool runnable(const transcribe_session* session) {
    const auto* model = session != nullptr ? dynamic_cast<const MedAsrModel*>(session->model) : nullptr;
    return model != nullptr && !model->plan.backends.empty();
}

// Mel-major front-end output (band m, frame t at m * frames + t) to frame-major rows.
void to_frame_major(const std::vector<float>& mel_major, int mels, int frames, std::vector<float>& out) {
    // With 2 bands and 3 frames, band 1 of frame 0 moves from index 1 * 3 + 0 = 3 to index 0 * 2 +
    // 1 = 1. Keeping each frame contiguous is what lets run_batch pad an utterance by simply
    // leaving zeros after its last row.
    out.resize(static_cast<size_t>(mels) * static_cast<size_t>(frames));
    for (int m = 0; m < mels; ++m) {
        for (int t = 0; t < frames; ++t) {
            out[size_t(t) * size_t(mels) + size_t(m)] = mel_major[size_t(m) * size_t(frames) + size_t(t)];
        }
    }
}

// The core front end on one utterance into frame-major rows: 0, or the front end's refusal.
transcribe_status features_of(const MedAsrModel& model, const float* pcm, int n_samples, int n_threads,
                              std::vector<float>& rows, int& n_frames) {
    std::vector<float> mel_major;
    int32_t mels = 0, frames = 0;
    if (transcribe_status s = model.mel->compute(pcm, static_cast<uint64_t>(n_samples), mel_major, mels, frames,
                                                 n_threads);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // rows and n_frames are written only on success; after a refusal the caller's values are
    // unchanged.
    to_frame_major(mel_major, mels, frames, rows);
    n_frames = frames;
    return TRANSCRIBE_OK;
}

// Only warns; the run goes on past the range. A negative item means a single run, and item 0 or
// above names the utterance within a batch.
void warn_rope_range(const MedAsrHParams& h, int encoder_frame_count, int item) {
    if (encoder_frame_count <= h.max_pos_emb) return;
    // The frame count is widened to 64 bits before the multiplication so that long audio can't
    // overflow int in the milliseconds.
    const double seconds =
        static_cast<double>(int64_t(encoder_frame_count) * medasr_ms_per_encoder_frame(h)) / 1000.0;
    if (item < 0) {
        log_msg(TRANSCRIBE_LOG_WARN,
                "medasr run: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this model was "
                "trained on; transcription may be degraded past this point. See transcribe_capabilities.max_audio_ms.",
                seconds, encoder_frame_count, h.max_pos_emb);
    } else {
        log_msg(TRANSCRIBE_LOG_WARN,
                "medasr run: utterance %d: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this "
                "model was trained on; transcription may be degraded past this point. See "
                "transcribe_capabilities.max_audio_ms.",
                item, seconds, encoder_frame_count, h.max_pos_emb);
    }
}

// The two unpadded convolutions need enough mel frames for one encoder
// frame; the tensor library would stop the process otherwise.
bool enough_frames(const MedAsrHParams& h, int n_mel_frames) {
    if (encoder_frames(h, n_mel_frames) >= 1) return true;
    log_msg(TRANSCRIBE_LOG_ERROR,
            "medasr run: %d mel frames are too few for the subsampling (kernel %d, stride %d): no encoder frame",
            n_mel_frames, h.sub_kernel, h.sub_stride);
    return false;
}

// Replaces the last run's compute context and builds and allocates the
// encoder for n mel frames of `batch` sequences.
transcribe_status prepare_graph(MedAsrSession& s, const MedAsrModel& model, int n_frames, int batch, bool masks,
                                EncoderBuild& g) {
    // last_output points to a tensor of the previous graph, whose context is replaced next.
    // Clearing it first means that a failure below leaves no dangling pointer in the session.
    s.last_output = nullptr;
    if (transcribe_status st = renew_compute_context(s.ctx_compute, k_compute_ctx_bytes, k_family);
        st != TRANSCRIBE_OK) {
        return st;
    }
    g = build_encoder_graph(s.ctx_compute, model.weights, model.hparams, n_frames, model.backend_name.c_str(), batch,
                            masks);
    if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Allocation gives the input tensors their backend memory, so mel, positions and masks can be
    // uploaded only after this function returns OK.
    return alloc_on_scheduler(s.sched, s.cpu, model.plan, k_graph_nodes, g.graph, k_family);
}

// Positions 0 .. T - 1 and every block's folded batch norm.
void upload_inputs(const EncoderBuild& g, const MedAsrModel& model) {
    // The count comes from the graph's own tensor, so it follows whatever length the graph was
    // built for.
    std::vector<int32_t> positions(static_cast<size_t>(g.positions->ne[0]));
    for (size_t t = 0; t < positions.size(); ++t) positions[t] = static_cast<int32_t>(t);
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    const MedAsrWeights& w = model.weights;
    // Graph tensors and weight vectors are matched by index: the weights need an entry for each
    // graph tensor, with no more floats than that tensor holds.
    for (size_t i = 0; i < g.bn_scale.size(); ++i) {
        ggml_backend_tensor_set(g.bn_scale[i], w.bn_scale[i].data(), 0, w.bn_scale[i].size() * sizeof(float));
        ggml_backend_tensor_set(g.bn_shift[i], w.bn_shift[i].data(), 0, w.bn_shift[i].size() * sizeof(float));
    }
}

void dump_taps(const EncoderBuild& g) {
    if (!debug::enabled()) return;
    debug::dump_tensor("enc.subsampling.out", g.subsampling_out, "encoder.subsampling");
    const std::pair<const char*, ggml_tensor*> block0[] = {
        {"enc.block.0.post_ff1", g.block0_post_ff1},
        {"enc.block.0.post_attn", g.block0_post_attn},
        {"enc.block.0.post_conv", g.block0_post_conv},
        {"enc.block.0.post_ff2", g.block0_post_ff2},
    };
    // These four taps may be null, in which case they are skipped.
    for (const auto& [name, t] : block0) {
        if (t != nullptr) debug::dump_tensor(name, t, "encoder.block.0");
    }
    for (size_t i = 0; i < g.block_outputs.size(); ++i) {
        const std::string name = "enc.block." + std::to_string(i) + ".out";
        debug::dump_tensor(name.c_str(), g.block_outputs[i], "encoder.block");
    }
    debug::dump_tensor("enc.out_norm.out", g.out_norm, "encoder.out_norm");
    debug::dump_tensor("enc.ctc_logits", g.ctc_logits, "encoder.ctc_logits");
}

// The output norm as host dumps: "dec.enc_out" for a single run (n_items
// 0), else "dec.enc_out.b<i>" per item.
void dump_enc_out(MedAsrSession& s, const EncoderBuild& g, const MedAsrHParams& h, int T, int n_items) {
    if (!debug::enabled() || g.out_norm == nullptr) return;
    // One item's share is T rows of h.hidden floats. In a batch T is the padded length, so a
    // shorter utterance's dump also contains its padding rows.
    const size_t per_item = static_cast<size_t>(T) * static_cast<size_t>(h.hidden);
    s.enc_out.resize(static_cast<size_t>(ggml_nelements(g.out_norm)));
    ggml_backend_tensor_get(g.out_norm, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    const int64_t shape[2] = {T, h.hidden};
    if (n_items == 0) {
        debug::dump_host_f32("dec.enc_out", s.enc_out.data(), int64_t(per_item), shape, 2, "decoder.enc_out");
        return;
    }
    for (int i = 0; i < n_items; ++i) {
        const std::string name = "dec.enc_out.b" + std::to_string(i);
        debug::dump_host_f32(name.c_str(), s.enc_out.data() + per_item * size_t(i), int64_t(per_item), shape, 2,
                             "decoder.enc_out");
    }
}

// Greedy decoding of T frame-major logit rows into the session's current result.
void decode_into_result(MedAsrSession& s, const MedAsrModel& model, const float* logits, int T) {
    std::vector<int32_t> ids, frames;
    decode_ctc_greedy(logits, model.hparams.vocab_size, T, model.hparams.blank_id, ids, frames);
    const Tokenizer& tokenizer = model.text_tokenizer;
    std::string text = tokenizer.decode(ids.data(), static_cast<int32_t>(ids.size()));
    // One leading space at most is removed, and only from the full text; the token entries below
    // keep their text as the tokenizer gives it.
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    s.text = std::move(text);
    s.has_result = 1;
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
    s.tokens.clear();
    s.tokens.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        transcribe_session::TokenEntry token;
        token.id = ids[i];
        token.text = tokenizer.token(ids[i]);
        token.p = 0.0f;
        // A token spans exactly one frame, starting at the frame where its run of equal classes
        // began. One emitted at frame 5 starts at 5 * k_token_frame_ms and ends at 6 *
        // k_token_frame_ms, however long the class persisted.
        token.t0_ms = k_token_frame_ms * frames[i];
        token.t1_ms = token.t0_ms + k_token_frame_ms;
        token.segment_index = 0;
        token.word_index = -1;
        s.tokens.push_back(std::move(token));
    }
}

}  // namespace

// Takes the best class of each frame, merges repeats and drops blanks. With blank_id 0, best
// classes 5 5 0 5 give ids 5 5 at frames 0 and 3: the second 5 is merged, the last is kept because
// a blank came between. ids and frames stay the same length, and both are empty for null logits or
// no classes.
void decode_ctc_greedy(const float* logits, int n_classes, int n_frames, int blank_id, std::vector<int32_t>& ids,
                       std::vector<int32_t>& frames) {
    ids.clear();
    frames.clear();
    if (logits == nullptr || n_classes < 1) return;
    int32_t prev = -1;
    for (int t = 0; t < n_frames; ++t) {
        const float* row = logits + static_cast<size_t>(t) * static_cast<size_t>(n_classes);
        int32_t k = 0;
        for (int32_t c = 1; c < n_classes; ++c) {
            // The strict comparison keeps the lowest class on a tie.
            if (row[c] > row[k]) k = c;
        }
        if (k == blank_id) {
            // -1 matches no class, so the same class after a blank counts as a new token.
            prev = -1;
            continue;
        }
        if (k == prev) continue;
        prev = k;
        // Classes 1 to 3 are never emitted, but they are dropped only after prev is updated, so
        // they still separate repeats: 7 2 7 gives two 7s. Moving this test above the assignment
        // would merge them into one.
        if (k >= 1 && k <= 3) continue;
        ids.push_back(k);
        frames.push_back(t);
    }
}

// Text and tokens are written only by decode_into_result near the end, so an earlier return leaves
// those of the previous run in the session. Abort is polled before the front end, before the graph
// is built and after the encoder finishes, not during decoding.
transcribe_status run(transcribe_session* session, const float* pcm, int n_samples,
                      const transcribe_run_params* /*params*/) {
    if (pcm == nullptr || n_samples < 1 || !runnable(session)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto& s = *static_cast<MedAsrSession*>(session);
    const auto& model = *static_cast<const MedAsrModel*>(session->model);
    const MedAsrHParams& h = model.hparams;
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    debug::init();

    int64_t start = ggml_time_us();
    int n_frames = 0;
    if (transcribe_status status = features_of(model, pcm, n_samples, s.n_threads, s.mel, n_frames);
        status != TRANSCRIBE_OK) {
        return status;
    }
    s.frontend_us = ggml_time_us() - start;
    if (n_frames < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Must come before prepare_graph, which would build the convolutions for this length.
    if (!enough_frames(h, n_frames)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    warn_rope_range(h, encoder_frames(h, n_frames), -1);

    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    EncoderBuild g;
    // A single utterance has no padding, hence batch 1 and no masks.
    if (transcribe_status status = prepare_graph(s, model, n_frames, 1, false, g); status != TRANSCRIBE_OK) {
        return status;
    }
    ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, s.mel.size() * sizeof(float));
    debug::dump_tensor("mel.in", g.mel_in, "encoder.mel");
    upload_inputs(g, model);

    start = ggml_time_us();
    if (transcribe_status status =
            compute_on_scheduler(s.sched, s.cpu, s.n_threads, g.graph, k_family, "medasr: graph_compute failed");
        status != TRANSCRIBE_OK) {
        return status;
    }
    s.encode_us = ggml_time_us() - start;
    // Output is laid out as ne[0] classes by ne[1] encoder frames, so T is taken from the graph
    // instead of being computed again.
    const int T = static_cast<int>(g.output->ne[1]);
    dump_taps(g);
    dump_enc_out(s, g, h, T, 0);
    s.last_output = g.output;
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;

    start = ggml_time_us();
    // decode_ctc_greedy steps through the logits by h.vocab_size, so a different row width would
    // misalign each row after the first and could read past the buffer.
    if (g.output->ne[0] != h.vocab_size || T < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)",
                static_cast<int>(g.output->ne[0]), T);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    s.logits.resize(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, s.logits.data(), 0, s.logits.size() * sizeof(float));
    decode_into_result(s, model, s.logits.data(), T);
    s.decode_us = ggml_time_us() - start;
    return TRANSCRIBE_OK;
}

// Runs the front end per item, then one padded graph for all. An item whose features fail, or that
// is too short for an encoder frame, sends the whole batch to the one-by-one path, so that the
// others can still be transcribed.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int* n_samples, int n_items,
                            const transcribe_run_params* params) {
    if (session == nullptr || pcm == nullptr || n_samples == nullptr || n_items < 1 || !runnable(session)) {
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    auto& s = *static_cast<MedAsrSession*>(session);
    const auto& model = *static_cast<const MedAsrModel*>(session->model);
    const MedAsrHParams& h = model.hparams;
    debug::init();

    const size_t n = static_cast<size_t>(n_items);
    std::vector<std::vector<float>> features(n);
    std::vector<int> mel_frames(n, 0);
    int64_t start = ggml_time_us();
    // Items are spread over threads, so each front end call gets a single thread. Each item writes
    // only its own slots in features and mel_frames, which therefore need no lock.
    const bool features_ok = parallel_for_all(n_items, default_n_threads(s.n_threads), [&](int i) {
        const size_t item = static_cast<size_t>(i);
        if (pcm[i] == nullptr || n_samples[i] < 1) return false;
        int frames = 0;
        if (features_of(model, pcm[i], n_samples[i], 1, features[item], frames) != TRANSCRIBE_OK) return false;
        mel_frames[item] = frames;
        return frames > 0;
    });
    const int64_t frontend_us = ggml_time_us() - start;

    // Calls run for each item, which computes the features again; those gathered above are not
    // reused.
    auto one_by_one = [&]() {
        return run_items_one_by_one(s, pcm, n_samples, n_items,
                                    [&](const float* p, int count) { return run(session, p, count, params); });
    };
    if (!features_ok) return one_by_one();

    const int n_max = *std::max_element(mel_frames.begin(), mel_frames.end());
    // Checked on the longest utterance, because the graph is built for n_max frames.
    if (!enough_frames(h, n_max)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Encoder frames that hold real audio, per item. Both masks and the number of rows decoded
    // depend on these counts.
    std::vector<int32_t> valid(n, 0);
    for (size_t i = 0; i < n; ++i) valid[i] = encoder_frames(h, mel_frames[i]);
    // A shorter utterance without an encoder frame is refused on its own.
    if (std::find(valid.begin(), valid.end(), 0) != valid.end()) return one_by_one();
    for (size_t i = 0; i < n; ++i) warn_rope_range(h, valid[i], static_cast<int>(i));
    // Masks are needed only when some item is padded: lengths 300 and 300 go without, 300 and 200
    // get them.
    const bool masks = std::any_of(mel_frames.begin(), mel_frames.end(), [&](int f) { return f != n_max; });

    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    EncoderBuild g;
    if (transcribe_status status = prepare_graph(s, model, n_max, n_items, masks, g); status != TRANSCRIBE_OK) {
        return status;
    }
    // n blocks of n_max frame-major rows, each utterance first and zeros after it.
    const size_t block = static_cast<size_t>(n_max) * static_cast<size_t>(h.num_mels);
    std::vector<float> packed(block * n, 0.0f);
    // With n_max 4 and 2 bands a block is 8 floats: a 3-frame utterance fills the first 6 and
    // leaves 2 zeros, and the next utterance starts at 8.
    for (size_t i = 0; i < n; ++i) std::copy(features[i].begin(), features[i].end(), packed.begin() + ptrdiff_t(i * block));
    ggml_backend_tensor_set(g.mel_in, packed.data(), 0, packed.size() * sizeof(float));
    upload_inputs(g, model);
    // The output shape is known once the graph is built, so T can size the masks before anything
    // is computed.
    const int T = static_cast<int>(g.output->ne[1]);
    if (masks) {
        fill_keypad_mask(g.attn_pad_mask, valid, T, n_items);
        fill_valid_frame_mask(g.conv_pad_mask, valid, T, n_items);
    }

    start = ggml_time_us();
    if (transcribe_status status = compute_on_scheduler(s.sched, s.cpu, s.n_threads, g.graph, k_family,
                                                            "medasr run_batch: graph_compute failed");
        status != TRANSCRIBE_OK) {
        return status;
    }
    const int64_t encode_us = ggml_time_us() - start;
    dump_taps(g);
    dump_enc_out(s, g, h, T, n_items);
    s.last_output = g.output;
    if (g.output->ne[0] != h.vocab_size) return TRANSCRIBE_ERR_GGUF_LOAD;
    s.logits.resize(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, s.logits.data(), 0, s.logits.size() * sizeof(float));
    // Floats per item, counting padded frames: with 10 classes and T 4 the stride is 40, so item 2
    // starts at float 80.
    const size_t stride = static_cast<size_t>(h.vocab_size) * static_cast<size_t>(T);
    return decode_batch_slices(s, n_items, s.logits.data(), stride, encode_us, frontend_us,
                               [&](int i, const float* rows) {
                                   const int64_t begin = ggml_time_us();
                                   // Decoding stops at the item's own valid count, so the padded
                                   // frames after it can't add tokens.
                                   decode_into_result(s, model, rows, valid[static_cast<size_t>(i)]);
                                   s.decode_us = ggml_time_us() - begin;
                                   return TRANSCRIBE_OK;
                               });
}

}  // namespace transcribe::medasr
