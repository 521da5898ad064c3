// The granite_nar run: a first hypothesis from the BPE CTC head pooled over
// groups of frames, free slots around each of its tokens, one pass of the
// text model over audio embeddings and slots, and the slots' argmax read
// off with end tokens dropped and repeats collapsed.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/audio_llm/decode.h"
#include "core/debug.h"
#include "core/family.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "models/granite_nar/granite_nar.h"

namespace transcribe::granite_nar {

// bpe_logits holds T rows of B values and importance one weight per row. Arrays that are too short
// are logged and leave out empty, which run treats the same way as audio without speech.
void compute_bpe_ctc_initial_hypothesis(const std::vector<float>& importance, const std::vector<float>& bpe_logits,
                                        int B, int T, int pool, int blank_id, std::vector<int32_t>& out) {
    out.clear();
    if (B <= 0 || T <= 0 || pool <= 0) return;
    if (importance.size() < size_t(T)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar BPE CTC: importance has %zu entries, need >= %d", importance.size(),
                T);
        return;
    }
    if (bpe_logits.size() < size_t(T) * size_t(B)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar BPE CTC: logits have %zu values, need >= %zu", bpe_logits.size(),
                size_t(T) * size_t(B));
        return;
    }
    // With a single class there is no choice to make between blank and token, so the hypothesis
    // stays empty.
    if (B < 2) return;
    std::vector<double> pooled(static_cast<size_t>(B));
    // No class is -1, so the first group cannot be mistaken for a repeat.
    int32_t previous = -1;
    for (int start = 0; start < T; start += pool) {
        // The last group may be shorter: 10 frames with a pool of 4 give 0-3, 4-7 and 8-9.
        const int end = std::min(T, start + pool);
        double total = 0;
        for (int t = start; t < end; ++t) total += importance[size_t(t)];
        // A group with almost no weight counts as blank. This avoids dividing by a total near
        // zero, and it separates equal tokens on either side, which are then both kept.
        if (total <= 1e-9) {
            previous = blank_id;
            continue;
        }
        std::fill(pooled.begin(), pooled.end(), 0.0);
        for (int t = start; t < end; ++t) {
            // The weights of a group add up to 1: importances of 0.1 and 0.3 become 0.25 and 0.75,
            // so frames that are likely blank hardly affect the average.
            const double weight = importance[size_t(t)] / total;
            const float* row = bpe_logits.data() + size_t(t) * size_t(B);
            for (int c = 0; c < B; ++c) pooled[size_t(c)] += weight * row[c];
        }
        int32_t best = 0;
        for (int c = 1; c < B; ++c) {
            // The strict comparison keeps the lowest class on a tie.
            if (pooled[size_t(c)] > pooled[size_t(best)]) best = c;
        }
        // The usual CTC rule, applied to groups: blanks are dropped and a class counts once until
        // another one intervenes. With the blank at 0, the classes 5 5 0 5 give the ids 4 4.
        // previous has to be updated for blanks too, or the second 5 would be lost.
        if (best != blank_id && best != previous) out.push_back(blank_id == 0 ? best - 1 : best);
        previous = best;
    }
}

void add_insertion_slots(const std::vector<int32_t>& hypothesis, int32_t fill, std::vector<int32_t>& out) {
    // Leaves a free slot before, between and after the tokens and returns at least 8 slots. Tokens
    // 7 and 9 need 5, so with fill e the result is e 7 e 9 e e e e; four tokens give 9 slots.
    out.assign(std::max<size_t>(2 * hypothesis.size() + 1, 8), fill);
    for (size_t k = 0; k < hypothesis.size(); ++k) out[2 * k + 1] = hypothesis[k];
}

void argmax_collapse_drop_eos(const float* logits, int W, int n_slots, int32_t eos_id, std::vector<int32_t>& out) {
    out.clear();
    int32_t previous = -1;
    for (int i = 0; i < n_slots; ++i) {
        // Each slot owns one row of W logits. The offset is computed in size_t, because slots
        // times vocabulary can exceed an int.
        const int32_t c = W < 2 ? 0 : audio_llm::argmax_first(logits + size_t(i) * size_t(W), W);
        if (c == eos_id) {
            // The end token is dropped but remembered, so it separates repeats: 7 7 e 7 gives 7 7,
            // whereas 7 7 7 gives a single 7.
            previous = eos_id;
        } else if (c != previous) {
            out.push_back(c);
            previous = c;
        }
    }
}

namespace {

constexpr size_t k_mib = size_t(1) << 20;
constexpr int k_sched_nodes = 32768;

std::vector<float> read_f32(const ggml_tensor* t) {
    // The byte count assumes that t holds 32-bit floats. The graph must have been computed before
    // its output is read.
    std::vector<float> v(size_t(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

void set_f32(ggml_tensor* t, const std::vector<float>& v) {
    // The vector's length decides how much is written, so it must not exceed the tensor, and the
    // tensor needs memory first: each stage calls allocate before it sets inputs.
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

void set_zero(ggml_tensor* t) {
    // Padding inputs may be null, and there is nothing to clear then.
    if (t != nullptr) set_f32(t, std::vector<float>(size_t(ggml_nelements(t)), 0.0f));
}

// The previous stage's context freed and a new one of `mib` MiB of metadata.
transcribe_status new_context(GraniteNarSession& s, size_t mib, const char* stage) {
    // stage carries its own trailing space, as in "projector ", so the encoder's empty string
    // leaves no gap in the message.
    if (!s.new_compute_ctx(mib * k_mib)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar run: %scompute context allocation failed \xE2\x80\x94 out of memory.",
                stage);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_OK;
}

void free_context(GraniteNarSession& s) { s.free_compute_ctx(); }

transcribe_status allocate(GraniteNarSession& s, const GraniteNarModel& m, ggml_cgraph* graph, const char* stage) {
    // The scheduler is created on first use and kept in the session for later stages and runs.
    if (s.sched == nullptr) {
        if (!s.ensure_sched(m.plan, k_sched_nodes)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar run: sched_new failed");
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
    }
    // Drops the previous graph's allocation before the new one is placed. Tensors of an earlier
    // stage cannot be read after this, so each stage copies its results into host vectors first.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar run: %s graph allocation failed \xE2\x80\x94 out of memory.", stage);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_OK;
}

// Computes on the session's threads; *us receives the compute time.
transcribe_status compute(GraniteNarSession& s, ggml_cgraph* graph, const char* stage, int64_t* us) {
    s.cpu.configure(s.sched, s.n_threads);
    const int64_t start = steady_now_us();
    const ggml_status status = ggml_backend_sched_graph_compute(s.sched, graph);
    // Stored before the status is tested, so a failed compute still reports its time. project
    // passes null because its time is not recorded.
    if (us != nullptr) *us = steady_now_us() - start;
    if (status != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar run: %s compute failed (%d)", stage, int(status));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return TRANSCRIBE_OK;
}

void dump(const ggml_tensor* t, const char* stage) {
    if (t != nullptr) debug::dump_tensor(ggml_get_name(t), t, stage);
}

// Encoder pass: features, CTC logits and the frames' importance into the session.
transcribe_status encode(GraniteNarSession& s, const GraniteNarModel& m, std::vector<float>& importance) {
    const GraniteNarHParams& h = m.hparams;
    if (transcribe_status st = new_context(s, 32, ""); st != TRANSCRIBE_OK) return st;
    const EncoderGraph g = build_encoder_graph(s.compute_ctx, m.weights, h, s.n_frames);
    // Only the graph and the captured features are essential; the CTC heads and the blank
    // probabilities may be null and are tested where they are read.
    if (g.graph == nullptr || g.cat_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (transcribe_status st = allocate(s, m, g.graph, "encoder"); st != TRANSCRIBE_OK) return st;
    const int block = h.enc_context_size;
    set_f32(g.mel_in, s.mel_input);
    const std::vector<int32_t> dists = precompute_attention_dists(block, h.enc_max_pos_emb);
    ggml_backend_tensor_set(g.dists, dists.data(), 0, dists.size() * sizeof(int32_t));
    std::vector<float> mask(size_t(block) * size_t(block) * size_t(g.n_blocks), 0.0f);
    // The mask starts as all zeros, and only the last block can be partly filled. Blocks lie one
    // after another, so its values are copied over the end of the array. A full last block needs
    // no change.
    if (g.last_len > 0 && g.last_len < block) {
        const std::vector<float> last = precompute_last_block_mask(block, g.last_len);
        std::copy(last.begin(), last.end(), mask.end() - long(last.size()));
    }
    set_f32(g.mask, mask);
    set_zero(g.zero_pad);
    if (transcribe_status st = compute(s, g.graph, "encoder", &s.encode_us); st != TRANSCRIBE_OK) return st;
    if (debug::enabled()) {
        for (const ggml_tensor* t : g.dumps) dump(t, "encoder");
        dump(g.cat_out, "encoder");
        dump(g.ctc_logits, "encoder");
    }
    s.enc_features = read_f32(g.cat_out);
    // A head that is missing leaves an empty vector, which also removes the values of an earlier
    // run on the same session.
    s.ctc_logits = g.ctc_logits != nullptr ? read_f32(g.ctc_logits) : std::vector<float>{};
    s.bpe_logits = g.bpe_logits != nullptr ? read_f32(g.bpe_logits) : std::vector<float>{};
    importance.clear();
    if (g.blank_probs != nullptr) {
        importance = read_f32(g.blank_probs);
        // A frame with a blank probability of 0.9 gets a weight of 0.1. Without blank
        // probabilities the vector stays empty and run skips the hypothesis.
        for (float& p : importance) p = 1.0f - p;
    }
    // The context is left in place here: run frees it when the hypothesis is empty, and otherwise
    // project replaces it.
    return TRANSCRIBE_OK;
}

// Projector pass: the first n_audio embeddings into the session.
transcribe_status project(GraniteNarSession& s, const GraniteNarModel& m) {
    const GraniteNarHParams& h = m.hparams;
    if (transcribe_status st = new_context(s, 16, "projector "); st != TRANSCRIBE_OK) return st;
    const ProjectorGraph g = build_projector_graph(s.compute_ctx, m.weights, h, s.n_frames);
    if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (transcribe_status st = allocate(s, m, g.graph, "projector"); st != TRANSCRIBE_OK) return st;
    set_f32(g.enc_in, s.enc_features);
    set_zero(g.t_pad_zero);
    if (transcribe_status st = compute(s, g.graph, "projector", nullptr); st != TRANSCRIBE_OK) return st;
    if (debug::enabled()) {
        dump(g.qformer_out, "projector");
        dump(g.out, "projector");
    }
    // The graph's output can include rows that come from padding. If it returned 21 rows for 100
    // frames at rate 5, 100 / 5 = 20 and only the first 20 would be kept.
    s.n_audio = std::min(g.n_audio, s.n_frames / h.prj_downsample_rate);
    const std::vector<float> out = read_f32(g.out);
    s.audio_features.assign(out.begin(), out.begin() + long(s.n_audio) * h.prj_llm_dim);
    free_context(s);
    return TRANSCRIBE_OK;
}

// Text pass over the audio embeddings and the slots: the slots' logits.
transcribe_status edit(GraniteNarSession& s, const GraniteNarModel& m, const std::vector<int32_t>& slots,
                       std::vector<float>& logits) {
    const GraniteNarHParams& h = m.hparams;
    if (transcribe_status st = new_context(s, 128, "decoder "); st != TRANSCRIBE_OK) return st;
    const int n_text = int(slots.size());
    const ForwardGraph g = build_forward_graph(s.compute_ctx, m.weights, h, s.n_audio, n_text);
    if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (transcribe_status st = allocate(s, m, g.graph, "decoder"); st != TRANSCRIBE_OK) return st;
    set_f32(g.audio_in, s.audio_features);
    ggml_backend_tensor_set(g.text_ids, slots.data(), 0, slots.size() * sizeof(int32_t));
    std::vector<int32_t> positions(size_t(g.n_total));
    // Positions run on from the audio rows into the slots without a break or restart.
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = int32_t(i);
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    if (transcribe_status st = compute(s, g.graph, "decoder", &s.decode_us); st != TRANSCRIBE_OK) return st;
    if (debug::enabled()) {
        dump(g.flat_embeds, "decoder");
        dump(g.logits, "decoder");
    }
    logits = read_f32(g.logits);
    free_context(s);
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run(transcribe_session* session, const float* pcm, int n_samples,
                      const transcribe_run_params* params) {
    if (session == nullptr || pcm == nullptr || n_samples <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The casts are unchecked: the session must come from this family's init_context.
    auto& s = *static_cast<GraniteNarSession*>(session);
    const auto& m = *static_cast<const GraniteNarModel*>(s.model);
    const GraniteNarHParams& h = m.hparams;
    debug::init();
    // The family cannot translate, whatever a caller inside the engine asks.
    if (params != nullptr && params->task == TRANSCRIBE_TASK_TRANSLATE) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar run: translation is not supported");
        return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
    }
    if (m.mel == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar run: model has no MelFrontend");
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }

    const int64_t mel_start = steady_now_us();
    int T = 0;
    if (transcribe_status st = compute_mel_encoder_input(*m.mel, pcm, n_samples, s.n_threads, s.mel_input, T);
        st != TRANSCRIBE_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar run: mel/stack failed (%s)", transcribe_status_string(st));
        return st;
    }
    s.frontend_us = steady_now_us() - mel_start;
    s.n_frames = T;
    if (debug::enabled()) {
        const int64_t shape[2] = {T, h.enc_input_dim};
        debug::dump_host_f32("enc.mel.in", s.mel_input.data(), int64_t(s.mel_input.size()), shape, 2, "encoder");
    }

    std::vector<float> importance;
    if (transcribe_status st = encode(s, m, importance); st != TRANSCRIBE_OK) return st;
    std::vector<int32_t> hypothesis;
    if (h.enc_bpe_output_dim > 0 && !importance.empty()) {
        compute_bpe_ctc_initial_hypothesis(importance, s.bpe_logits, h.enc_bpe_output_dim, T, h.enc_bpe_pool_window,
                                           h.enc_bpe_blank_id, hypothesis);
    }
    // Nothing recognised is a success with empty text. The projector and the text model are
    // skipped, and the encoder's context is released here because no later stage will do it.
    if (hypothesis.empty()) {
        free_context(s);
        return audio_llm::publish_text(s, "", n_samples, h.fe_sample_rate);
    }

    if (transcribe_status st = project(s, m); st != TRANSCRIBE_OK) return st;
    std::vector<int32_t> slots;
    // The end token serves as the fill because argmax_collapse_drop_eos removes it, so a slot that
    // the text model leaves empty vanishes from the text.
    add_insertion_slots(hypothesis, h.eos_id, slots);
    const int32_t limit = audio_llm::context_limit(s.n_ctx, h.dec_max_position_embeddings);
    // Audio rows and slots share one context: 20 and 9 need 29, and a limit of exactly 29 passes.
    // The test must follow project, which sets n_audio.
    if (int64_t(limit) < int64_t(s.n_audio) + int64_t(slots.size())) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "granite_nar run: input too long \xE2\x80\x94 %d audio + %d text tokens exceed the %d-token context. "
                "Shorten audio or see transcribe_capabilities.max_audio_ms.",
                s.n_audio, int(slots.size()), limit);
        return TRANSCRIBE_ERR_INPUT_TOO_LONG;
    }
    // The text model scales every embedding; the audio part must reach it unscaled.
    if (h.dec_embedding_multiplier > 0) {
        // With a multiplier of 12, a feature is divided by 12 here and multiplied by 12 in the
        // model. The change is made in place, which works because project refills audio_features
        // on each run that gets this far.
        const float inverse = 1.0f / h.dec_embedding_multiplier;
        for (float& v : s.audio_features) v *= inverse;
    }
    std::vector<float> logits;
    if (transcribe_status st = edit(s, m, slots, logits); st != TRANSCRIBE_OK) return st;
    std::vector<int32_t> ids;
    argmax_collapse_drop_eos(logits.data(), h.dec_vocab_size, int(slots.size()), h.eos_id, ids);
    return audio_llm::publish_text(s, m.text_tokenizer.decode(ids.data(), int32_t(ids.size())), n_samples,
                                   h.fe_sample_rate);
}

}  // namespace transcribe::granite_nar
