// The cohere key contract, its tensors (canary's encoder, its own decoder
// names, the tied head), the Q-bias fusion and the twin record that runs
// the model on the canary code.
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "core/limits.h"
#include "core/loader.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/cohere/cohere.h"

namespace transcribe::cohere {

// Supplies what the shared canary code needs to load this family and hold its sessions. load and
// init_context pass cohere_twin to canary, which calls back into this code through the record:
// read_cohere_hparams fills the sizes, finish_keys adds what only the tokenizer knows,
// build_cohere_weights binds tensors against those sizes, and fuse_encoder_q_bias then rewrites
// weight data. The order matters, since binding relies on checked sizes and the fusion on weights
// already holding their values. The first refusal ends the step with its status. This table and
// the twin refer to each other, the twin by pointer.
const Arch arch = {"cohere_asr", load,    init_context, run,     run_batch, nullptr,
                   nullptr,      nullptr, nullptr,      nullptr, nullptr,   nullptr};

namespace {

using canary::BoolKey;
using canary::U32Key;

constexpr const char* k_family = "cohere";

// Stops at the first key that fails, so h may be left partly filled and must be dropped on any
// status other than OK. Ranges are not judged here beyond the limits in the table; check_hparams
// does that once every key is in.
transcribe_status read_decoder_keys(const gguf_context* gguf, CohereHParams& h) {
    // Each row ties a key to the member it fills through a pointer to member, so a new size needs
    // a row here and a check in check_hparams.
    const U32Key sizes[] = {
        {"stt.cohere.decoder.n_layers", &CohereHParams::dec_n_layers, canary::k_max_decoder_layers},
        {"stt.cohere.decoder.hidden_size", &CohereHParams::dec_d_model, limits::max_model_width},
        {"stt.cohere.decoder.n_heads", &CohereHParams::dec_n_heads, limits::max_heads},
        {"stt.cohere.decoder.inner_size", &CohereHParams::dec_d_ff, limits::max_model_width},
        {"stt.cohere.decoder.max_seq_len", &CohereHParams::dec_max_position, canary::k_max_positions},
    };
    if (transcribe_status s = canary::read_u32_keys(gguf, sizes, std::size(sizes), k_family, h); s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s =
            read_required_string_kv(gguf, "stt.cohere.decoder.activation", k_family, h.dec_activation);
        s != TRANSCRIBE_OK) {
        return s;
    }
    const U32Key start = {"stt.cohere.decoder_start_token_id", &CohereHParams::dec_start_token_id, 0};
    if (transcribe_status s = canary::read_u32_keys(gguf, &start, 1, k_family, h); s != TRANSCRIBE_OK) return s;
    const BoolKey head[] = {
        {"stt.cohere.head.log_softmax", &CohereHParams::head_log_softmax, true},
        {"stt.cohere.head.tied_weights", &CohereHParams::head_tied_weights, true},
    };
    return canary::read_bool_keys(gguf, head, std::size(head), k_family, h);
}

// The order of the checks decides which message a bad file gets, and some later checks lean on
// earlier ones: the positive checks come before the remainder and the power-of-two test.
transcribe_status check_hparams(const CohereHParams& h) {
    if (transcribe_status s = canary::check_encoder_hparams(h, k_family); s != TRANSCRIBE_OK) return s;
    if (h.dec_n_layers < 1 || h.dec_d_model < 1 || h.dec_n_heads < 1 || h.dec_d_ff < 1 || h.dec_max_position < 1) {
        return refuse_load("cohere: decoder hparams must be positive");
    }
    // The width is split evenly between the heads: 1024 with 8 heads gives 128 each, while 1024
    // with 10 leaves 4 and is refused. The check above keeps a zero head count from reaching this
    // division.
    if (h.dec_d_model % h.dec_n_heads != 0) {
        return refuse_load("cohere: decoder hidden (%d) not divisible by n_heads (%d)", h.dec_d_model, h.dec_n_heads);
    }
    if (transcribe_status s = canary::check_activation(h, k_family); s != TRANSCRIBE_OK) return s;
    if (h.fe_num_mels < 1 || h.fe_sample_rate < 1 || h.fe_n_fft < 1 || h.fe_win_length < 1 || h.fe_hop_length < 1) {
        return refuse_load("cohere: frontend dimensions must be positive");
    }
    // The window has to fit inside one transform: 400 in 512 passes, 512 in 400 does not.
    if (h.fe_win_length > h.fe_n_fft) {
        return refuse_load("cohere: frontend win_length (%d) > n_fft (%d)", h.fe_win_length, h.fe_n_fft);
    }
    // The negated comparison also refuses NaN: if either bound is NaN, f_max > f_min is false.
    // Writing it as f_max <= f_min would let NaN through.
    if (h.fe_f_min < 0.0f || !(h.fe_f_max > h.fe_f_min)) {
        return refuse_load("cohere: frontend mel band invalid: f_min=%f f_max=%f", static_cast<double>(h.fe_f_min),
                           static_cast<double>(h.fe_f_max));
    }
    if (h.fe_type != "mel") return refuse_load("cohere: unsupported frontend type \"%s\" (only \"mel\")", h.fe_type.c_str());
    if (h.fe_window != "hann") {
        return refuse_load("cohere: unsupported frontend window \"%s\" (only \"hann\" is implemented)",
                           h.fe_window.c_str());
    }
    if (h.fe_normalize != "per_feature") {
        return refuse_load("cohere: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                           h.fe_normalize.c_str());
    }
    // A power of two has a single bit set, so clearing its lowest bit leaves zero: 512 & 511 is 0,
    // but 400 & 399 is 384. Zero would pass this test too and is stopped by the positive check
    // above.
    if ((h.fe_n_fft & (h.fe_n_fft - 1)) != 0) {
        return refuse_load("cohere: frontend n_fft (%d) must be a power of 2", h.fe_n_fft);
    }
    if (h.fe_pad_mode != "reflect" && h.fe_pad_mode != "constant") {
        return refuse_load("cohere: unsupported frontend pad_mode \"%s\" (only \"reflect\" and \"constant\" are "
                           "implemented)",
                           h.fe_pad_mode.c_str());
    }
    return canary::check_frontend_values(h, k_family);
}

}  // namespace

transcribe_status read_cohere_hparams(const gguf_context* gguf, CohereHParams& h) {
    if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (transcribe_status s = canary::read_encoder_keys(gguf, "stt.cohere.encoder.", k_family, true, h);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_decoder_keys(gguf, h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = canary::read_frontend_keys(gguf, k_family, h); s != TRANSCRIBE_OK) return s;
    // Set before the checks so that they see the finished record. No cohere key is read for it.
    h.dec_encoder_decoder_proj = true;  // always projected
    return check_hparams(h);
}

// Binds the encoder, then the embedding, then the decoder. A failure part way leaves w partly
// filled, so the caller must not use it after an error.
transcribe_status build_cohere_weights(ggml_context* ctx, const CohereHParams& h, CohereWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (transcribe_status s = canary::bind_encoder(ctx, h, cohere_twin, w); s != TRANSCRIBE_OK) return s;
    w.embed_token = ggml_get_tensor(ctx, "dec.embed.token.weight");
    if (w.embed_token == nullptr) return refuse_load("cohere: missing tensor \"dec.embed.token.weight\"");
    const ggml_tensor* e = w.embed_token;
    // In ggml ne[0] is the length of a row, so this compares the size of one token's vector with
    // the decoder width; ne[1] is the number of tokens.
    if (e->ne[0] != h.dec_d_model) {
        return refuse_load("cohere: dec.embed.token.weight ne[0]=%lld, expected %lld", static_cast<long long>(e->ne[0]),
                           static_cast<long long>(h.dec_d_model));
    }
    // The embedding is also the head's matrix: a shape or type the matrix
    // product cannot take would stop the process at the first run.
    if (e->ne[2] != 1 || e->ne[3] != 1 || !canary::is_matrix_type(e->type)) {
        return refuse_load("cohere: dec.embed.token.weight must be a 2-D matrix of a matrix type (found %s "
                           "[%lld,%lld,%lld,%lld])",
                           ggml_type_name(e->type), static_cast<long long>(e->ne[0]), static_cast<long long>(e->ne[1]),
                           static_cast<long long>(e->ne[2]), static_cast<long long>(e->ne[3]));
    }
    // The row count comes from the tensor itself, not from dec_vocab_size, which finish_keys takes
    // from the tokenizer. The two can differ, which is why make_cohere_prompt checks ids against
    // the rows.
    return canary::bind_decoder(ctx, h, cohere_twin, e->ne[1], w);
}

void apply_family_invariants(transcribe_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = false;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    // Or-ed in, so feature bits already set survive, unlike the capabilities above, which are
    // overwritten.
    model.caps.features |= 0x8u;
}

// Works because (Wx + b) + u equals Wx + (b + u), and likewise for v. It reads and writes tensor
// data, so it must run after the weights are in their backend buffers and before a graph is built
// from them.
void fuse_encoder_q_bias(CohereModel& model) {
    const int64_t d = model.hparams.enc_d_model;
    std::vector<float> q(static_cast<size_t>(d)), u(q.size()), v(q.size());
    // The same byte count serves all three tensors, so each must hold enc_d_model F32 values.
    const size_t bytes = q.size() * sizeof(float);
    size_t fused = 0;
    for (CohereBlock& b : model.weights.blocks) {
        // All three are needed: with one missing, the block keeps its separate bias and its
        // original u and v.
        if (b.linear_q_b == nullptr || b.pos_bias_u == nullptr || b.pos_bias_v == nullptr) continue;
        ggml_backend_tensor_get(b.linear_q_b, q.data(), 0, bytes);
        ggml_backend_tensor_get(b.pos_bias_u, u.data(), 0, bytes);
        ggml_backend_tensor_get(b.pos_bias_v, v.data(), 0, bytes);
        // With q = 0.5, u = 0.25 and v = -0.5, the stored values become u = 0.75 and v = 0.
        for (size_t i = 0; i < q.size(); ++i) {
            u[i] += q[i];
            v[i] += q[i];
        }
        ggml_backend_tensor_set(b.pos_bias_u, u.data(), 0, bytes);
        ggml_backend_tensor_set(b.pos_bias_v, v.data(), 0, bytes);
        // Dropping the handle keeps the bias from being counted twice, and makes a second call
        // skip this block instead of adding q again.
        b.linear_q_b = nullptr;
        ++fused;
    }
    if (fused > 0) log_msg(TRANSCRIBE_LOG_INFO, "cohere: fused Q bias into pos_u/pos_v for %zu encoder blocks", fused);
}

namespace {

// After the key reads: no vocabulary key (the tokenizer's pieces count), the
// tokenizer's end id only, and no translation whatever the file's
// capability keys say.
transcribe_status finish_keys(CohereModel& model) {
    // Needs the tokenizer loaded and the sizes read, since the audio limit is worked out from
    // them.
    CohereHParams& h = model.hparams;
    model.caps.max_audio_ms = static_cast<int64_t>(cohere_max_audio_ms(h));
    model.caps.translate = false;
    const Tokenizer& tok = model.text_tokenizer;
    h.dec_vocab_size = static_cast<int32_t>(tok.tokens.size());
    h.bos_id = tok.bos_id;
    h.eos_id = tok.eos_id;
    // A negative id means the tokenizer has none. Without an end id, decoding could not tell when
    // the transcript is finished, so the load is refused; bos_id is copied unchecked.
    if (h.eos_id < 0) {
        return refuse_load("cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
    }
    return TRANSCRIBE_OK;
}

// head_w is null because the output head reuses dec.embed.token.weight; only its bias has a tensor
// of its own.
const canary::WeightNames k_names = {
    .enc_layers_key = "stt.cohere.encoder.n_layers",
    .dec_layers_key = "stt.cohere.decoder.n_layers",
    .proj = "enc_dec_proj",
    .dec_layer = "dec.blocks.",
    .norms = {"norm_self", "norm_cross", "norm_ff"},
    .attn_out = "out",
    .ffn_up = "ff.dense_in",
    .ffn_down = "ff.dense_out",
    .final_norm = "dec.final_norm",
    .head_w = nullptr,
    .head_b = "head.bias",
};

// The batch cross_kv texts match the single-run ones, so the text alone does not tell which path
// failed.
const canary::RunTexts k_texts = {
    .no_frontend = "model has no MelFrontend (load skipped?)",
    .encoder_ctx = "ggml_init for compute_ctx failed",
    .encoder_compute = "encoder graph compute failed",
    .kv_sizes = false,
    .cross_ctx = "ggml_init for cross_kv failed",
    .cross_alloc = "cross_kv graph allocation failed",
    .prompt_ctx = "ggml_init for decoder prompt failed",
    .prompt_alloc = "decoder prompt graph allocation failed",
    .step_ctx = "new_compute_ctx failed (step)",
    .batch_encode_ctx = "ggml_init failed",
    .batch_cross_ctx = "ggml_init for cross_kv failed",
    .batch_cross_alloc = "cross_kv graph allocation failed",
};

}  // namespace

// Designated initializers must follow the order in which canary::Twin declares its fields, so a
// new entry goes in at its declared place. The record keeps pointers to arch, k_names and k_texts,
// which must live as long as it does; all of them are static.
const canary::Twin cohere_twin = {
    .arch = &arch,
    .family = k_family,
    .default_variant = "cohere-asr",
    .cache_label = {k_family, true},
    .names = &k_names,
    .read_hparams = read_cohere_hparams,
    .apply_invariants = apply_family_invariants,
    .finish_keys = finish_keys,
    .build_weights = build_cohere_weights,
    .after_batch_norm = fuse_encoder_q_bias,
    .dw_direct_on_gpu_names = true,
    .mid_tap_offset = -1,
    .indexed_block_labels = false,
    .native = {"enc.final", "encoder.final"},
    .output = {"enc_dec_proj.out", "encoder.enc_dec_proj"},
    .taps = attn_decoder::Taps::layer_outputs,
    .dump_decoder = dump_decoder,
    .make_prompt = make_cohere_prompt,
    .drop_control_tokens = false,
    .truncate_at_limit = true,
    .step_failure_fails = true,
    .warn_truncated = warn_truncated,
    .texts = &k_texts,
};

transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    return canary::load_twin(cohere_twin, loader, params, out);
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    return canary::init_twin_session(cohere_twin, model, params, out);
}

}  // namespace transcribe::cohere
