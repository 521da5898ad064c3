// The voxtral_realtime offline run: the buffer padded as a finished stream
// would be, one encoder pass, the time-conditioning scales, the prefill over
// the silent prompt, then one decoder position per audio embedding, either a
// plain step loop or drafts looked up in the token history and verified
// several at a time; and the teacher-forced pass for tensor dumps.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/audio_llm/batch.h"
#include "core/audio_llm/decode.h"
#include "core/batching.h"
#include "core/debug.h"
#include "core/family.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "models/voxtral_realtime/voxtral_realtime.h"

namespace transcribe::voxtral_realtime {

namespace {

// The draft of a token never seen before.
constexpr int32_t k_unknown_draft = 32;
// The filler of the teacher-forced pass when the model names none.
constexpr int32_t k_default_filler = 11;

// Mask values are added to the attention scores before the softmax: zero leaves a position
// visible, and minus infinity in closed_f16 gives it a weight of zero. Each is converted once, on
// first use.
const ggml_fp16_t& open_f16() {
    static const ggml_fp16_t v = ggml_fp32_to_fp16(0.0f);
    return v;
}

const ggml_fp16_t& closed_f16() {
    static const ggml_fp16_t v = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    return v;
}

// Counts up from `from`: iota(3, 5) is {5, 6, 7}. A zero or negative n gives an empty vector.
std::vector<int32_t> iota(int n, int32_t from = 0) {
    std::vector<int32_t> v(size_t(std::max(n, 0)));
    for (int i = 0; i < n; ++i) v[size_t(i)] = from + i;
    return v;
}

// The thread count is applied before each graph, as s.n_threads belongs to the session and the CPU
// backend has to be told about it. Any status other than success, an abort included, becomes
// false.
bool compute(Session& s, ggml_cgraph* graph) {
    s.cpu.configure(s.sched, s.n_threads);
    return ggml_backend_sched_graph_compute(s.sched, graph) == GGML_STATUS_SUCCESS;
}

// Allocates a graph on the freshly reset scheduler.
bool alloc(Session& s, ggml_cgraph* graph) {
    // The reset drops the allocation of the previous graph. Results of that graph therefore have
    // to be read back before the next call, and inputs can be uploaded only after this function
    // has succeeded.
    ggml_backend_sched_reset(s.sched);
    return ggml_backend_sched_alloc_graph(s.sched, graph);
}

// Zeroes the cache contents and moves the position back to the start. The buffer itself stays, so
// the next run can reuse it without allocating; a cache with no buffer only has its position
// reset.
void clear_kv(causal_lm::KvCache& kv) {
    if (kv.buf != nullptr) ggml_backend_buffer_clear(kv.buf, 0);
    kv.pos0 = kv.pos1 = 0;
}

// ---- encoder ----

// The encoder graph's positions 0 .. T_enc - 1 and its causal mask over a
// sliding window of `window` positions.
void upload_encoder_positions(const EncoderGraph& g, int64_t window) {
    const std::vector<int32_t> positions = iota(g.T_enc);
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    const int64_t T = g.T_enc;
    // Starts fully closed and opens a band per row. With a window of 3, row 5 sees columns 3, 4
    // and 5, and row 1 sees 0 and 1 because the start is held at 0. The mask has T * T entries, so
    // it grows with the square of the clip length.
    std::vector<ggml_fp16_t> mask(size_t(T * T), closed_f16());
    for (int64_t i = 0; i < T; ++i) {
        for (int64_t j = std::max<int64_t>(0, i - window + 1); j <= i; ++j) mask[size_t(i * T + j)] = open_f16();
    }
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
}

// Turns s.mel_buf into s.audio, which holds one row of dec_hidden floats per audio embedding. The
// order is fixed: the graph is built in a new context and allocated, and only then do its inputs
// have memory to be written to.
transcribe_status encode(Session& s, const Model& model, int32_t n_frames, bool dump) {
    const HParams& h = model.hparams;
    if (!s.ensure_sched(model.plan)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: scheduler creation failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!s.new_compute_ctx(64 * k_mib)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: compute context allocation failed%s", k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const EncoderGraph g = build_encoder_graph(s.compute_ctx, model.weights, h, n_frames, s.enc_use_flash);
    if (g.graph == nullptr || g.mel_in == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!alloc(s, g.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: encoder graph allocation failed%s", k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // mel_buf keeps all frames of one bin together, while the graph wants all bins of one frame
    // together. With 2 bins and 3 frames, bin 1 of frame 0 moves from index 3 to index 1.
    const int32_t M = h.enc_num_mel_bins;
    std::vector<float> frames(size_t(M) * size_t(n_frames));
    for (int32_t m = 0; m < M; ++m) {
        for (int32_t f = 0; f < n_frames; ++f) {
            frames[size_t(f) * size_t(M) + size_t(m)] = s.mel_buf[size_t(m) * size_t(n_frames) + size_t(f)];
        }
    }
    ggml_backend_tensor_set(g.mel_in, frames.data(), 0, frames.size() * sizeof(float));
    upload_encoder_positions(g, h.enc_sliding_window);
    if (!compute(s, g.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: encoder compute failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The intermediate tensors are read here, while the scheduler still holds this graph; the next
    // alloc gives their memory away.
    if (dump) {
        for (size_t l = 0; l < g.blocks.size(); ++l) {
            debug::dump_tensor(ggml_get_name(g.blocks[l]), g.blocks[l], "enc.block");
        }
        debug::dump_tensor("enc.embedder.out", g.embedder_out, "enc");
        debug::dump_tensor("enc.out", g.enc_out, "enc");
        debug::dump_tensor("proj.out", g.proj_out, "proj");
    }
    // The size is set exactly, so rows left from an earlier run, including the zero rows that
    // speculative_loop appends, do not count as embeddings of this clip.
    s.audio.resize(size_t(h.dec_hidden) * size_t(g.n_embed));
    ggml_backend_tensor_get(g.proj_out, s.audio.data(), 0, s.audio.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

// ---- decoder ----

struct Decoding {
    // The bos id followed by stream pads, one id for each of the first T audio embeddings.
    std::vector<int32_t> prompt;
    // Starts with the token chosen by the prefill, even if that is the end id. The decode loops do
    // not append an end id after that.
    std::vector<int32_t> generated;
    // Length of the prompt, and therefore also the position at which the first generated token is
    // fed back.
    int T = 0;
    // Number of audio embeddings of the clip. Each decoder position consumes one, so this also
    // bounds the number of positions.
    int n_audio = 0;
};

// The caller keeps p inside s.audio. The verify pass reads several rows from here on, which is why
// speculative_loop first lengthens the buffer.
const float* audio_row(const Session& s, const Model& model, int p) {
    return s.audio.data() + size_t(p) * size_t(model.hparams.dec_hidden);
}

// Messages of one prefill pass.
struct PrefillTexts {
    const char* alloc;
    const char* compute;
};

// The cache cleared, then `tokens` with audio embeddings 0.. of the run at
// positions 0.. under a causal mask, in a context of `mib` MiB.
transcribe_status run_prefill(Session& s, const Model& model, const std::vector<int32_t>& tokens, size_t mib,
                              bool all_logits, const PrefillTexts& texts, PrefillGraph& g) {
    const HParams& h = model.hparams;
    const int T = static_cast<int>(tokens.size());
    // Removes what the last run left, since the positions of this pass start again at 0.
    clear_kv(s.kv);
    if (!s.new_compute_ctx(mib * k_mib)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: compute context allocation failed%s", k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    g = build_prefill_graph(s.compute_ctx, model.weights, h, s.kv, s.ada_scale, T, s.dec_use_flash, all_logits);
    if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!alloc(s, g.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s%s", texts.alloc, k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g.input_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
    // Copies the first T rows, so there must be at least as many embeddings as tokens.
    // forward_buffer ensures this for the prompt by refusing T >= n_audio, and the dump pass cuts
    // its tokens to n_audio.
    ggml_backend_tensor_set(g.audio, s.audio.data(), 0, size_t(h.dec_hidden) * size_t(T) * sizeof(float));
    const std::vector<int32_t> positions = iota(T);
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    const std::vector<ggml_fp16_t> mask = audio_llm::causal_mask(T);
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (!compute(s, g.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s", texts.compute);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return TRANSCRIBE_OK;
}

// Runs the prompt through the decoder and picks the first token. Without all_logits a single
// vocabulary row is read back, that of the last prompt position. The cache then holds positions 0
// to T - 1, and the decode loops go on at T.
transcribe_status prefill(Session& s, const Model& model, Decoding& d) {
    const HParams& h = model.hparams;
    PrefillGraph g;
    if (transcribe_status st = run_prefill(s, model, d.prompt, 64, false,
                                           {"voxtral_realtime run: prefill graph allocation failed",
                                            "voxtral_realtime run: prefill compute failed"},
                                           g);
        st != TRANSCRIBE_OK) {
        return st;
    }
    s.kv.pos0 = s.kv.pos1 = d.T;
    std::vector<float> logits(size_t(h.dec_vocab_size));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    d.generated.assign(1, audio_llm::argmax_first(logits.data(), h.dec_vocab_size));
    return TRANSCRIBE_OK;
}

// Decodes one token per graph run and reuses a single graph for all steps, with a mask as wide as
// the whole clip. The token fed at position p yields the token for p + 1. With T = 39 and n_audio
// = 100 there are at most 61 steps, giving 62 tokens together with the one from the prefill.
transcribe_status plain_loop(Session& s, const Model& model, Decoding& d) {
    const HParams& h = model.hparams;
    const StepGraph g = build_step_graph(s.compute_ctx, model.weights, h, s.kv, s.ada_scale, d.n_audio, s.dec_use_flash);
    if (g.io.graph == nullptr || g.io.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!alloc(s, g.io.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: step graph allocation failed%s", k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    std::vector<ggml_fp16_t> mask(size_t(d.n_audio), closed_f16());
    // Index T is inside the mask because forward_buffer has refused any clip with T >= n_audio.
    for (int i = 0; i <= d.T; ++i) mask[size_t(i)] = open_f16();
    int32_t current = d.generated.back();
    // If the prefill already chose the end id, the body does not run at all. Otherwise the loop
    // ends at the end id or when there is no audio embedding left to feed.
    for (int p = d.T; p < d.n_audio && current != model.eos_id; ++p) {
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        mask[size_t(p)] = open_f16();
        // The cache index tensor is 64-bit while the position tensor is 32-bit, so the same number
        // is uploaded from two variables.
        const int64_t slot = p;
        ggml_backend_tensor_set(g.io.token, &current, 0, sizeof(int32_t));
        ggml_backend_tensor_set(g.audio, audio_row(s, model, p), 0, size_t(h.dec_hidden) * sizeof(float));
        ggml_backend_tensor_set(g.io.position, &p, 0, sizeof(int32_t));
        ggml_backend_tensor_set(g.io.kv_idx, &slot, 0, sizeof(int64_t));
        ggml_backend_tensor_set(g.io.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (!compute(s, g.io.graph)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: step compute failed");
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        ggml_backend_tensor_get(g.io.argmax, &current, 0, sizeof(int32_t));
        // The slot just written belongs to the token that was fed; the token just predicted is not
        // cached until the next step feeds it.
        s.kv.pos0 = s.kv.pos1 = p + 1;
        if (current != model.eos_id) d.generated.push_back(current);
    }
    return TRANSCRIBE_OK;
}

// Feeds the current token and k drafts in one graph run, then keeps the drafts that the model
// would have chosen itself. A kept token is in every case the model's own argmax, so drafts affect
// the number of runs and not the rule by which tokens are chosen. It expects a fresh compute
// context and a prefilled cache.
transcribe_status speculative_loop(Session& s, const Model& model, Decoding& d, int32_t k) {
    const HParams& h = model.hparams;
    const int T_verify = k + 1;
    // Rows past the last embedding read zeros.
    s.audio.resize(s.audio.size() + size_t(k) * size_t(h.dec_hidden), 0.0f);
    const VerifyGraph g =
        build_verify_graph(s.compute_ctx, model.weights, h, s.kv, s.ada_scale, T_verify, d.n_audio, s.dec_use_flash);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!alloc(s, g.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: verify graph allocation failed%s", k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // The usual draft id must exist in the embedding table, so a vocabulary of 32 entries or fewer
    // falls back to id 0.
    const int32_t unknown = k_unknown_draft < h.dec_vocab_size ? k_unknown_draft : 0;
    // An index into history is also the decoder position of that token. The last entry is the
    // current token, which sits at cur_pos, so history.size() equals cur_pos + 1 at the top of
    // each pass.
    std::vector<int32_t> history = d.prompt;
    history.push_back(d.generated.back());
    std::unordered_map<int32_t, int> last_seen;
    // Later positions overwrite earlier ones, so a repeated prompt id ends with its last index.
    // The first generated token is left out here: its entry, if there is one, points to an
    // occurrence before it.
    for (int i = 0; i < d.T; ++i) last_seen[d.prompt[size_t(i)]] = i;
    int cur_pos = d.T;
    int32_t current = d.generated.back();

    const size_t n_verify = static_cast<size_t>(T_verify);
    std::vector<int32_t> tokens(n_verify), positions(n_verify), preds(n_verify);
    std::vector<int64_t> slots(n_verify);
    std::vector<ggml_fp16_t> mask(size_t(d.n_audio) * size_t(T_verify));
    // Each pass needs at least one real embedding at cur_pos. The drafts behind it may reach past
    // the last one, where the audio rows are zeros.
    while (current != model.eos_id && cur_pos < d.n_audio) {
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        const auto seen = last_seen.find(current);
        const int at = seen == last_seen.end() ? -1 : seen->second;
        tokens[0] = current;
        // The drafts are the ids that follow position `at` in the history, with the unknown id
        // where the history ends. For a prompt of {1, 32, 32} and a first token 32, `at` is 2;
        // with k = 2 the drafts are history[3], which is 32, and then the unknown id.
        for (int j = 0; j < k; ++j) {
            const int64_t src = int64_t(at) + 1 + j;
            tokens[size_t(j) + 1] = at >= 0 && src < int64_t(history.size()) ? history[size_t(src)] : unknown;
        }
        // Row j sees the cache up to its own position, so a draft is judged from the tokens before
        // it. The mask is only n_audio wide, hence the cap: with n_audio = 10, cur_pos = 8 and k =
        // 3 the rows are open up to columns 8, 9, 9 and 9.
        for (int j = 0; j < T_verify; ++j) {
            positions[size_t(j)] = cur_pos + j;
            slots[size_t(j)] = cur_pos + j;
            const int last_open = std::min(cur_pos + j, d.n_audio - 1);
            ggml_fp16_t* row = mask.data() + size_t(j) * size_t(d.n_audio);
            for (int c = 0; c < d.n_audio; ++c) row[c] = c <= last_open ? open_f16() : closed_f16();
        }
        ggml_backend_tensor_set(g.input_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.audio, audio_row(s, model, cur_pos), 0,
                                size_t(h.dec_hidden) * size_t(T_verify) * sizeof(float));
        ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
        // Rejected drafts leave entries in these slots. They do no harm, as the next pass starts
        // no later than the first rejected slot and writes k + 1 slots again, and the mask hides
        // whatever lies ahead of a row.
        ggml_backend_tensor_set(g.kv_idx, slots.data(), 0, slots.size() * sizeof(int64_t));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (!compute(s, g.graph)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: verify compute failed");
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        ggml_backend_tensor_get(g.argmax, preds.data(), 0, preds.size() * sizeof(int32_t));

        // preds[i] is the model's choice after tokens[0] to tokens[i], so a draft counts only if
        // it equals the prediction just before it and all earlier drafts did too. The last
        // condition stops at the end of the audio: with n_audio = 10 and cur_pos = 8 at most one
        // draft is accepted.
        int accepted = 0;
        while (accepted < k && preds[size_t(accepted)] == tokens[size_t(accepted) + 1] &&
               cur_pos + 2 + accepted <= d.n_audio) {
            ++accepted;
        }
        int committed = 0;
        bool hit_eos = false;
        // One more token than was accepted is taken, because the prediction after the last good
        // draft rests on correct input. With drafts 7, 9, 4 and predictions 7, 9, 2, two drafts
        // are accepted and 7, 9, 2 are added. Even a pass without a single right draft thus moves
        // forward by one token.
        for (int i = 0; i <= accepted; ++i) {
            const int32_t t = preds[size_t(i)];
            if (cur_pos + 1 + i > d.n_audio) break;
            // Predictions behind the end id are dropped, and the end id itself goes neither into
            // the history nor into the output.
            if (t == model.eos_id) {
                hit_eos = true;
                break;
            }
            last_seen[t] = static_cast<int>(history.size());
            history.push_back(t);
            d.generated.push_back(t);
            ++committed;
        }
        last_seen[current] = cur_pos;
        // The last committed token has not been fed yet, so it becomes the current one at the last
        // index of the history. If the end id followed the committed tokens, setting it as current
        // ends the loop at its condition.
        if (committed > 0) {
            cur_pos = static_cast<int>(history.size()) - 1;
            current = hit_eos ? model.eos_id : history.back();
            s.kv.pos0 = s.kv.pos1 = static_cast<int32_t>(history.size());
            continue;
        }
        // Without a commit cur_pos would stay the same and the next pass would repeat this one, so
        // the loop is left. An end id as the very first prediction is the normal way to get here
        // and is not logged.
        if (!hit_eos) {
            log_msg(TRANSCRIBE_LOG_INFO,
                    "voxtral_realtime spec: no commit at cur_pos=%d (n_audio=%d, predicted[0]=%d) \xE2\x80\x94 breaking",
                    cur_pos, d.n_audio, preds[0]);
        }
        break;
    }
    return TRANSCRIBE_OK;
}

// Runs the whole sequence again in one pass so that logits exist for every position. It clears the
// decoder cache and replaces the compute context, so it has to come after decoding has finished.
transcribe_status teacher_forced_dump(Session& s, const Model& model, const Decoding& d) {
    const HParams& h = model.hparams;
    int32_t filler = h.filler_token_id >= 0 ? h.filler_token_id : k_default_filler;
    // An id outside the vocabulary could not index the embedding, so id 0 takes its place.
    if (filler >= h.dec_vocab_size) filler = 0;
    std::vector<int32_t> tokens = d.prompt;
    tokens.insert(tokens.end(), d.generated.begin(), d.generated.end());
    // Pads short output with the filler and cuts long output. With T = 39, n_audio = 100 and 62
    // generated tokens the list has 101 ids, and the last, which was never fed to the decoder, is
    // dropped.
    tokens.resize(size_t(d.n_audio), filler);
    PrefillGraph g;
    if (transcribe_status st = run_prefill(s, model, tokens, 256, true,
                                           {"voxtral_realtime run: tail-forward graph allocation failed",
                                            "voxtral_realtime run: teacher-forced dump compute failed"},
                                           g);
        st != TRANSCRIBE_OK) {
        return st;
    }
    audio_llm::dump_taps(g.taps);
    const size_t V = size_t(h.dec_vocab_size);
    std::vector<float> logits(V * size_t(d.n_audio));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    const int64_t shape[1] = {int64_t(V)};
    // Row T - 1 is the last prompt position, the one whose prediction became the first generated
    // token.
    debug::dump_host_f32("dec.logits_raw", logits.data() + size_t(d.T - 1) * V, int64_t(V), shape, 1, "dec");
    // Row T + 7 is the position at which the eighth generated token is the input. Short clips have
    // no such row, hence the check.
    if (d.T + 7 < d.n_audio) {
        debug::dump_host_f32("dec.logits_raw.gen8", logits.data() + size_t(d.T + 7) * V, int64_t(V), shape, 1, "dec");
    }
    return TRANSCRIBE_OK;
}

}  // namespace

// Surrounds the clip with silence in whole token units. With a hop of 160 and 8 frames per token,
// a unit is 1280 samples; a clip of 2000 samples rounds up to 2 units, and its last 560 samples
// stay zero. The clip starts right after the k_left_pad units. A unit of zero samples would divide
// by zero, so the hparams must have been checked.
std::vector<float> padded_clip(const HParams& h, const float* pcm, int n, int32_t delay) {
    const int64_t tok_samples = int64_t(h.hop_length) * h.audio_length_per_tok;
    const int64_t n_tok = (int64_t(n) + tok_samples - 1) / tok_samples;
    std::vector<float> padded(size_t(tok_samples * (k_left_pad + n_tok + delay + k_right_pad_extra)), 0.0f);
    std::memcpy(padded.data() + size_t(k_left_pad * tok_samples), pcm, size_t(n) * sizeof(float));
    return padded;
}

// Gives at least 1, so a missing or negative sample rate cannot reach the result code as a zero or
// negative rate.
int64_t rate_of(const Model& model) { return model.hparams.sample_rate < 2 ? 1 : model.hparams.sample_rate; }

// Chooses the decode loop: 0 selects plain_loop, anything else is the number of drafts per pass.
// Null params, or a struct_size below 60, give 1 without reading draft_tokens. Negative values are
// raised to 1 and large ones cut to k_max_draft.
int32_t draft_length(const transcribe_run_params* params) {
    if (params == nullptr || params->struct_size < 60) return 1;
    if (params->draft_tokens == 0) return 0;
    return std::clamp(params->draft_tokens, 1, k_max_draft);
}

// Cache size for n_audio positions plus the k draft slots behind them, with at least one spare, so
// k = 0 and k = 1 ask for the same. Doubling from k_initial_kv means that slightly longer clips
// often fit the cache already there. The sum is 64-bit so that it cannot overflow before the cap.
int32_t kv_positions_for(int32_t n_audio, int32_t k) {
    const int64_t need = std::max<int64_t>(int64_t(n_audio) + std::max(k, 0), int64_t(n_audio) + 1);
    int64_t n = k_initial_kv;
    while (n < need) n *= 2;
    return static_cast<int32_t>(std::min<int64_t>(n, std::numeric_limits<int32_t>::max()));
}

// Drops control tokens such as stream pads before decoding, then trims ASCII white space at both
// ends. Text that is empty or all white space returns early, because there is no first character
// to cut from.
std::string detok(const Model& model, const std::vector<int32_t>& ids) {
    std::vector<int32_t> kept;
    kept.reserve(ids.size());
    for (int32_t id : ids) {
        if (!model.text_tokenizer.is_control(id)) kept.push_back(id);
    }
    std::string text = model.text_tokenizer.decode(kept.data(), static_cast<int32_t>(kept.size()));
    const char* space = " \t\n\r\f\v";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Takes one clip from samples to text. The same delay sets the silence behind the clip, the time
// scales and the prompt length, and these three must agree. Timings and buffers are stored in the
// session, so a session can serve one call at a time.
transcribe_status forward_buffer(Session& s, const Model& model, const float* pcm, int n, int32_t delay,
                                 bool dump, int32_t k, std::string& out_text) {
    const HParams& h = model.hparams;
    if (!model.mel) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: model has no MelFrontend");
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const int64_t mel_start = steady_now_us();
    const std::vector<float> padded = padded_clip(h, pcm, n, delay);
    int32_t n_mels = 0, n_frames = 0;
    if (transcribe_status st = model.mel->compute(padded.data(), padded.size(), s.mel_buf, n_mels, n_frames, s.n_threads);
        st != TRANSCRIBE_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: mel compute failed (%s)", transcribe_status_string(st));
        return st;
    }
    // encode uses the bin count of the hparams as the stride over mel_buf, so a front end that
    // returned another count would be read out of step.
    if (n_mels != h.enc_num_mel_bins) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: mel bins %d != %d", n_mels, h.enc_num_mel_bins);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    s.frontend_us = steady_now_us() - mel_start;
    if (dump) {
        const int64_t shape[2] = {n_mels, n_frames};
        debug::dump_host_f32("enc.mel.in", s.mel_buf.data(), int64_t(s.mel_buf.size()), shape, 2, "frontend.mel");
    }

    const int64_t enc_start = steady_now_us();
    if (transcribe_status st = encode(s, model, n_frames, dump); st != TRANSCRIBE_OK) return st;
    s.encode_us = steady_now_us() - enc_start;

    const int64_t dec_start = steady_now_us();
    // The scales depend on the delay and are an input to the prefill and step graphs alike, so
    // they must be ready before any of those is built.
    if (transcribe_status st = compute_ada_scales(s, model, delay); st != TRANSCRIBE_OK) return st;
    Decoding d;
    // Taken before speculative_loop adds its zero rows to s.audio, so it counts real embeddings
    // only.
    d.n_audio = static_cast<int>(s.audio.size() / size_t(h.dec_hidden));
    // One bos and k_left_pad + delay pads. With a delay of 6 the prompt has k_left_pad + 7 ids,
    // one for each embedding it is combined with.
    d.prompt.assign(size_t(k_left_pad + delay + 1), model.stream_pad_id);
    d.prompt[0] = model.bos_id;
    d.T = static_cast<int>(d.prompt.size());
    // At least one embedding has to remain after the prompt, as the decode loops start at position
    // T and index the mask there.
    if (d.T >= d.n_audio) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: prompt %d >= n_audio %d (clip too short)", d.T, d.n_audio);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    if (d.n_audio >= h.dec_max_position_embeddings) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "voxtral_realtime run: clip needs %d positions > model max %d (dec_max_position, ~2.9 h). See "
                "transcribe_capabilities.max_audio_ms.",
                d.n_audio + 1, h.dec_max_position_embeddings);
        return TRANSCRIBE_ERR_INPUT_TOO_LONG;
    }
    // The verify graph writes rows up to n_audio - 1 + k.
    const int32_t need = kv_positions_for(d.n_audio, k);
    // A cache that is large enough is kept from one run to the next, and the prefill clears its
    // contents. The size is compared, not the clip length, so a short clip after a long one
    // allocates nothing.
    if (s.kv.n_ctx < need || s.kv.n_ctx <= d.n_audio) {
        if (!causal_lm::kv_init(s.kv, model.plan.primary, need, h.dec_n_kv_heads, h.dec_head_dim, h.dec_n_layers,
                                audio_llm::kv_cache_type(s.precision))) {
            log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: KV cache allocation failed%s", k_oom);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
    }
    if (transcribe_status st = prefill(s, model, d); st != TRANSCRIBE_OK) return st;
    // The prefill graph lived in the old context. Its logits have already been copied out, so the
    // context can be replaced for the graph of the decode loop.
    if (!s.new_compute_ctx(128 * k_mib)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: compute context allocation failed%s", k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const transcribe_status st = k == 0 ? plain_loop(s, model, d) : speculative_loop(s, model, d, k);
    if (st != TRANSCRIBE_OK) return st;
    s.decode_us = steady_now_us() - dec_start;
    // Placed after decode_us is taken, so the extra pass does not count as decoding time.
    if (dump) {
        if (transcribe_status ds = teacher_forced_dump(s, model, d); ds != TRANSCRIBE_OK) return ds;
    }
    out_text = detok(model, d.generated);
    return TRANSCRIBE_OK;
}

// Runs a single clip. The checks come first, then forward_buffer does the work with the model's
// default delay, and the text is published only if every stage succeeded.
transcribe_status run(transcribe_session* session, const float* pcm, int n_samples,
                      const transcribe_run_params* params) {
    if (!audio_llm::run_args_ok(session, pcm, n_samples)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto& s = *static_cast<Session*>(session);
    const auto& model = *static_cast<const Model*>(session->model);
    if (model.plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The model only transcribes: a translation would come back as a transcript.
    if (transcribe_status st = audio_llm::start_run(s, params, arch.name); st != TRANSCRIBE_OK) return st;
    const bool dump = debug::init();
    std::string text;
    if (transcribe_status st = forward_buffer(s, model, pcm, n_samples, model.hparams.default_num_delay_tokens, dump,
                                              draft_length(params), text);
        st != TRANSCRIBE_OK) {
        return st;
    }
    return audio_llm::publish_text(s, text, n_samples, rate_of(model));
}

// ---- batched run ----

namespace {

// State of one clip in a batched run. A clip that fails is marked here and skipped by later
// stages, while the others go on.
struct Utterance {
    // Starts as an error and is changed only for clips that are too long. Success is told by
    // valid, which is passed on beside it when the results are stored.
    int32_t status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Set by batch_mel and cleared again if the clip proves too short or too long for the decoder.
    bool valid = false;
    std::vector<float> mel;  // bin-major
    int32_t n_frames = 0;
    int32_t n_audio = 0;     // its own audio embeddings
    std::vector<float> audio;
};

// Greedy steps for every utterance at once: row b feeds its last token at
// its position with its audio embedding there (clamped to its last; zeros
// for an invalid row) and stops at the end id (not appended) or when its
// position reaches its embedding count.
transcribe_status run_batch_step_loop(Session& s, const Model& model, const audio_llm::BatchedStepGraph& g, int n_kv,
                                      int T, std::vector<Utterance>& u, std::vector<std::vector<int32_t>>& ids) {
    // All vectors have one entry or row per clip, invalid ones included, because the graph has a
    // fixed batch size.
    const size_t B = u.size(), H = size_t(model.hparams.dec_hidden);
    std::vector<int32_t> tokens(B, 0), positions(B, 0), next(B, 0);
    std::vector<int64_t> slots(B, 0);
    std::vector<uint8_t> running(B, 0);
    std::vector<ggml_fp16_t> mask(B * size_t(n_kv), closed_f16());
    std::vector<float> audio(B * H, 0.0f);
    for (size_t b = 0; b < B; ++b) {
        mask[b * size_t(n_kv)] = open_f16();  // a padding row attends its first slot
        if (!u[b].valid) continue;
        tokens[b] = ids[b].back();
        positions[b] = T;
        // A row does not start if the prefill already gave the end id. An invalid row keeps its
        // zero here and so never runs.
        running[b] = tokens[b] != model.eos_id && T < u[b].n_audio;
        for (int c = 0; c <= T; ++c) mask[b * size_t(n_kv) + size_t(c)] = open_f16();
    }
    while (std::any_of(running.begin(), running.end(), [](uint8_t r) { return r != 0; })) {
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        for (size_t b = 0; b < B; ++b) {
            if (!running[b]) continue;  // a stopped row is fed its last inputs again
            slots[b] = positions[b];
            const int32_t row = std::min(positions[b], u[b].n_audio - 1);
            std::copy_n(u[b].audio.begin() + ptrdiff_t(size_t(row) * H), H, audio.begin() + ptrdiff_t(b * H));
        }
        ggml_backend_tensor_set(g.io.tokens, tokens.data(), 0, B * sizeof(int32_t));
        ggml_backend_tensor_set(g.io.positions, positions.data(), 0, B * sizeof(int32_t));
        ggml_backend_tensor_set(g.io.rows, slots.data(), 0, B * sizeof(int64_t));
        ggml_backend_tensor_set(g.io.kq_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        ggml_backend_tensor_set(g.audio, audio.data(), 0, audio.size() * sizeof(float));
        if (!compute(s, g.io.graph)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run_batch: step compute failed");
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        ggml_backend_tensor_get(g.io.next_ids, next.data(), 0, B * sizeof(int32_t));
        for (size_t b = 0; b < B; ++b) {
            // The graph computes a prediction for every row, but those of stopped rows carry no
            // meaning and are ignored.
            if (!running[b]) continue;
            const int32_t p = ++positions[b];
            if (next[b] == model.eos_id) {
                running[b] = 0;
                continue;
            }
            ids[b].push_back(next[b]);
            tokens[b] = next[b];
            // The token has been appended before this test, as in plain_loop, so the prediction
            // made from the last embedding is kept. Only a row that goes on opens its next slot:
            // for the longest clip p would equal n_kv here and the index would fall into the mask
            // of the next row.
            if (p >= u[b].n_audio) {
                running[b] = 0;
            } else {
                mask[b * size_t(n_kv) + size_t(p)] = open_f16();
            }
        }
    }
    return TRANSCRIBE_OK;
}

// The mel features of every utterance, one front-end thread each.
void batch_mel(const Model& model, int n_threads, const float* const* pcm, const int* n_samples, int32_t delay,
               std::vector<Utterance>& u) {
    // Clips are handled in parallel, and each job writes only its own entry of u. A null or empty
    // clip, a front-end failure or a wrong bin count leaves valid false; the job still returns
    // true, so the problem is recorded per clip.
    const HParams& h = model.hparams;
    parallel_for_all(static_cast<int>(u.size()), audio_llm::batch_threads(n_threads), [&](int i) {
        Utterance& item = u[size_t(i)];
        if (pcm[i] == nullptr || n_samples[i] < 1) return true;
        const std::vector<float> padded = padded_clip(h, pcm[i], n_samples[i], delay);
        int32_t n_mels = 0;
        item.valid = model.mel->compute(padded.data(), padded.size(), item.mel, n_mels, item.n_frames, 1) ==
                         TRANSCRIBE_OK &&
                     n_mels == h.enc_num_mel_bins;
        return true;
    });
}

// The batched encoder over every utterance zero-padded to the longest; each
// valid one keeps its own embeddings.
transcribe_status batch_encode(Session& s, const Model& model, int32_t n_frames_max, std::vector<Utterance>& u) {
    const HParams& h = model.hparams;
    const int32_t B = static_cast<int32_t>(u.size());
    if (!s.new_compute_ctx(64 * k_mib)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: compute context allocation failed%s", k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const EncoderGraph g = build_encoder_graph_batched(s.compute_ctx, model.weights, h, n_frames_max, B);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!alloc(s, g.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run_batch: encoder graph allocation failed%s", k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const size_t M = size_t(h.enc_num_mel_bins), F = size_t(n_frames_max);
    // Zero-filled, so short clips end in silent frames and invalid ones are all zeros. Within a
    // clip the mel layout is turned around as in encode, using that clip's own frame count as the
    // source stride.
    std::vector<float> frames(M * F * size_t(B), 0.0f);
    for (size_t b = 0; b < u.size(); ++b) {
        if (!u[b].valid) continue;
        float* dst = frames.data() + b * M * F;
        for (size_t m = 0; m < M; ++m) {
            for (size_t f = 0; f < size_t(u[b].n_frames); ++f) dst[f * M + m] = u[b].mel[m * size_t(u[b].n_frames) + f];
        }
    }
    ggml_backend_tensor_set(g.mel_in, frames.data(), 0, frames.size() * sizeof(float));
    // One set of positions and one mask serve all clips. The mask only looks back, so attention at
    // a clip's own positions cannot reach the padding behind them.
    upload_encoder_positions(g, h.enc_sliding_window);
    if (!compute(s, g.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run_batch: encoder compute failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const size_t row = size_t(h.dec_hidden) * sizeof(float);
    for (size_t b = 0; b < u.size(); ++b) {
        if (!u[b].valid) continue;
        // The count follows from the clip's own frames, not from the padded length, so embeddings
        // made of padding are not decoded. The cap keeps the read below inside the clip's part of
        // the output.
        u[b].n_audio = std::min(embeddings_of(enc_positions_of(u[b].n_frames), h.downsample_factor), g.n_embed);
        u[b].audio.resize(size_t(u[b].n_audio) * size_t(h.dec_hidden));
        // Clips lie g.n_embed rows apart in the output whatever their own length, so the offset
        // uses the common count and the size uses the clip's own.
        ggml_backend_tensor_get(g.proj_out, u[b].audio.data(), b * size_t(g.n_embed) * row,
                                size_t(u[b].n_audio) * row);
    }
    return TRANSCRIBE_OK;
}

// Decodes all clips together, one token per clip and step. Draft lengths are not consulted here;
// params serve to refuse translation. Failures of a single clip end up in its status, while a
// failed graph or allocation fails the whole call.
transcribe_status run_batched(Session& s, const Model& model, const float* const* pcm, const int* n_samples, int n,
                              const transcribe_run_params* params) {
    const HParams& h = model.hparams;
    if (transcribe_status st = audio_llm::refuse_translation(params, arch.name, "run_batch"); st != TRANSCRIBE_OK) {
        return st;
    }
    const int32_t delay = h.default_num_delay_tokens;
    std::vector<Utterance> u(static_cast<size_t>(n));
    const int64_t mel_start = steady_now_us();
    batch_mel(model, s.n_threads, pcm, n_samples, delay, u);
    const int64_t frontend_us = steady_now_us() - mel_start;
    int32_t n_frames_max = 0;
    for (const Utterance& item : u) {
        if (item.valid) n_frames_max = std::max(n_frames_max, item.n_frames);
    }
    // Reads u when called and not when defined, so it reports the statuses as they stand at that
    // moment. All three ways to a successful return go through it.
    auto store = [&](const std::vector<std::vector<int32_t>>& ids, const audio_llm::BatchTimes& times) {
        std::vector<int32_t> status;
        std::vector<uint8_t> decoded;
        for (const Utterance& item : u) {
            status.push_back(item.status);
            decoded.push_back(item.valid ? 1 : 0);
        }
        audio_llm::store_batch_results(s, n, n_samples, h.sample_rate, status, decoded, ids, {}, model.eos_id, times,
                                       [&](int i, const std::vector<int32_t>&, transcribe_session::ResultSet& r) {
                                           r.text = detok(model, ids[size_t(i)]);
                                       });
    };
    // Covers a batch without a single valid clip, where the maximum stays 0, as well as one with
    // too few frames. The flags are cleared first because ids is empty and the text callback
    // indexes it by clip.
    if (n_frames_max <= 4) {
        for (Utterance& item : u) item.valid = false;
        store({}, {});
        return TRANSCRIBE_OK;
    }
    if (!s.ensure_sched(model.plan)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: scheduler creation failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int64_t enc_start = steady_now_us();
    if (transcribe_status st = batch_encode(s, model, n_frames_max, u); st != TRANSCRIBE_OK) return st;
    const int64_t encode_us = steady_now_us() - enc_start;

    const int64_t dec_start = steady_now_us();
    if (compute_ada_scales(s, model, delay) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
    // All clips share one delay and therefore one prompt, so a single T fits every row of the
    // prefill.
    std::vector<int32_t> prompt(size_t(k_left_pad + delay + 1), model.stream_pad_id);
    prompt[0] = model.bos_id;
    const int T = static_cast<int>(prompt.size());
    int32_t longest = 0, n_decoded = 0;
    for (size_t i = 0; i < u.size(); ++i) {
        Utterance& item = u[i];
        if (!item.valid) continue;
        // The same two limits as in forward_buffer, but here a clip that breaks one is dropped
        // from the batch instead of ending the call.
        if (T >= item.n_audio) {
            item.valid = false;  // too short for the prompt: status 1
        } else if (item.n_audio >= h.dec_max_position_embeddings) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "voxtral_realtime run_batch: utterance %zu input too long \xE2\x80\x94 %d audio tokens exceed the "
                    "model's %d-token absolute position cap (dec_max_position, ~2.9 h). Shorten the audio. See "
                    "transcribe_capabilities.max_audio_ms.",
                    i, item.n_audio, h.dec_max_position_embeddings);
            item.valid = false;
            item.status = TRANSCRIBE_ERR_INPUT_TOO_LONG;
        } else {
            longest = std::max(longest, item.n_audio);
            ++n_decoded;
        }
    }
    if (n_decoded == 0) {
        store({}, {});
        return TRANSCRIBE_OK;
    }
    // The capacity is the first doubling of 1024 above the longest clip, so 1024 embeddings lead
    // to 2048. The model's position limit may lower it, yet it stays above longest because longer
    // clips were dropped. The step graph then looks only at n_kv slots, which spares short batches
    // the unused part.
    int64_t positions = 1024;
    while (positions <= longest) positions *= 2;
    const int32_t kv_positions = static_cast<int32_t>(std::min<int64_t>(positions, h.dec_max_position_embeddings));
    const int n_kv = std::min(kv_positions, longest);
    if (!audio_llm::ensure_batched_kv(s.kv_batched, model.plan.primary, n, kv_positions, h.dec_n_kv_heads,
                                      h.dec_head_dim, h.dec_n_layers, audio_llm::kv_cache_type(s.precision), true)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run_batch: batched KV cache allocation failed%s", k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }

    // The prefill over the prompt with each utterance's first embeddings.
    std::vector<audio_llm::PrefillRow> rows(static_cast<size_t>(n));
    // Rows of invalid clips keep their default values; they stay in the batch so that row numbers
    // and clip numbers remain the same.
    for (size_t i = 0; i < u.size(); ++i) {
        if (!u[i].valid) continue;
        rows[i] = {prompt.data(), T, u[i].audio.data(), 0, T};
    }
    audio_llm::GraphFailures failures;
    failures.context = "voxtral_realtime: compute context allocation failed \xE2\x80\x94 out of memory.";
    failures.alloc = "voxtral_realtime run_batch: prefill graph allocation failed \xE2\x80\x94 out of memory.";
    audio_llm::BatchedPrefillIO pre;
    // The callback keeps the tensors in pre and returns only the graph, as the uploads below need
    // handles to the inputs after allocation.
    if (transcribe_status st = audio_llm::prepare_graph(
            &s.compute_ctx, 64 * k_mib, s.sched,
            [&](ggml_context* ctx) {
                pre = build_prefill_graph_batched(ctx, model.weights, h, s.kv_batched, s.ada_scale, T, n);
                return pre.graph;
            },
            failures);
        st != TRANSCRIBE_OK) {
        return st;
    }
    audio_llm::upload_batched_prefill(pre, rows, T, h.dec_hidden);
    if (!compute(s, pre.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run_batch: prefill compute failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The first tokens must be copied out now, because the step graph takes over both the compute
    // context and the scheduler. Rows of invalid clips also yield a number, which is not added to
    // ids.
    std::vector<int32_t> first(size_t(n), 0);
    ggml_backend_tensor_get(pre.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    std::vector<std::vector<int32_t>> ids(static_cast<size_t>(n));
    for (size_t i = 0; i < u.size(); ++i) {
        if (u[i].valid) ids[i].push_back(first[i]);
    }

    failures.alloc = "voxtral_realtime run_batch: step graph allocation failed \xE2\x80\x94 out of memory.";
    audio_llm::BatchedStepGraph step;
    if (transcribe_status st = audio_llm::prepare_graph(
            &s.compute_ctx, 128 * k_mib, s.sched,
            [&](ggml_context* ctx) {
                step = build_step_graph_batched(ctx, model.weights, h, s.kv_batched, s.ada_scale, n_kv, n);
                return step.io.graph;
            },
            failures);
        st != TRANSCRIBE_OK) {
        return st;
    }
    if (transcribe_status st = run_batch_step_loop(s, model, step, n_kv, T, u, ids); st != TRANSCRIBE_OK) return st;

    // The decode time runs from the computation of the scales to the last step, for the batch as a
    // whole. n_decoded goes with it as the number of clips that were really decoded.
    const audio_llm::BatchTimes times{frontend_us, encode_us, steady_now_us() - dec_start, n_decoded};
    store(ids, times);
    return TRANSCRIBE_OK;
}

}  // namespace

// Checks the arguments and picks a path: either each clip goes through run by itself, or the whole
// batch goes through run_batched. Only the first path can use drafts.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int* n_samples, int n,
                            const transcribe_run_params* params) {
    if (!audio_llm::batch_args_ok(session, pcm, n_samples, n)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto& s = *static_cast<Session*>(session);
    const auto& model = *static_cast<const Model*>(session->model);
    if (model.plan.backends.empty() || !model.mel) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (audio_llm::batch_is_serial(s, n)) return audio_llm::run_each(session, pcm, n_samples, n, params, run);
    return run_batched(s, model, pcm, n_samples, n, params);
}

}  // namespace transcribe::voxtral_realtime
