/*
 * Loads a medasr model from a GGUF file and answers the size and timing questions that follow from
 * its hyperparameters. Loading runs in a fixed order: read and check the keys, bind tensors by
 * name and shape, place the weight data, fold the batch norms, then build the mel front end from
 * the stored window and filterbank. Each step relies on what the earlier ones checked or filled,
 * and the first failure ends the load. The checked hyperparameters are also what the graph builder
 * depends on, so a limit relaxed here needs a matching change there.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "core/checks.h"
#include "core/family.h"
#include "core/limits.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/weights.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/medasr/medasr.h"

namespace transcribe::medasr {

// The initialiser is positional, so its entries must stay in the member order of Arch. Null
// entries are slots for which this family registers no function.
const Arch arch = {"medasr", load,    init_context, run,     run_batch, nullptr,
                   nullptr,  nullptr, nullptr,      nullptr, nullptr,   nullptr};

namespace {
constexpr const char* k_family = "medasr";
// A value that sizes nothing: only kept non-negative.
constexpr uint32_t k_any = INT32_MAX;

// Types accepted for matrices that the graph multiplies with ggml_mul_mat, which can take a
// quantised first operand.
const std::vector<ggml_type> k_linear = {
    GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0,
    GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K,
};
// Convolution kernels, and the CTC projection stored in the same layout, are limited to float
// types.
const std::vector<ggml_type> k_conv = {GGML_TYPE_F32, GGML_TYPE_F16};
// Norms, biases and host-read tables. read_f32 copies raw bytes into floats, so whatever it reads
// must be bound with this list.
const std::vector<ggml_type> k_f32 = {GGML_TYPE_F32};

// The member pointer names the destination, so one reader can fill any int32 field. A max of at
// most INT32_MAX keeps the unsigned value representable in that field.
struct U32Key {
    const char* key;
    int32_t MedAsrHParams::*field;
    uint32_t max;
};
struct F32Key {
    const char* key;
    float MedAsrHParams::*field;
};
struct StringKey {
    const char* key;
    std::string MedAsrHParams::*field;
};
// One key of any kind, so that a table keeps the file's key order.
struct Key {
    // Exactly one pointer is set. The position in the braces selects the kind: {&a} is an integer,
    // {nullptr, &b} a float, {nullptr, nullptr, &c} a string.
    const U32Key* u32 = nullptr;
    const F32Key* f32 = nullptr;
    const StringKey* text = nullptr;
};

transcribe_status read_key(const gguf_context* gguf, const Key& k, MedAsrHParams& h) {
    if (k.u32 != nullptr) return read_bounded_u32_kv(gguf, k.u32->key, k_family, k.u32->max, h.*k.u32->field);
    if (k.f32 != nullptr) return read_required_f32_kv(gguf, k.f32->key, k_family, h.*k.f32->field);
    // Text is the fallback without a test of its own, so a Key with all three pointers null would
    // be dereferenced here.
    return read_required_string_kv(gguf, k.text->key, k_family, h.*k.text->field);
}

template <size_t N>
transcribe_status read_keys(const gguf_context* gguf, const Key (&keys)[N], MedAsrHParams& h) {
    // Reading stops at the first key that fails, so table order decides which error is reported.
    // Fields read before that keep their new values.
    for (const Key& k : keys) {
        if (transcribe_status s = read_key(gguf, k, h); s != TRANSCRIBE_OK) return s;
    }
    return TRANSCRIBE_OK;
}

// Sizes the graph and the front end rely on; each refusal stands for an
// assertion of the tensor library or a front end that refuses every run.
transcribe_status check_sizes(const MedAsrHParams& h) {
    // These values become tensor dimensions. The integer readers bound them from above, and zero
    // is turned away here.
    if (h.hidden < 1 || h.intermediate < 1 || h.conv_kernel < 1 || h.sub_kernel < 1 || h.sub_channels < 1 ||
        h.vocab_size < 1 || h.num_mels < 1) {
        return refuse_load("medasr: encoder dimensions must be positive (hidden=%d intermediate=%d conv_kernel=%d "
                           "sub_kernel=%d sub_channels=%d vocab_size=%d num_mels=%d)",
                           h.hidden, h.intermediate, h.conv_kernel, h.sub_kernel, h.sub_channels, h.vocab_size,
                           h.num_mels);
    }
    // Rotary embedding turns channels in pairs, so a head needs an even width: 512 / 8 = 64
    // passes, 6 / 2 = 3 is refused. The division relies on read_medasr_hparams having already
    // refused n_heads below 1.
    if ((h.hidden / h.n_heads) % 2 != 0) {
        return refuse_load("medasr: head width hidden / n_heads (%d) must be even for rotary positions",
                           h.hidden / h.n_heads);
    }
    // The first dense layer reads one mel frame.
    if (h.num_mel_bins != h.num_mels) {
        return refuse_load("medasr: encoder.num_mel_bins (%d) != frontend.num_mels (%d)", h.num_mel_bins, h.num_mels);
    }
    // The window has to fit inside one FFT frame, and hop_length and sample_rate are later used as
    // factor and divisor in the frame duration.
    if (h.sample_rate < 1 || h.n_fft < 1 || h.hop_length < 1 || h.win_length < 1 || h.win_length > h.n_fft) {
        return refuse_load("medasr: frontend sizes do not fit (sample_rate=%d n_fft=%d win_length=%d hop_length=%d)",
                           h.sample_rate, h.n_fft, h.win_length, h.hop_length);
    }
    // Float rows in the key tables carry no bound, so the values that reach the graph or the front
    // end are checked here. The batch-norm momentum is left out because nothing in the load or the
    // graph uses it.
    return checks::all(k_family, {
                                     checks::epsilon("stt.medasr.encoder.layer_norm_eps", h.layer_norm_eps),
                                     checks::positive("stt.medasr.encoder.rope_theta", h.rope_theta),
                                     checks::finite("stt.medasr.encoder.conv_residual_w0", h.conv_residual_w0),
                                     checks::finite("stt.medasr.encoder.conv_residual_w1", h.conv_residual_w1),
                                     checks::finite("stt.medasr.encoder.ff_residual_w0", h.ff_residual_w0),
                                     checks::finite("stt.medasr.encoder.ff_residual_w1", h.ff_residual_w1),
                                     checks::hop("stt.frontend.hop_length", h.hop_length, "stt.frontend.win_length",
                                                 h.win_length),
                                     checks::non_negative("stt.frontend.log_clamp_min", h.log_clamp_min),
                                     checks::non_negative("stt.frontend.mel_lower_hz", h.mel_lower_hz),
                                     checks::finite("stt.frontend.mel_upper_hz", h.mel_upper_hz),
                                 });
}

using weights::TensorRow;

transcribe_status bind(ggml_context* ctx, const std::vector<TensorRow>& rows) {
    return weights::bind_tensors(ctx, rows, k_family);
}

// Binds one block in a single table. The batch-norm tensors go to the separate record bn, since
// the graph takes their folded form and not the tensors themselves.
transcribe_status bind_block(ggml_context* ctx, int index, const MedAsrHParams& h, MedAsrBlock& b, RawBnTensors& bn) {
    const int64_t d = h.hidden, f = h.intermediate;
    // Index 3, for instance, gives names such as enc.blocks.3.attn_q.weight.
    const std::string p = "enc.blocks." + std::to_string(index) + ".";
    // Shapes are in ggml order, fastest dimension first, so a linear weight reads {inputs,
    // outputs}: ff1_up {d, f} widens and ff1_down {f, d} narrows back.
    return bind(ctx, {
                         {&b.norm_ff1, p + "norm_ff1.weight", &k_f32, {d}},
                         {&b.ff1_up, p + "ff1_up.weight", &k_linear, {d, f}},
                         {&b.ff1_down, p + "ff1_down.weight", &k_linear, {f, d}},
                         {&b.norm_attn, p + "norm_attn.weight", &k_f32, {d}},
                         {&b.attn_q, p + "attn_q.weight", &k_linear, {d, d}},
                         {&b.attn_k, p + "attn_k.weight", &k_linear, {d, d}},
                         {&b.attn_v, p + "attn_v.weight", &k_linear, {d, d}},
                         {&b.attn_o, p + "attn_o.weight", &k_linear, {d, d}},
                         {&b.norm_conv, p + "norm_conv.weight", &k_f32, {d}},
                         {&b.conv_pointwise1, p + "conv_pointwise1.weight", &k_conv, {1, d, 2 * d}},
                         {&b.conv_depthwise, p + "conv_depthwise.weight", &k_conv, {h.conv_kernel, 1, d}},
                         {&b.conv_pointwise2, p + "conv_pointwise2.weight", &k_conv, {1, d, d}},
                         {&bn.weight, p + "conv_bn.weight", &k_f32, {d}},
                         {&bn.bias, p + "conv_bn.bias", &k_f32, {d}},
                         {&bn.running_mean, p + "conv_bn.running_mean", &k_f32, {d}},
                         {&bn.running_var, p + "conv_bn.running_var", &k_f32, {d}},
                         {&b.norm_ff2, p + "norm_ff2.weight", &k_f32, {d}},
                         {&b.ff2_up, p + "ff2_up.weight", &k_linear, {d, f}},
                         {&b.ff2_down, p + "ff2_down.weight", &k_linear, {f, d}},
                         {&b.norm_post, p + "norm_post.weight", &k_f32, {d}},
                     });
}

// Copies a tensor to host memory through the backend, so it also works for weights placed on a
// device. The tensor must be F32 and its data already loaded.
std::vector<float> read_f32(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// The core front end from the keys, with the model's own window and bank.
MelConfig mel_config(const MedAsrHParams& h, const MedAsrWeights& w) {
    MelConfig c;
    c.sample_rate = h.sample_rate;
    c.num_mels = h.num_mels;
    c.n_fft = h.n_fft;
    c.win_length = h.win_length;
    c.hop_length = h.hop_length;
    c.pre_emphasis = 0.0f;
    c.f_min = h.mel_lower_hz;
    c.f_max = h.mel_upper_hz;
    // Padding, window name and normalisation are fixed here; the matching strings in the
    // hyperparameters are read from the file but not consulted.
    c.pad_mode = "none";
    c.window = "hann_symmetric";
    c.normalize = "none";
    c.log_clamp_min = h.log_clamp_min;
    // The stored window samples are handed over as values, win_length of them according to the
    // bound shape.
    c.window_values = read_f32(w.window);
    // Stored mels fastest: bin b of mel m at b * num_mels + m; the config
    // holds one row of bins per mel.
    const std::vector<float> stored = read_f32(w.mel_filterbank);
    // A real FFT of n_fft samples has n_fft / 2 + 1 distinct bins, for example 257 for 512.
    const size_t mels = static_cast<size_t>(h.num_mels), bins = static_cast<size_t>(h.n_fft / 2 + 1);
    c.mel_filterbank.assign(mels * bins, 0.0f);
    for (size_t m = 0; m < mels; ++m) {
        // Transposes the bank. With 128 mels and 257 bins, mel 3 of bin 2 moves from 2 * 128 + 3 =
        // 259 to 3 * 257 + 2 = 773.
        for (size_t b = 0; b < bins; ++b) c.mel_filterbank[m * bins + b] = stored[b * mels + m];
    }
    return c;
}

// Fills a model that the caller owns. On failure it returns at once and leaves whatever has been
// set so far to the destructor, which handles the parts that are still null.
transcribe_status load_model(Loader& loader, const transcribe_model_load_params* params, MedAsrModel& model) {
    model.variant = loader.variant.empty() ? k_default_variant : loader.variant;
    apply_family_invariants(model);
    if (transcribe_status s = read_family_keys(loader, model); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = read_medasr_hparams(loader.gguf, model.hparams); s != TRANSCRIBE_OK) return s;
    const MedAsrHParams& h = model.hparams;
    // Needs the checked hyperparameters, so it cannot move into apply_family_invariants, which
    // runs before they are read.
    model.caps.max_audio_ms = medasr_max_audio_ms(h);

    gguf_context* gguf = nullptr;
    if (transcribe_status s = load_common::open_weight_context(loader.path.c_str(), k_family, &model.ctx_w, &gguf);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Releases the GGUF handle on every later return path. The tensor context is different: it
    // belongs to the model and lives as long as the model does.
    const load_common::GgufOwner closer{gguf};
    std::vector<RawBnTensors> raw_bn;  // this load's own, from binding to folding
    // Binding resolves names, types and shapes into tensor pointers. The contents are not read
    // until the weights have been placed.
    if (transcribe_status s = build_medasr_weights(model.ctx_w, h, model.weights, raw_bn); s != TRANSCRIBE_OK) {
        return s;
    }
    // Must precede the two steps below, because both read tensor data back through read_f32.
    if (transcribe_status s = load_common::place_weights(params, loader.path.c_str(), gguf, model.ctx_w, k_family,
                                                         model, model.plan, &model.buf_w);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = fuse_batch_norm(gguf, model.ctx_w, h, model.weights, raw_bn); s != TRANSCRIBE_OK) {
        return s;
    }
    // Built last: it copies the window and filterbank out of the placed weights, and a non-null
    // mel then marks a completed load.
    model.mel = std::make_unique<MelFrontend>(mel_config(h, model.weights));
    return TRANSCRIBE_OK;
}
}  // namespace

MedAsrModel::~MedAsrModel() {
    // Freeing the context drops the tensor descriptors, while the weight data sits in buf_w. The
    // buffer goes before the backends so that it does not outlive the one it was placed on.
    if (ctx_w != nullptr) ggml_free(ctx_w);
    safe_buffer_free(buf_w);
    free_backends(plan);
}

MedAsrSession::~MedAsrSession() {
    // The body of a destructor runs before its members are destroyed, so cpu still exists while
    // the scheduler is released.
    safe_sched_free(sched);
    if (ctx_compute != nullptr) ggml_free(ctx_compute);
}

// Sets the capabilities that hold for the family whatever the file says. The audio limit is not
// among them, as it depends on the hyperparameters.
void apply_family_invariants(transcribe_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.lang_detect = false;
    model.caps.translate = false;
    model.caps.streaming = false;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
    // The OR keeps feature bits that are already set.
    model.caps.features |= 0x08u;
}

// Reads the encoder keys, checks them, then reads the CTC and front-end keys and checks the sizes
// as a whole. On failure h may be partly filled, so it must not be used.
transcribe_status read_medasr_hparams(const gguf_context* gguf, MedAsrHParams& h) {
    if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    using H = MedAsrHParams;
    // The bound keeps the block count within the fixed node capacity of the encoder graph.
    const U32Key n_layers{"stt.medasr.encoder.n_layers", &H::n_layers, uint32_t(k_max_encoder_blocks)};
    const U32Key hidden{"stt.medasr.encoder.hidden", &H::hidden, uint32_t(limits::max_model_width)};
    const U32Key n_heads{"stt.medasr.encoder.n_heads", &H::n_heads, uint32_t(limits::max_heads)};
    const U32Key n_kv_heads{"stt.medasr.encoder.n_kv_heads", &H::n_kv_heads, k_any};
    const U32Key head_dim{"stt.medasr.encoder.head_dim", &H::head_dim, k_any};
    const U32Key intermediate{"stt.medasr.encoder.intermediate", &H::intermediate, uint32_t(limits::max_model_width)};
    const StringKey hidden_act{"stt.medasr.encoder.hidden_act", &H::hidden_act};
    const U32Key conv_kernel{"stt.medasr.encoder.conv_kernel", &H::conv_kernel, uint32_t(limits::max_kernel_size)};
    const F32Key conv_w0{"stt.medasr.encoder.conv_residual_w0", &H::conv_residual_w0};
    const F32Key conv_w1{"stt.medasr.encoder.conv_residual_w1", &H::conv_residual_w1};
    const F32Key ff_w0{"stt.medasr.encoder.ff_residual_w0", &H::ff_residual_w0};
    const F32Key ff_w1{"stt.medasr.encoder.ff_residual_w1", &H::ff_residual_w1};
    const F32Key eps{"stt.medasr.encoder.layer_norm_eps", &H::layer_norm_eps};
    const U32Key max_pos{"stt.medasr.encoder.max_pos_emb", &H::max_pos_emb, k_any};
    const F32Key momentum{"stt.medasr.encoder.batch_norm_momentum", &H::batch_norm_momentum};
    const F32Key theta{"stt.medasr.encoder.rope_theta", &H::rope_theta};
    const StringKey rope_type{"stt.medasr.encoder.rope_type", &H::rope_type};
    const U32Key mel_bins{"stt.medasr.encoder.num_mel_bins", &H::num_mel_bins, uint32_t(limits::max_num_mels)};
    const U32Key sub_kernel{"stt.medasr.encoder.sub_kernel", &H::sub_kernel, uint32_t(limits::max_kernel_size)};
    const U32Key sub_stride{"stt.medasr.encoder.sub_stride", &H::sub_stride, k_any};
    const U32Key sub_channels{"stt.medasr.encoder.sub_channels", &H::sub_channels, uint32_t(limits::max_model_width)};
    const U32Key sub_layers{"stt.medasr.encoder.sub_n_layers", &H::sub_n_layers, k_any};
    // The rows point at the local descriptors above, so the table is valid only inside this
    // function.
    const Key encoder[] = {
        {&n_layers},     {&hidden},    {&n_heads},   {&n_kv_heads},  {&head_dim},  {&intermediate},
        {nullptr, nullptr, &hidden_act}, {&conv_kernel}, {nullptr, &conv_w0}, {nullptr, &conv_w1},
        {nullptr, &ff_w0}, {nullptr, &ff_w1}, {nullptr, &eps}, {&max_pos}, {nullptr, &momentum},
        {nullptr, &theta}, {nullptr, nullptr, &rope_type}, {&mel_bins}, {&sub_kernel}, {&sub_stride},
        {&sub_channels}, {&sub_layers},
    };
    if (transcribe_status s = read_keys(gguf, encoder, h); s != TRANSCRIBE_OK) return s;
    // The first test also guards the modulo against a zero divisor. A hidden width of 512 with 7
    // heads is refused, because the graph splits hidden evenly across the heads.
    if (h.n_heads < 1 || h.hidden % h.n_heads != 0) {
        return refuse_load("medasr: invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)", h.hidden, h.n_heads);
    }
    // The graph builder has exactly two subsampling convolutions and encoder_frames loops twice,
    // so another layer count would not match either.
    if (h.sub_n_layers != 2 || h.sub_stride != 2) {
        return refuse_load("medasr: unsupported subsampling shape (n_layers=%d, stride=%d) \xE2\x80\x94 only 2 "
                           "stride-2 convs implemented",
                           h.sub_n_layers, h.sub_stride);
    }
    // The graph passes only a base and a position range to the rotary embedding, and no scaling
    // variant.
    if (h.rope_type != "default") {
        return refuse_load("medasr: unsupported rope_type=%s (expected default)", h.rope_type.c_str());
    }

    const U32Key vocab{"stt.medasr.ctc.vocab_size", &H::vocab_size, uint32_t(limits::max_vocab)};
    const U32Key blank{"stt.medasr.ctc.blank_id", &H::blank_id, k_any};
    const StringKey type{"stt.frontend.type", &H::frontend_type};
    const U32Key rate{"stt.frontend.sample_rate", &H::sample_rate, uint32_t(limits::max_sample_rate)};
    const U32Key mels{"stt.frontend.num_mels", &H::num_mels, uint32_t(limits::max_num_mels)};
    const U32Key n_fft{"stt.frontend.n_fft", &H::n_fft, uint32_t(limits::max_fft_length)};
    const U32Key win{"stt.frontend.win_length", &H::win_length, uint32_t(limits::max_fft_length)};
    const U32Key hop{"stt.frontend.hop_length", &H::hop_length, uint32_t(limits::max_fft_length)};
    const StringKey window{"stt.frontend.window", &H::window};
    const StringKey normalize{"stt.frontend.normalize", &H::normalize};
    const StringKey pad_mode{"stt.frontend.pad_mode", &H::pad_mode};
    const StringKey mel_norm{"stt.frontend.mel_norm", &H::mel_norm};
    const F32Key clamp{"stt.frontend.log_clamp_min", &H::log_clamp_min};
    const F32Key lower{"stt.frontend.mel_lower_hz", &H::mel_lower_hz};
    const F32Key upper{"stt.frontend.mel_upper_hz", &H::mel_upper_hz};
    const Key rest[] = {
        {&vocab}, {&blank}, {nullptr, nullptr, &type}, {&rate}, {&mels}, {&n_fft}, {&win}, {&hop},
        {nullptr, nullptr, &window}, {nullptr, nullptr, &normalize}, {nullptr, nullptr, &pad_mode},
        {nullptr, nullptr, &mel_norm}, {nullptr, &clamp}, {nullptr, &lower}, {nullptr, &upper},
    };
    if (transcribe_status s = read_keys(gguf, rest, h); s != TRANSCRIBE_OK) return s;
    // Comes after both tables because it compares values across them, such as num_mel_bins with
    // num_mels.
    return check_sizes(h);
}

// Binds the front-end and subsampling tensors, then the blocks, then the output head. The pointers
// refer to tensors owned by ctx, which has to outlive w and raw_bn.
transcribe_status build_medasr_weights(ggml_context* ctx, const MedAsrHParams& h, MedAsrWeights& w,
                                       std::vector<RawBnTensors>& raw_bn) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const int64_t d = h.hidden, k = h.sub_kernel;
    // The shapes repeat what the graph assumes: each layer's output width is the next one's input
    // width, from num_mel_bins through d and sub_channels back to d.
    if (transcribe_status s = bind(ctx, {
                                            {&w.mel_filterbank, "frontend.mel_filterbank", &k_f32,
                                             {h.num_mels, h.n_fft / 2 + 1}},
                                            {&w.window, "frontend.window", &k_f32, {h.win_length}},
                                            {&w.dense_0_w, "enc.subsampling.dense_0.weight", &k_linear,
                                             {h.num_mel_bins, d}},
                                            {&w.dense_0_b, "enc.subsampling.dense_0.bias", &k_f32, {d}},
                                            {&w.conv_0_w, "enc.subsampling.conv_0.weight", &k_conv, {k, d, d}},
                                            {&w.conv_0_b, "enc.subsampling.conv_0.bias", &k_f32, {d}},
                                            {&w.conv_1_w, "enc.subsampling.conv_1.weight", &k_conv,
                                             {k, d, h.sub_channels}},
                                            {&w.conv_1_b, "enc.subsampling.conv_1.bias", &k_f32, {h.sub_channels}},
                                            {&w.dense_1_w, "enc.subsampling.dense_1.weight", &k_linear,
                                             {h.sub_channels, d}},
                                            {&w.dense_1_b, "enc.subsampling.dense_1.bias", &k_f32, {d}},
                                        });
        s != TRANSCRIBE_OK) {
        return s;
    }
    // The count comes from a key; the file must hold that many blocks before
    // anything is sized from it.
    if (transcribe_status s = weights::check_block_count(ctx, "stt.medasr.encoder.n_layers", h.n_layers,
                                                         "enc.blocks.", ".norm_ff1.weight", k_family);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // The clamp keeps a negative count from turning into a huge size_t.
    const size_t n = static_cast<size_t>(std::max(h.n_layers, 0));
    // Assigning replaces earlier contents with null records. blocks[i] and raw_bn[i] describe the
    // same block, and fuse_batch_norm relies on both having n_layers entries.
    w.blocks.assign(n, {});
    raw_bn.assign(n, {});
    for (size_t i = 0; i < n; ++i) {
        if (transcribe_status s = bind_block(ctx, static_cast<int>(i), h, w.blocks[i], raw_bn[i]);
            s != TRANSCRIBE_OK) {
            return s;
        }
    }
    // The projection keeps its width-1 kernel shape {1, d, vocab_size} here; the graph reshapes it
    // to a matrix.
    return bind(ctx, {
                         {&w.out_norm, "enc.out_norm.weight", &k_f32, {d}},
                         {&w.ctc_w, "ctc.proj.weight", &k_conv, {1, d, h.vocab_size}},
                         {&w.ctc_b, "ctc.proj.bias", &k_f32, {h.vocab_size}},
                     });
}

// At inference a batch norm is a fixed affine map per channel: gamma * (x - mean) / sqrt(var +
// eps) + beta. Expanding it gives x * scale + shift, which the graph applies from two vectors. The
// weights must already be placed, since the raw tensors are read back here.
transcribe_status fuse_batch_norm(const gguf_context* /*gguf*/, const ggml_context* /*ctx_w*/,
                                  const MedAsrHParams& h, MedAsrWeights& w, std::vector<RawBnTensors>& raw_bn) {
    if (h.n_layers < 1 || h.hidden < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "medasr fuse_batch_norm: nothing to fold (n_layers=%d, hidden=%d)", h.n_layers,
                h.hidden);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    // A mismatch means that the table was not filled by build_medasr_weights for these
    // hyperparameters, or was already emptied by an earlier fold.
    if (raw_bn.size() != static_cast<size_t>(h.n_layers)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "medasr fuse_batch_norm: raw BN catalog size %zu != n_layers %d", raw_bn.size(),
                h.n_layers);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const size_t d = static_cast<size_t>(h.hidden);
    // Every vector gets its full width up front, so the loop writes by index. If a later block
    // fails, the remaining vectors stay zero and the load is abandoned.
    w.bn_scale.assign(raw_bn.size(), std::vector<float>(d, 0.0f));
    w.bn_shift.assign(raw_bn.size(), std::vector<float>(d, 0.0f));
    for (size_t i = 0; i < raw_bn.size(); ++i) {
        const RawBnTensors& r = raw_bn[i];
        if (r.weight == nullptr || r.bias == nullptr || r.running_mean == nullptr || r.running_var == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "medasr fuse_batch_norm: missing raw BN tensor at layer %zu", i);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        const std::vector<float> gamma = read_f32(r.weight), beta = read_f32(r.bias);
        const std::vector<float> mean = read_f32(r.running_mean), var = read_f32(r.running_var);
        // The channel loop indexes all four vectors up to d, so each must be exactly that long.
        if (gamma.size() != d || beta.size() != d || mean.size() != d || var.size() != d) {
            log_msg(TRANSCRIBE_LOG_ERROR, "medasr fuse_batch_norm: raw BN tensor at layer %zu is not %zu wide", i, d);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        for (size_t c = 0; c < d; ++c) {
            // With gamma 2, beta 1, mean 3 and var 4, scale is about 1 and shift about 1 - 3 = -2.
            // An input of 5 then gives about 3, the same as 2 * (5 - 3) / 2 + 1.
            const float scale = gamma[c] / std::sqrt(var[c] + k_batch_norm_eps);
            w.bn_scale[i][c] = scale;
            w.bn_shift[i][c] = beta[c] - mean[c] * scale;
        }
    }
    // Drops only the borrowed pointers; the tensors stay in the weight context.
    raw_bn.clear();
    return TRANSCRIBE_OK;
}

// Gives the duration covered by one encoder frame step, or 0 when hop length or sample rate is
// unset. A hop of 160 at 16000 Hz gives 160 * 4 * 1000 / 16000 = 40 ms.
int64_t medasr_ms_per_encoder_frame(const MedAsrHParams& h) {
    if (h.hop_length < 1 || h.sample_rate < 1) return 0;
    // Used when the subsampling fields are unset; it equals two stride-2 layers.
    int64_t factor = 4;
    if (h.sub_stride >= 1 && h.sub_n_layers >= 1) {
        factor = 1;
        // The total reduction is the stride to the power of the layer count. The bound on factor
        // ends the loop early for extreme values.
        for (int i = 0; i < h.sub_n_layers && factor <= INT32_MAX; ++i) factor *= h.sub_stride;
    }
    // Multiplying before dividing keeps precision, and the division truncates: hop 100 at 22050 Hz
    // gives 18 ms, not 18.14.
    return int64_t(h.hop_length) * factor * 1000 / h.sample_rate;
}

// The rotary range counts encoder frames, so 2048 positions at 40 ms allow 81920 ms. The result is
// 0 when either factor is unknown.
int64_t medasr_max_audio_ms(const MedAsrHParams& h) {
    const int64_t per_frame = medasr_ms_per_encoder_frame(h);
    if (per_frame < 1 || h.max_pos_emb < 1) return 0;
    return per_frame * h.max_pos_emb;
}

// Repeats the length arithmetic of the graph's subsampling and must change together with it. With
// kernel 5 and stride 2, 13 mel frames give 5 and then 1, while 12 give 4 and then 0.
int encoder_frames(const MedAsrHParams& h, int n_mel_frames) {
    int t = n_mel_frames;
    // The length test is needed because integer division truncates toward zero: 4 frames with
    // kernel 5 would otherwise give -1 / 2 + 1 = 1.
    for (int i = 0; i < 2; ++i) t = t < h.sub_kernel || h.sub_stride < 1 ? 0 : (t - h.sub_kernel) / h.sub_stride + 1;
    return t;
}

// The shared loader template takes load_model as the step specific to this family.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    return load_family_model<MedAsrModel>(arch, loader, params, out, load_model);
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    return init_family_session<MedAsrSession>(arch, model, params, out);
}

}  // namespace transcribe::medasr
