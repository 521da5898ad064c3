/*
 * Turns a GGUF file into a ready MoonshineModel and prepares sessions for it. Loading runs in a
 * fixed order: hyperparameters are read, then validated, then used to work out the name, type and
 * shape expected of each tensor, and only then are the weights placed in backend memory. Later
 * stages lean on earlier ones without repeating their checks, for example when indexing the three
 * stem entries or dividing by a head count. The KV cache functions wrap the shared decoder's
 * allocators and reset the fill count.
 */
#include <algorithm>
#include <cinttypes>
#include <functional>
#include <string>
#include <vector>

#include "core/checks.h"
#include "core/env.h"
#include "core/family.h"
#include "core/limits.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/weights.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/moonshine/moonshine.h"

namespace transcribe::moonshine {

// The family's entry points, matched to the fields of Arch by position, so the order here must
// follow that declaration. Null entries are hooks this family does not provide.
const Arch arch = {"moonshine", load,    init_context, run,     run_batch, nullptr,
                   nullptr,     nullptr, nullptr,      nullptr, nullptr,   nullptr};

namespace {

constexpr const char* k_family = "moonshine";
// For keys with no tighter limit: the largest unsigned value that still fits the int32_t fields
// they are stored in.
constexpr uint32_t k_any = INT32_MAX;
constexpr uint32_t k_max_head_pad = 1024;
constexpr size_t k_stem_entries = 3;

// Types accepted for matrix weights, plain or quantized. A file with any other type for such a
// tensor is refused when it is bound.
const std::vector<ggml_type> k_matrix = {
    GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0,
    GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K,
};
// Stem kernels must be unquantized, unlike the matrices above.
const std::vector<ggml_type> k_conv = {GGML_TYPE_F32, GGML_TYPE_F16};
// Norms and biases are accepted in full precision only.
const std::vector<ggml_type> k_f32 = {GGML_TYPE_F32};

using H = MoonshineHParams;

// Adds the family prefix, so "rope_theta" becomes "stt.moonshine.rope_theta". Frontend and
// capability keys lie outside this prefix and are passed in full.
std::string key_of(const char* name) { return std::string("stt.moonshine.") + name; }

transcribe_status read_u32(const gguf_context* g, const char* name, uint32_t max, int32_t& out) {
    return read_bounded_u32_kv(g, key_of(name).c_str(), k_family, max, out);
}
transcribe_status read_opt_u32(const gguf_context* g, const char* name, int32_t fallback, uint32_t max, int32_t& out) {
    return moonshine_streaming::read_optional_u32_kv(g, key_of(name).c_str(), k_family, fallback, max, out);
}
transcribe_status read_opt_f32(const gguf_context* g, const char* name, float fallback, float& out) {
    return moonshine_streaming::read_optional_f32_kv(g, key_of(name).c_str(), k_family, fallback, out);
}
// Takes the full key, unlike the readers above, because it also serves the stt.capability keys;
// family keys go through key_of at the call.
transcribe_status read_opt_bool(const gguf_context* g, const char* key, bool fallback, bool& out) {
    return read_optional_bool_kv(g, key, k_family, fallback, out);
}
transcribe_status read_text(const gguf_context* g, const char* key, std::string& out) {
    return read_required_string_kv(g, key, k_family, out);
}
// Only reads the list. That the stem lists hold exactly three entries is enforced later, in
// validate.
transcribe_status read_list(const gguf_context* g, const char* name, std::vector<int32_t>& out) {
    return moonshine_streaming::read_required_u32_array_kv(g, key_of(name).c_str(), k_family, 16, out);
}

// Every key in file order; the first failure wins.
transcribe_status read_keys(const gguf_context* g, H& h) {
    const uint32_t width = uint32_t(limits::max_model_width), heads = uint32_t(limits::max_heads);
    // The order matters: each n_kv_heads step falls back to the n_heads value read just before it.
    // As the lambdas capture h by reference, the fallback is looked up when the step runs, so a
    // file with 8 heads and no n_kv_heads key yields 8. Moving a step ahead of its n_heads would
    // give 0.
    const std::vector<std::function<transcribe_status()>> steps = {
        [&] { return read_u32(g, "encoder.n_layers", uint32_t(k_max_layers), h.enc_n_layers); },
        [&] { return read_u32(g, "encoder.d_model", width, h.enc_d_model); },
        [&] { return read_u32(g, "encoder.n_heads", heads, h.enc_n_heads); },
        [&] { return read_opt_u32(g, "encoder.n_kv_heads", h.enc_n_heads, k_any, h.enc_n_kv_heads); },
        [&] { return read_u32(g, "encoder.ffn_dim", width, h.enc_ffn_dim); },
        [&] { return read_text(g, key_of("encoder.activation").c_str(), h.enc_activation); },
        [&] { return read_u32(g, "decoder.n_layers", uint32_t(k_max_layers), h.dec_n_layers); },
        [&] { return read_u32(g, "decoder.d_model", width, h.dec_d_model); },
        [&] { return read_u32(g, "decoder.n_heads", heads, h.dec_n_heads); },
        [&] { return read_opt_u32(g, "decoder.n_kv_heads", h.dec_n_heads, k_any, h.dec_n_kv_heads); },
        [&] { return read_u32(g, "decoder.ffn_dim", width, h.dec_ffn_dim); },
        [&] { return read_text(g, key_of("decoder.activation").c_str(), h.dec_activation); },
        [&] { return read_u32(g, "decoder.vocab_size", uint32_t(limits::max_vocab), h.vocab_size); },
        [&] {
            return read_u32(g, "decoder.max_position_embeddings", uint32_t(k_max_positions),
                            h.max_position_embeddings);
        },
        [&] { return read_opt_bool(g, key_of("decoder.tie_word_embeddings").c_str(), true, h.tie_word_embeddings); },
        [&] { return read_u32(g, "bos_token_id", k_any, h.bos_token_id); },
        [&] { return read_u32(g, "eos_token_id", k_any, h.eos_token_id); },
        [&] { return read_u32(g, "pad_token_id", k_any, h.pad_token_id); },
        [&] { return read_u32(g, "decoder_start_token_id", k_any, h.decoder_start_token_id); },
        [&] { return read_opt_f32(g, "partial_rotary_factor", 0.9f, h.partial_rotary_factor); },
        [&] { return read_opt_f32(g, "rope_theta", 10000.0f, h.rope_theta); },
        [&] { return read_opt_bool(g, key_of("attention_bias").c_str(), false, h.attention_bias); },
        [&] {
            // The fallback of 0 stands for a file that asks for no head padding.
            return read_opt_u32(g, "pad_head_dim_to_multiple_of", 0, k_max_head_pad, h.pad_head_dim_to_multiple_of);
        },
        [&] { return read_list(g, "conv_stem.channels", h.conv_channels); },
        [&] { return read_list(g, "conv_stem.kernel_sizes", h.conv_kernel_sizes); },
        [&] { return read_list(g, "conv_stem.strides", h.conv_strides); },
        [&] { return read_opt_u32(g, "conv_stem.groupnorm_num_groups", 1, k_any, h.groupnorm_num_groups); },
        [&] { return read_opt_f32(g, "conv_stem.groupnorm_eps", 1e-5f, h.groupnorm_eps); },
        [&] { return read_text(g, "stt.frontend.type", h.fe_type); },
        [&] {
            // Bounded here only as a number; validate then accepts a single rate.
            return read_bounded_u32_kv(g, "stt.frontend.sample_rate", k_family, uint32_t(limits::max_sample_rate),
                                       h.fe_sample_rate);
        },
        [&] { return read_opt_bool(g, "stt.capability.lang_detect", false, h.cap_lang_detect); },
        [&] { return read_opt_bool(g, "stt.capability.translate", false, h.cap_translate); },
        [&] { return read_opt_bool(g, "stt.capability.timestamps", false, h.cap_timestamps); },
    };
    for (const auto& step : steps) {
        if (transcribe_status s = step(); s != TRANSCRIBE_OK) return s;
    }
    return TRANSCRIBE_OK;
}

// The checks after reading, first failure wins.
transcribe_status validate(const H& h) {
    // Has to come before the modulo below, which would divide by zero with no heads.
    if (h.enc_n_layers < 1 || h.enc_d_model < 1 || h.enc_n_heads < 1 || h.enc_ffn_dim < 1) {
        return refuse_load("moonshine: encoder hparams must be positive");
    }
    if (h.enc_d_model % h.enc_n_heads != 0) {
        return refuse_load("moonshine: enc d_model (%d) not divisible by n_heads (%d)", h.enc_d_model, h.enc_n_heads);
    }
    // Guards the decoder's modulo in the same way, and makes sure there is at least one position
    // and one vocabulary row.
    if (h.dec_n_layers < 1 || h.dec_d_model < 1 || h.dec_n_heads < 1 || h.dec_ffn_dim < 1 ||
        h.max_position_embeddings < 1 || h.vocab_size < 1) {
        return refuse_load("moonshine: decoder hparams must be positive");
    }
    if (h.dec_d_model % h.dec_n_heads != 0) {
        return refuse_load("moonshine: dec d_model (%d) not divisible by n_heads (%d)", h.dec_d_model, h.dec_n_heads);
    }
    // build_moonshine_weights also depends on this equality: it sizes the encoder, the embedding
    // and the decoder blocks with a single d.
    if (h.enc_d_model != h.dec_d_model) {
        return refuse_load("moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch",
                           h.enc_d_model, h.dec_d_model);
    }
    if (h.enc_activation != "gelu") {
        return refuse_load("moonshine: only \"gelu\" encoder activation is supported (got \"%s\")",
                           h.enc_activation.c_str());
    }
    if (h.dec_activation != "silu") {
        return refuse_load("moonshine: only \"silu\" decoder activation is supported (got \"%s\")",
                           h.dec_activation.c_str());
    }
    // The decoder view passes no head matrix and relies on the token embedding instead.
    if (!h.tie_word_embeddings) {
        return refuse_load("moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate "
                           "lm_head tensor)");
    }
    if (h.attention_bias) {
        return refuse_load("moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias "
                           "slots)");
    }
    // Written as a negated range test so that NaN, which fails every comparison, is refused as
    // well.
    if (!(h.partial_rotary_factor > 0.0f && h.partial_rotary_factor <= 1.0f)) {
        return refuse_load("moonshine: invalid partial_rotary_factor=%g (expected (0, 1])",
                           static_cast<double>(h.partial_rotary_factor));
    }
    // Rope takes a positive, even count of rotated dimensions in every head.
    for (const int32_t hd : {h.enc_d_model / h.enc_n_heads, h.dec_d_model / h.dec_n_heads}) {
        // With a factor of 0.9, a head of width 2 gives floor(1.8) = 1, rounded down to 0, and is
        // refused. Width 4 gives 3, rounded to 2, and passes.
        if (rotary_dims(h, hd) < 2) {
            return refuse_load("moonshine: KV \"stt.moonshine.partial_rotary_factor\" = %g rotates %d of %d head "
                               "dimensions (need at least 2)",
                               static_cast<double>(h.partial_rotary_factor), rotary_dims(h, hd), hd);
        }
    }
    if (transcribe_status s = checks::all(k_family, {
                                                        checks::positive(key_of("rope_theta").c_str(), h.rope_theta),
                                                        checks::epsilon(key_of("conv_stem.groupnorm_eps").c_str(),
                                                                        h.groupnorm_eps),
                                                    });
        s != TRANSCRIBE_OK) {
        return s;
    }
    // The encoder graph takes PCM samples directly, so a file that expects computed features
    // cannot be served.
    if (h.fe_type != "raw") {
        return refuse_load("moonshine: unsupported frontend type \"%s\" (only \"raw\")", h.fe_type.c_str());
    }
    if (h.fe_sample_rate != 16000) {
        return refuse_load("moonshine: unsupported sample_rate=%d (only 16000 Hz)", h.fe_sample_rate);
    }
    // Must precede the checks below, which index entries 0 to 2 of each list directly.
    if (h.conv_channels.size() != k_stem_entries || h.conv_kernel_sizes.size() != k_stem_entries ||
        h.conv_strides.size() != k_stem_entries) {
        return refuse_load("moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
                           h.conv_channels.size(), h.conv_kernel_sizes.size(), h.conv_strides.size());
    }
    // The GroupNorm scale and shift have d entries and apply to the first convolution's output,
    // and the third convolution feeds blocks of width d. Both ends must therefore equal
    // enc_d_model, while the middle count is free.
    if (h.conv_channels[0] != h.enc_d_model || h.conv_channels[2] != h.conv_channels[0]) {
        return refuse_load("moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d",
                           h.conv_channels[0], h.conv_channels[1], h.conv_channels[2], h.enc_d_model);
    }
    if (h.conv_channels[1] < 1) {
        return refuse_load("moonshine: conv stem channels [%d, %d, %d] must be positive", h.conv_channels[0],
                           h.conv_channels[1], h.conv_channels[2]);
    }
    // A zero stride would divide by zero in the stem's length formula.
    for (size_t i = 0; i < k_stem_entries; ++i) {
        if (h.conv_kernel_sizes[i] < 1 || h.conv_strides[i] < 1) {
            return refuse_load("moonshine: conv stem kernel sizes [%d, %d, %d] and strides [%d, %d, %d] must be "
                               "positive",
                               h.conv_kernel_sizes[0], h.conv_kernel_sizes[1], h.conv_kernel_sizes[2],
                               h.conv_strides[0], h.conv_strides[1], h.conv_strides[2]);
        }
    }
    // The stem's strides set the encoder's frame rate: at most one frame per
    // millisecond of audio.
    int64_t stride = 1;
    // Stops multiplying once the limit is reached, which keeps large strides from overflowing the
    // product. When the check below refuses, the loop has run through all three strides, so the
    // printed step is the full product: [2, 2, 2] would report 8.
    for (size_t i = 0; i < k_stem_entries && stride < checks::k_min_hop; ++i) stride *= h.conv_strides[i];
    if (stride < checks::k_min_hop) {
        return refuse_load("moonshine: KV \"stt.moonshine.conv_stem.strides\" = [%d, %d, %d] steps %" PRId64
                           " samples per frame (need at least %" PRId64 ")",
                           h.conv_strides[0], h.conv_strides[1], h.conv_strides[2], stride, checks::k_min_hop);
    }
    // The graph normalizes over all channels at once, which is GroupNorm with exactly one group.
    if (h.groupnorm_num_groups != 1) {
        return refuse_load("moonshine: only num_groups=1 GroupNorm is supported (got %d)", h.groupnorm_num_groups);
    }
    // Catches the -1 defaults of MoonshineHParams. Values read from a file cannot be negative, as
    // the readers cap them at INT32_MAX.
    if (h.bos_token_id < 0 || h.eos_token_id < 0 || h.pad_token_id < 0 || h.decoder_start_token_id < 0) {
        return refuse_load("moonshine: special token IDs must be set");
    }
    // The start token is an embedding row; an id past the table would read outside it.
    if (h.decoder_start_token_id >= h.vocab_size || h.eos_token_id >= h.vocab_size) {
        return refuse_load("moonshine: decoder_start_token_id (%d) and eos_token_id (%d) must be below vocab_size (%d)",
                           h.decoder_start_token_id, h.eos_token_id, h.vocab_size);
    }
    return TRANSCRIBE_OK;
}

using weights::TensorRow;

// Each row gives the pointer to fill, the tensor's name, its accepted types and its expected shape
// in ggml order, with the input width first for matrices.
transcribe_status bind(ggml_context* ctx, const std::vector<TensorRow>& rows) {
    return weights::bind_tensors(ctx, rows, k_family);
}

// Block 3 looks for names such as "enc.blocks.3.attn.q.weight". The attention rows carry no
// biases, in line with validate refusing attention_bias; the two feed-forward layers have them.
transcribe_status bind_enc_block(ggml_context* ctx, int i, const H& h, MoonshineEncBlock& b) {
    const int64_t d = h.enc_d_model, F = h.enc_ffn_dim;
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    return bind(ctx, {
                         {&b.norm_attn, p + "norm_attn.weight", &k_f32, {d}},
                         {&b.attn_q, p + "attn.q.weight", &k_matrix, {d, d}},
                         {&b.attn_k, p + "attn.k.weight", &k_matrix, {d, d}},
                         {&b.attn_v, p + "attn.v.weight", &k_matrix, {d, d}},
                         {&b.attn_out, p + "attn.out.weight", &k_matrix, {d, d}},
                         {&b.norm_ffn, p + "norm_ffn.weight", &k_f32, {d}},
                         {&b.fc1_w, p + "ffn.fc1.weight", &k_matrix, {d, F}},
                         {&b.fc1_b, p + "ffn.fc1.bias", &k_f32, {F}},
                         {&b.fc2_w, p + "ffn.fc2.weight", &k_matrix, {F, d}},
                         {&b.fc2_b, p + "ffn.fc2.bias", &k_f32, {d}},
                     });
}

// A failed step returns at once and leaves what was already opened in the model, whose destructor
// copes with members that are still null.
transcribe_status load_model(Loader& loader, const transcribe_model_load_params* params, MoonshineModel& model) {
    model.variant = loader.variant.empty() ? k_default_variant : loader.variant;
    // Sets the family's defaults first, so that keys read from the file next can refine them.
    // Whatever must not be changed by the file is set again afterwards.
    apply_family_invariants(model);
    if (transcribe_status s = read_family_keys(loader, model); s != TRANSCRIBE_OK) return s;
    // The decoder has no task tokens and the family no stream hooks: the
    // model never translates or streams, whatever the file claims.
    model.caps.translate = false;
    model.caps.streaming = false;
    if (transcribe_status s = read_moonshine_hparams(loader.gguf, model.hparams); s != TRANSCRIBE_OK) return s;
    // Allows 250 ms of audio per decoder position, so 512 positions give 128000 ms. The product is
    // taken in 64 bits.
    model.caps.max_audio_ms = model.hparams.max_position_embeddings > 0
                                  ? int64_t(model.hparams.max_position_embeddings) * 250
                                  : 0;

    gguf_context* gguf = nullptr;
    // Opens the file again by path, this time for its tensors: the records land in model.ctx_w,
    // while the hyperparameters above came from loader.gguf.
    if (transcribe_status s = load_common::open_weight_context(loader.path.c_str(), k_family, &model.ctx_w, &gguf);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Holds gguf for the rest of the function, since place_weights below still needs it, and
    // covers the early return in between.
    const load_common::GgufOwner closer{gguf};
    // Binding comes before placement because placement is given the decoder's product weights and
    // the embedding, which are null until they are bound.
    if (transcribe_status s = build_moonshine_weights(model.ctx_w, model.hparams, model.weights); s != TRANSCRIBE_OK) {
        return s;
    }
    // The decoder's matrix weights go to the repacked buffer where the CPU has
    // a faster layout, the tied embedding too where the CPU looks its rows
    // up in that layout.
    return load_common::place_weights(params, loader.path.c_str(), gguf, model.ctx_w, k_family, model, model.plan,
                                      &model.buf_w, attn_decoder::product_weights(model.weights.dec_views),
                                      {model.weights.token_embd});
}

}  // namespace

// Also runs for a model whose load stopped halfway, so ctx_w may be null. The weight buffer is
// released before the backends in the plan that it was allocated with.
MoonshineModel::~MoonshineModel() {
    if (ctx_w != nullptr) ggml_free(ctx_w);
    safe_buffer_free(buf_w);
    free_backends(plan);
}

bool kv_cache_init(MoonshineKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d_model,
                   int32_t n_layers, ggml_type type) {
    // Reset before the allocation, so a cache that is set up again starts out empty and carries no
    // count from its last use.
    cache.n_used = 0;
    return attn_decoder::kv_cache_init(cache, backend, n_ctx, n_cross, d_model, n_layers, type,
                                       attn_decoder::CacheLabel{k_family, true});
}

bool kv_cache_init_batched(MoonshineKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross,
                           int32_t d_model, int32_t n_layers, int32_t n_seq, ggml_type type) {
    cache.n_used = 0;
    // A single sequence takes the unbatched layout. The qualified name matters: MoonshineKvCache
    // is an alias for a type of the sibling's namespace, and an unqualified call would let
    // argument-dependent lookup consider functions there too.
    if (n_seq <= 1) return moonshine::kv_cache_init(cache, backend, n_ctx, n_cross, d_model, n_layers, type);
    return attn_decoder::kv_cache_init_batched(cache, backend, n_ctx, n_cross, d_model, n_layers, n_seq, type,
                                               attn_decoder::CacheLabel{k_family, true});
}

// Runs before the file's keys are read, so these are starting values. The sample rate matches the
// only one validate accepts, and the feature bit is OR-ed in so that bits already set survive.
void apply_family_invariants(transcribe_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = false;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    model.caps.features |= 0x08u;
}

// Fields are written as their keys are read, so after a failure h may hold a mix of file values
// and defaults and must not be used.
transcribe_status read_moonshine_hparams(const gguf_context* gguf, H& h) {
    if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (transcribe_status s = read_keys(gguf, h); s != TRANSCRIBE_OK) return s;
    return validate(h);
}

// Expects h to have passed validate, since the stem lists are indexed without a size check. The
// pointers stored in w refer to tensors owned by ctx and are valid only as long as it lives.
transcribe_status build_moonshine_weights(ggml_context* ctx, const H& h, MoonshineWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const int64_t d = h.enc_d_model, V = h.vocab_size;
    const int64_t c0 = h.conv_channels[0], c1 = h.conv_channels[1], c2 = h.conv_channels[2];
    const int64_t k0 = h.conv_kernel_sizes[0], k1 = h.conv_kernel_sizes[1], k2 = h.conv_kernel_sizes[2];
    // Kernel shapes are [width, in, out]. The first convolution has one input channel, the mono
    // waveform, and each later one takes the previous output count as its input.
    if (transcribe_status s = bind(ctx, {
                                            {&w.conv0_w, "enc.conv.0.weight", &k_conv, {k0, 1, c0}},
                                            {&w.conv1_w, "enc.conv.1.weight", &k_conv, {k1, c0, c1}},
                                            {&w.conv1_b, "enc.conv.1.bias", &k_f32, {c1}},
                                            {&w.conv2_w, "enc.conv.2.weight", &k_conv, {k2, c1, c2}},
                                            {&w.conv2_b, "enc.conv.2.bias", &k_f32, {c2}},
                                            {&w.conv_norm_w, "enc.conv.norm.weight", &k_f32, {d}},
                                            {&w.conv_norm_b, "enc.conv.norm.bias", &k_f32, {d}},
                                            {&w.enc_final_norm, "enc.final_norm.weight", &k_f32, {d}},
                                        });
        s != TRANSCRIBE_OK) {
        return s;
    }
    // The prefix and suffix pick out one norm tensor per block, so the blocks present can be
    // compared with n_layers before any are bound.
    if (transcribe_status s = weights::check_block_count(ctx, "stt.moonshine.encoder.n_layers", h.enc_n_layers,
                                                         "enc.blocks.", ".norm_attn.weight", k_family);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Replaces earlier contents with null blocks. The vector has its final size before binding
    // starts, because the rows hold addresses of fields inside its elements.
    w.enc_blocks.assign(static_cast<size_t>(h.enc_n_layers), {});
    for (int i = 0; i < h.enc_n_layers; ++i) {
        if (transcribe_status s = bind_enc_block(ctx, i, h, w.enc_blocks[size_t(i)]); s != TRANSCRIBE_OK) return s;
    }
    // The embedding has one row of d values per token. It doubles as the output head, so no
    // separate head tensor is looked up.
    if (transcribe_status s = bind(ctx, {
                                            {&w.token_embd, "dec.token_embd.weight", &k_matrix, {d, V}},
                                            {&w.dec_final_norm, "dec.final_norm.weight", &k_f32, {d}},
                                        });
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = weights::check_block_count(ctx, "stt.moonshine.decoder.n_layers", h.dec_n_layers,
                                                         "dec.blocks.", ".norm_self.weight", k_family);
        s != TRANSCRIBE_OK) {
        return s;
    }
    w.dec_blocks.assign(static_cast<size_t>(h.dec_n_layers), {});
    // Cleared because views are appended below: binding twice would otherwise double the layer
    // count that the graph builders take from this vector's size.
    w.dec_views.clear();
    for (int i = 0; i < h.dec_n_layers; ++i) {
        MoonshineDecBlock& b = w.dec_blocks[size_t(i)];
        if (transcribe_status s = moonshine_streaming::bind_dec_block(ctx, i, d, h.dec_ffn_dim, k_family, b);
            s != TRANSCRIBE_OK) {
            return s;
        }
        // The view is taken only after its block is bound, when the tensor pointers it is made
        // from are set. Views are pushed in layer order and match dec_blocks index for index.
        w.dec_views.push_back(moonshine_streaming::layer_view(b));
    }
    return TRANSCRIBE_OK;
}

// The shared loader works with a MoonshineModel and is given load_model to fill it in.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    return load_family_model<MoonshineModel>(arch, loader, params, out, load_model);
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    // The shared helper creates the session; on failure *out is not touched here, so the cast
    // below only ever sees a finished one.
    transcribe_status s = init_family_session<MoonshineSession>(arch, model, params, out);
    if (s != TRANSCRIBE_OK) return s;
    auto* session = static_cast<MoonshineSession*>(*out);
    const auto* m = static_cast<const MoonshineModel*>(model);
    session->flash_enc = true;
    // The decoder's fused attention is slower than the plain path on Metal.
    session->flash_dec = m->plan.primary_kind != BackendKind::metal;
    // Applied last, so that settings from the environment win over the defaults chosen above.
    flash::apply_env_overrides(session->flash_enc, session->flash_dec);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine
