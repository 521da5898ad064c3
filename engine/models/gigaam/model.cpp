/*
 * Loads a model from its GGUF file and hands out sessions for it. load_model runs the stages in a
 * fixed order: read and check the hyperparameters, open the tensor context, bind each tensor by
 * name, type and shape, place the weight data, and finally copy the decoder weights and the mel
 * tables into host memory. Binding only records pointers, so whatever reads tensor values has to
 * come after placement. The head kind, ctc or rnnt, decides which keys and tensors are required.
 * Later steps rely on sizes that earlier checks have bounded.
 */
#include <cstdio>
#include <iterator>
#include <memory>
#include <vector>

#include "core/checks.h"
#include "core/family.h"
#include "core/limits.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/weights.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/gigaam/gigaam.h"

namespace transcribe::gigaam {

// Positional initialiser, so the entries must follow the field order of Arch. The null entries are
// hooks this family does not provide.
const Arch arch = {"gigaam", load,    init_context, run,     run_batch, nullptr,
                   nullptr,  nullptr, nullptr,      nullptr, nullptr,   nullptr};

namespace {
constexpr const char* k_family = "gigaam";
// Doubles as a marker in U32Key::max, which means a real limit of zero cannot be expressed.
constexpr uint32_t k_unbounded = 0;

// Types accepted for weights used in matrix products. Decoder matrices from this list are expanded
// to floats by readback_f32.
const std::vector<ggml_type> k_linear = {
    GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0,
    GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K,
};
// Convolution kernels stay in floating point; quantised ones are refused when the tensor is bound.
const std::vector<ggml_type> k_conv = {GGML_TYPE_F32, GGML_TYPE_F16};
// Used for biases, norms, the window and the filterbank. copy_tensor in the mel front end accepts
// only F32, so widening this list would leave its tables zero.
const std::vector<ggml_type> k_f32 = {GGML_TYPE_F32};

// One row ties a key to the member it fills, so a single loop can read a whole table.
struct U32Key {
    const char* key;
    int32_t GigaamHParams::*field;
    uint32_t max;  // k_unbounded: a value that sizes nothing
};

// Stops at the first key that fails. Members filled before that keep their new values, so after an
// error h must not be used.
transcribe_status read_u32_keys(const gguf_context* gguf, const U32Key* keys, size_t n, GigaamHParams& h) {
    for (size_t i = 0; i < n; ++i) {
        const U32Key& k = keys[i];
        const transcribe_status s = k.max == k_unbounded
                                        ? read_required_u32_kv(gguf, k.key, k_family, h.*k.field)
                                        : read_bounded_u32_kv(gguf, k.key, k_family, k.max, h.*k.field);
        if (s != TRANSCRIBE_OK) return s;
    }
    return TRANSCRIBE_OK;
}

struct StringKey {
    const char* key;
    std::string GigaamHParams::*field;
};

transcribe_status read_string_keys(const gguf_context* gguf, const StringKey* keys, size_t n, GigaamHParams& h) {
    for (size_t i = 0; i < n; ++i) {
        if (transcribe_status s = read_required_string_kv(gguf, keys[i].key, k_family, h.*keys[i].field);
            s != TRANSCRIBE_OK) {
            return s;
        }
    }
    return TRANSCRIBE_OK;
}

// Sizes the graph, the front end and the decoders rely on; each refusal
// stands for a crash or an overflowing buffer further on.
transcribe_status check_sizes(const GigaamHParams& h) {
    if (h.d_model < 1 || h.d_ff < 1 || h.conv_kernel < 1 || h.subs_kernel_size < 1 || h.num_mels < 1) {
        return refuse_load("gigaam: encoder dimensions must be positive (d_model=%d d_ff=%d conv_kernel=%d "
                           "subs_kernel_size=%d num_mels=%d)",
                           h.d_model, h.d_ff, h.conv_kernel, h.subs_kernel_size, h.num_mels);
    }
    // The padding (kernel - 1) / 2 matches the expected lengths only for odd kernels. A
    // subsampling kernel of 4 would turn 101 frames into (101 + 2 - 4) / 2 + 1 = 50, while the
    // mask is built for 51.
    if (h.conv_kernel % 2 == 0 || h.subs_kernel_size % 2 == 0) {
        return refuse_load("gigaam: conv_kernel (%d) and subs_kernel_size (%d) must be odd to keep frame counts",
                           h.conv_kernel, h.subs_kernel_size);
    }
    // The division relies on read_gigaam_hparams having already refused n_heads below 1. Rotation
    // works on pairs of components, so 768 / 16 = 48 passes and 770 / 10 = 77 does not.
    if ((h.d_model / h.n_heads) % 2 != 0) {
        return refuse_load("gigaam: head width d_model / n_heads (%d) must be even for rotary positions",
                           h.d_model / h.n_heads);
    }
    if (h.n_fft < 1) return refuse_load("gigaam: frontend n_fft (%d) must be at least 1", h.n_fft);
    // compute copies win_length samples into the first n_fft slots of its frame buffer, so a
    // longer window would run into the scratch area and beyond.
    if (h.win_length < 1 || h.win_length > h.n_fft) {
        return refuse_load("gigaam: frontend win_length (%d) must lie in [1, n_fft (%d)]; a frame holds n_fft samples",
                           h.win_length, h.n_fft);
    }
    std::vector<checks::Rule> rules =
        checks::mel_frontend(h.hop_length, h.win_length, h.dither, h.pre_emphasis, h.f_min, h.f_max);
    rules.push_back(checks::non_negative("stt.frontend.log_clamp_min", h.log_clamp_min));
    rules.push_back(checks::finite("stt.frontend.log_clamp_max", h.log_clamp_max));
    if (transcribe_status s = checks::all(k_family, rules); s != TRANSCRIBE_OK) return s;
    // The first convolution is bound with feat_in input channels but is fed num_mels bands, so the
    // two must agree.
    if (h.feat_in != h.num_mels) {
        return refuse_load("gigaam: encoder.feat_in (%d) != frontend.num_mels (%d)", h.feat_in, h.num_mels);
    }
    // The predictor and joint fields are not read for a ctc file, so this path has to return
    // before they are tested.
    if (h.is_ctc) {
        if (h.head_num_classes < 1) return refuse_load("gigaam: ctc head.num_classes must be positive");
        return TRANSCRIBE_OK;
    }
    if (h.pred_n_layers != 1) {
        return refuse_load("gigaam: predictor.n_layers (%d) unsupported (the decoder runs exactly one LSTM layer)",
                           h.pred_n_layers);
    }
    if (h.joint_activation != "relu") {
        return refuse_load("gigaam: unsupported joint.activation=%s (expected relu)", h.joint_activation.c_str());
    }
    if (h.pred_hidden < 1 || h.joint_hidden < 1 || h.joint_num_classes < 1) {
        return refuse_load("gigaam: rnnt sizes must be positive (pred_hidden=%d joint_hidden=%d num_classes=%d)",
                           h.pred_hidden, h.joint_hidden, h.joint_num_classes);
    }
    return TRANSCRIBE_OK;
}

// Adds the family name to the lookup. load_block treats a null result as a failed load.
ggml_tensor* find(ggml_context* ctx, const char* name, const std::vector<ggml_type>& types,
                  const std::vector<int64_t>& ne) {
    return weights::find_tensor(ctx, name, types, ne, k_family);
}

// Fills one block from a table of name suffix, member, accepted types and shape. The first tensor
// that is not found ends the load, leaving the remaining members of b untouched.
transcribe_status load_block(ggml_context* ctx, int index, const GigaamHParams& h, GigaamBlock& b) {
    const int64_t d = h.d_model, f = h.d_ff, k = h.conv_kernel;
    struct Row {
        const char* suffix;
        ggml_tensor* GigaamBlock::*field;
        const std::vector<ggml_type>* types;
        // Shapes use ggml order with the fastest dimension first: a linear weight is {in, out}, a
        // convolution kernel {width, in, out}.
        std::vector<int64_t> ne;
    };
    // The first pointwise convolution widens d to 2d, yet the depthwise one works on d channels,
    // so the convolution module has to halve the width in between. With d = 768 the kernel is {1,
    // 768, 1536}.
    const Row rows[] = {
        {"norm_ff1.weight", &GigaamBlock::norm_ff1_w, &k_f32, {d}},
        {"norm_ff1.bias", &GigaamBlock::norm_ff1_b, &k_f32, {d}},
        {"ff1.linear1.weight", &GigaamBlock::ff1_linear1_w, &k_linear, {d, f}},
        {"ff1.linear1.bias", &GigaamBlock::ff1_linear1_b, &k_f32, {f}},
        {"ff1.linear2.weight", &GigaamBlock::ff1_linear2_w, &k_linear, {f, d}},
        {"ff1.linear2.bias", &GigaamBlock::ff1_linear2_b, &k_f32, {d}},
        {"norm_conv.weight", &GigaamBlock::norm_conv_w, &k_f32, {d}},
        {"norm_conv.bias", &GigaamBlock::norm_conv_b, &k_f32, {d}},
        {"conv.pointwise1.weight", &GigaamBlock::conv_pw1_w, &k_conv, {1, d, 2 * d}},
        {"conv.pointwise1.bias", &GigaamBlock::conv_pw1_b, &k_f32, {2 * d}},
        {"conv.depthwise.weight", &GigaamBlock::conv_dw_w, &k_conv, {k, 1, d}},
        {"conv.depthwise.bias", &GigaamBlock::conv_dw_b, &k_f32, {d}},
        {"conv.ln.weight", &GigaamBlock::conv_ln_w, &k_f32, {d}},
        {"conv.ln.bias", &GigaamBlock::conv_ln_b, &k_f32, {d}},
        {"conv.pointwise2.weight", &GigaamBlock::conv_pw2_w, &k_conv, {1, d, d}},
        {"conv.pointwise2.bias", &GigaamBlock::conv_pw2_b, &k_f32, {d}},
        {"norm_attn.weight", &GigaamBlock::norm_attn_w, &k_f32, {d}},
        {"norm_attn.bias", &GigaamBlock::norm_attn_b, &k_f32, {d}},
        {"attn.linear_q.weight", &GigaamBlock::q_w, &k_linear, {d, d}},
        {"attn.linear_q.bias", &GigaamBlock::q_b, &k_f32, {d}},
        {"attn.linear_k.weight", &GigaamBlock::k_w, &k_linear, {d, d}},
        {"attn.linear_k.bias", &GigaamBlock::k_b, &k_f32, {d}},
        {"attn.linear_v.weight", &GigaamBlock::v_w, &k_linear, {d, d}},
        {"attn.linear_v.bias", &GigaamBlock::v_b, &k_f32, {d}},
        {"attn.linear_out.weight", &GigaamBlock::out_w, &k_linear, {d, d}},
        {"attn.linear_out.bias", &GigaamBlock::out_b, &k_f32, {d}},
        {"norm_ff2.weight", &GigaamBlock::norm_ff2_w, &k_f32, {d}},
        {"norm_ff2.bias", &GigaamBlock::norm_ff2_b, &k_f32, {d}},
        {"ff2.linear1.weight", &GigaamBlock::ff2_linear1_w, &k_linear, {d, f}},
        {"ff2.linear1.bias", &GigaamBlock::ff2_linear1_b, &k_f32, {f}},
        {"ff2.linear2.weight", &GigaamBlock::ff2_linear2_w, &k_linear, {f, d}},
        {"ff2.linear2.bias", &GigaamBlock::ff2_linear2_b, &k_f32, {d}},
        {"norm_out.weight", &GigaamBlock::norm_out_w, &k_f32, {d}},
        {"norm_out.bias", &GigaamBlock::norm_out_b, &k_f32, {d}},
    };
    char name[128];
    for (const Row& row : rows) {
        // Block 3 with suffix "attn.linear_q.weight" becomes "enc.blocks.3.attn.linear_q.weight".
        std::snprintf(name, sizeof(name), "enc.blocks.%d.%s", index, row.suffix);
        b.*row.field = find(ctx, name, *row.types, row.ne);
        if (b.*row.field == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Checks the bound tensors against the convolution settings at load time, through the same
    // conv_view that the graph builder uses, so a mismatch shows up here rather than while a graph
    // is being built.
    conformer::BlockParams params;
    params.d_model = h.d_model;
    params.n_head = h.n_heads;
    params.conv_kernel = h.conv_kernel;
    params.conv_norm = 1;
    return conformer::check_conv_module(b.conv_view(), params, k_family);
}

using weights::TensorRow;

transcribe_status bind(ggml_context* ctx, const std::vector<TensorRow>& rows) {
    return weights::bind_tensors(ctx, rows, k_family);
}

// Each stage returns its own status and the rest is skipped. Whatever was already stored in model,
// such as ctx_w, is released by the model's destructor.
transcribe_status load_model(Loader& loader, const transcribe_model_load_params* params, GigaamModel& model) {
    // A file that names no variant gets the family default.
    model.variant = loader.variant.empty() ? k_default_variant : loader.variant;
    apply_family_invariants(model);
    if (transcribe_status s = read_family_keys(loader, model); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = read_gigaam_hparams(loader.gguf, model.hparams); s != TRANSCRIBE_OK) return s;
    // Sets the advertised limit to 25 seconds of audio, after the family keys are read so that
    // this value stands.
    model.caps.max_audio_ms = 25000;

    gguf_context* gguf = nullptr;
    if (transcribe_status s = load_common::open_weight_context(loader.path.c_str(), k_family, &model.ctx_w, &gguf);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // The GGUF handle is still needed by place_weights, so its owner lives until the function
    // returns.
    const load_common::GgufOwner closer{gguf};

    const GigaamHParams& h = model.hparams;
    // Runs before placement: names, types and shapes are enough to refuse a bad file without
    // loading its weight data.
    if (transcribe_status s = build_gigaam_weights(model.ctx_w, h, model.weights); s != TRANSCRIBE_OK) return s;

    if (transcribe_status s = load_common::place_weights(params, loader.path.c_str(), gguf, model.ctx_w, k_family,
                                                         model, model.plan, &model.buf_w);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Both remaining steps read tensor values and therefore depend on place_weights having
    // succeeded.
    build_host_decoder_weights(model.weights, h, model.host);
    model.mel.init(h, model.weights);
    return TRANSCRIBE_OK;
}
}  // namespace

// Copies pointers only. The tensors still belong to the model's weight context, so a view must not
// outlive it.
conformer::BlockView GigaamBlock::conv_view() const {
    conformer::BlockView v;
    v.pw1_w = conv_pw1_w;
    v.pw1_b = conv_pw1_b;
    v.dw_w = conv_dw_w;
    v.dw_b = conv_dw_b;
    v.conv_ln_w = conv_ln_w;
    v.conv_ln_b = conv_ln_b;
    v.pw2_w = conv_pw2_w;
    v.pw2_b = conv_pw2_b;
    return v;
}

// Order matters: the context holds only tensor descriptions, the buffer holds their data, and the
// backends go last because freeing a buffer may still call into the backend that allocated it.
GigaamModel::~GigaamModel() {
    if (ctx_w != nullptr) ggml_free(ctx_w);
    safe_buffer_free(buf_w);
    free_backends(plan);
}

// The scheduler goes first, then the context with the tensors of the compute graph. Model weights
// are not touched here.
GigaamSession::~GigaamSession() {
    safe_sched_free(sched);
    if (ctx_compute != nullptr) ggml_free(ctx_compute);
}

// Capabilities that are the same for every file of this family, set without looking at the file.
void apply_family_invariants(transcribe_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = false;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
    // Or-ing keeps feature bits that were set earlier.
    model.caps.features |= 0x08u;
}

// Reads the keys group by group and returns at the first one that is missing or refused. Relations
// inside a group are tested right after it is read; check_sizes covers the rest at the end.
transcribe_status read_gigaam_hparams(const gguf_context* gguf, GigaamHParams& h) {
    if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    std::string head_kind;
    if (transcribe_status s = read_required_string_kv(gguf, "stt.gigaam.head_kind", k_family, head_kind);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Decided first because it selects which head keys are required below. Any other text is
    // refused, so is_ctc fully describes the head from here on.
    if (head_kind == "ctc") {
        h.is_ctc = true;
    } else if (head_kind == "rnnt") {
        h.is_ctc = false;
    } else {
        return refuse_load("gigaam: unsupported stt.gigaam.head_kind=%s", head_kind.c_str());
    }

    // Keys that size tensors or buffers carry an upper limit, which keeps later products of these
    // numbers in range. The k_unbounded ones size nothing.
    const U32Key encoder_keys[] = {
        {"stt.gigaam.encoder.n_layers", &GigaamHParams::n_layers, k_max_encoder_blocks},
        {"stt.gigaam.encoder.d_model", &GigaamHParams::d_model, limits::max_model_width},
        {"stt.gigaam.encoder.n_heads", &GigaamHParams::n_heads, limits::max_heads},
        {"stt.gigaam.encoder.d_ff", &GigaamHParams::d_ff, limits::max_model_width},
        {"stt.gigaam.encoder.conv_kernel", &GigaamHParams::conv_kernel, limits::max_kernel_size},
        {"stt.gigaam.encoder.subsampling_factor", &GigaamHParams::subsampling_factor, k_unbounded},
        {"stt.gigaam.encoder.subs_kernel_size", &GigaamHParams::subs_kernel_size, limits::max_kernel_size},
        {"stt.gigaam.encoder.pos_emb_max_len", &GigaamHParams::pos_emb_max_len, k_unbounded},
        {"stt.gigaam.encoder.feat_in", &GigaamHParams::feat_in, limits::max_num_mels},
    };
    if (transcribe_status s = read_u32_keys(gguf, encoder_keys, std::size(encoder_keys), h); s != TRANSCRIBE_OK) {
        return s;
    }
    const StringKey encoder_texts[] = {
        {"stt.gigaam.encoder.self_attention_model", &GigaamHParams::self_attention_model},
        {"stt.gigaam.encoder.conv_norm_type", &GigaamHParams::conv_norm_type},
    };
    if (transcribe_status s = read_string_keys(gguf, encoder_texts, std::size(encoder_texts), h);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // n_heads is tested first so that the remainder is never taken by zero. It also protects the
    // head-width division in check_sizes.
    if (h.n_heads < 1 || h.d_model % h.n_heads != 0) {
        return refuse_load("gigaam: invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)", h.d_model, h.n_heads);
    }
    // The graph builder implements rotary attention only, so another scheme would load but compute
    // something different.
    if (h.self_attention_model != "rotary") {
        return refuse_load("gigaam: unsupported self_attention_model=%s (expected rotary)",
                           h.self_attention_model.c_str());
    }
    // load_block requires the conv.ln tensors and the graph sets conv_norm to 1, so no other norm
    // can be honoured.
    if (h.conv_norm_type != "layer_norm") {
        return refuse_load("gigaam: unsupported conv_norm_type=%s (expected layer_norm)", h.conv_norm_type.c_str());
    }

    const uint32_t max_classes = static_cast<uint32_t>(limits::max_vocab);
    if (h.is_ctc) {
        const U32Key head_keys[] = {
            {"stt.gigaam.head.feat_in", &GigaamHParams::head_feat_in, k_unbounded},
            {"stt.gigaam.head.num_classes", &GigaamHParams::head_num_classes, max_classes},
        };
        if (transcribe_status s = read_u32_keys(gguf, head_keys, std::size(head_keys), h); s != TRANSCRIBE_OK) {
            return s;
        }
        // The ctc weight is bound with d_model input channels, which makes a differing head width
        // unusable.
        if (h.head_feat_in != h.d_model) {
            return refuse_load("gigaam: ctc head.feat_in (%d) != encoder.d_model (%d)", h.head_feat_in, h.d_model);
        }
    } else {
        const U32Key head_keys[] = {
            {"stt.gigaam.predictor.hidden", &GigaamHParams::pred_hidden, limits::max_model_width},
            {"stt.gigaam.predictor.n_layers", &GigaamHParams::pred_n_layers, k_max_encoder_blocks},
            {"stt.gigaam.predictor.vocab", &GigaamHParams::pred_vocab, max_classes},
            {"stt.gigaam.joint.hidden", &GigaamHParams::joint_hidden, limits::max_model_width},
            {"stt.gigaam.joint.num_classes", &GigaamHParams::joint_num_classes, max_classes},
        };
        if (transcribe_status s = read_u32_keys(gguf, head_keys, std::size(head_keys), h); s != TRANSCRIBE_OK) {
            return s;
        }
        if (transcribe_status s =
                read_required_string_kv(gguf, "stt.gigaam.joint.activation", k_family, h.joint_activation);
            s != TRANSCRIBE_OK) {
            return s;
        }
        // The embedding has pred_vocab rows and the joint output scores joint_num_classes classes.
        // Equality gives each class index an embedding row.
        if (h.pred_vocab != h.joint_num_classes) {
            return refuse_load("gigaam: pred_vocab (%d) != joint_n_classes (%d)", h.pred_vocab, h.joint_num_classes);
        }
    }

    if (transcribe_status s = read_required_string_kv(gguf, "stt.frontend.type", k_family, h.frontend_type);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // The limit on n_fft also bounds the work buffers in the mel front end, which take up to 8 *
    // n_fft floats.
    const U32Key frontend_keys[] = {
        {"stt.frontend.num_mels", &GigaamHParams::num_mels, limits::max_num_mels},
        {"stt.frontend.sample_rate", &GigaamHParams::sample_rate, limits::max_sample_rate},
        {"stt.frontend.n_fft", &GigaamHParams::n_fft, limits::max_fft_length},
        {"stt.frontend.win_length", &GigaamHParams::win_length, limits::max_fft_length},
        {"stt.frontend.hop_length", &GigaamHParams::hop_length, limits::max_fft_length},
    };
    if (transcribe_status s = read_u32_keys(gguf, frontend_keys, std::size(frontend_keys), h); s != TRANSCRIBE_OK) {
        return s;
    }
    const StringKey frontend_texts[] = {
        {"stt.frontend.window", &GigaamHParams::window},
        {"stt.frontend.normalize", &GigaamHParams::normalize},
    };
    if (transcribe_status s = read_string_keys(gguf, frontend_texts, std::size(frontend_texts), h);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Float keys have no limit in their table; check_sizes tests their values once all of them are
    // present.
    struct F32Key {
        const char* key;
        float GigaamHParams::*field;
    };
    const F32Key frontend_values[] = {
        {"stt.frontend.dither", &GigaamHParams::dither},
        {"stt.frontend.pre_emphasis", &GigaamHParams::pre_emphasis},
        {"stt.frontend.f_min", &GigaamHParams::f_min},
        {"stt.frontend.f_max", &GigaamHParams::f_max},
    };
    for (const F32Key& k : frontend_values) {
        if (transcribe_status s = read_required_f32_kv(gguf, k.key, k_family, h.*k.field); s != TRANSCRIBE_OK) {
            return s;
        }
    }
    // The only optional key here: a file without it gets false.
    if (transcribe_status s = read_optional_bool_kv(gguf, "stt.frontend.center", k_family, false, h.center);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_required_string_kv(gguf, "stt.frontend.mel_norm", k_family, h.mel_norm);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Kept apart from the other floats, which only affects which missing key is reported first.
    const F32Key clamps[] = {
        {"stt.frontend.log_clamp_min", &GigaamHParams::log_clamp_min},
        {"stt.frontend.log_clamp_max", &GigaamHParams::log_clamp_max},
    };
    for (const F32Key& k : clamps) {
        if (transcribe_status s = read_required_f32_kv(gguf, k.key, k_family, h.*k.field); s != TRANSCRIBE_OK) {
            return s;
        }
    }
    // Runs last because its tests compare values from different groups, such as feat_in with
    // num_mels.
    return check_sizes(h);
}

// Records a pointer in w for each tensor the configuration calls for and verifies type and shape.
// No tensor data is read, and w does not own what it points to.
transcribe_status build_gigaam_weights(ggml_context* ctx, const GigaamHParams& h, GigaamWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const int64_t d = h.d_model, k = h.subs_kernel_size;
    // The filterbank has n_fft / 2 + 1 weights per mel band, the same count that init uses for
    // n_bins; an n_fft of 320 gives 161. Both subsampling kernels share width k, the first going
    // from feat_in to d channels and the second from d to d.
    if (transcribe_status s = bind(ctx, {
                                            {&w.mel_filterbank, "frontend.mel_filterbank", &k_f32,
                                             {h.n_fft / 2 + 1, h.num_mels}},
                                            {&w.window, "frontend.window", &k_f32, {h.win_length}},
                                            {&w.conv0_w, "enc.pre_encode.conv.0.weight", &k_conv, {k, h.feat_in, d}},
                                            {&w.conv0_b, "enc.pre_encode.conv.0.bias", &k_f32, {d}},
                                            {&w.conv2_w, "enc.pre_encode.conv.2.weight", &k_conv, {k, d, d}},
                                            {&w.conv2_b, "enc.pre_encode.conv.2.bias", &k_f32, {d}},
                                        });
        s != TRANSCRIBE_OK) {
        return s;
    }
    // The count comes from a key; the file must hold that many blocks before
    // anything is sized from it.
    if (transcribe_status s = weights::check_block_count(ctx, "stt.gigaam.encoder.n_layers", h.n_layers,
                                                         "enc.blocks.", ".norm_ff1.weight", k_family);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Replaces earlier content, so the vector holds exactly n_layers entries and its size can
    // serve as the layer count in the graph builder.
    w.blocks.assign(static_cast<size_t>(h.n_layers), {});
    for (int i = 0; i < h.n_layers; ++i) {
        if (transcribe_status s = load_block(ctx, i, h, w.blocks[static_cast<size_t>(i)]); s != TRANSCRIBE_OK) {
            return s;
        }
    }
    // A kernel of width 1 acts as a linear layer on each frame, which is why the weight is listed
    // among the convolution types. Returning here leaves the predictor and joint members unbound.
    if (h.is_ctc) {
        return bind(ctx, {
                             {&w.ctc_w, "head.ctc.weight", &k_conv, {1, d, h.head_num_classes}},
                             {&w.ctc_b, "head.ctc.bias", &k_f32, {h.head_num_classes}},
                         });
    }
    // H is the predictor width, J the width in which the joint network works.
    const int64_t H = h.pred_hidden, J = h.joint_hidden;
    // One row of H values per vocabulary entry.
    if (transcribe_status s = bind(ctx, {{&w.pred_embed, "pred.embed.weight", &k_linear, {H, h.pred_vocab}}});
        s != TRANSCRIBE_OK) {
        return s;
    }
    w.lstm.assign(static_cast<size_t>(h.pred_n_layers), {});
    // check_sizes admits exactly one layer, so this runs once for hyperparameters that passed it.
    for (int i = 0; i < h.pred_n_layers; ++i) {
        GigaamPredictor::LstmLayer& layer = w.lstm[static_cast<size_t>(i)];
        char wx[128], wh[128], bias[128];
        std::snprintf(wx, sizeof(wx), "pred.lstm.%d.Wx", i);
        std::snprintf(wh, sizeof(wh), "pred.lstm.%d.Wh", i);
        std::snprintf(bias, sizeof(bias), "pred.lstm.%d.bias", i);
        // An LSTM computes four results per step, its three gates and the cell candidate, stacked
        // here in one matrix. H = 320 makes both weights {320, 1280} with a shared bias of 1280.
        if (transcribe_status s = bind(ctx, {
                                                {&layer.wx, wx, &k_linear, {H, 4 * H}},
                                                {&layer.wh, wh, &k_linear, {H, 4 * H}},
                                                {&layer.bias, bias, &k_f32, {4 * H}},
                                            });
            s != TRANSCRIBE_OK) {
            return s;
        }
    }
    // Encoder frames of width d and predictor output of width H are both projected to J before the
    // last layer turns J into class scores.
    return bind(ctx, {
                         {&w.joint_enc_w, "joint.enc.weight", &k_linear, {d, J}},
                         {&w.joint_enc_b, "joint.enc.bias", &k_f32, {J}},
                         {&w.joint_pred_w, "joint.pred.weight", &k_linear, {H, J}},
                         {&w.joint_pred_b, "joint.pred.bias", &k_f32, {J}},
                         {&w.joint_out_w, "joint.out.weight", &k_linear, {J, h.joint_num_classes}},
                         {&w.joint_out_b, "joint.out.bias", &k_f32, {h.joint_num_classes}},
                     });
}

// Copies a tensor of any convertible type into host floats. out is emptied first and stays empty
// for a null tensor or a type without a converter, so an empty vector means there is no data.
void readback_f32(const ggml_tensor* t, std::vector<float>& out) {
    out.clear();
    if (t == nullptr) return;
    const size_t n = static_cast<size_t>(ggml_nelements(t));
    if (t->type == GGML_TYPE_F32) {
        out.resize(n);
        // Going through the backend call works for device memory as well, where the tensor's data
        // pointer may not be readable by the host.
        ggml_backend_tensor_get(t, out.data(), 0, n * sizeof(float));
        return;
    }
    const ggml_type_traits* traits = ggml_get_type_traits(t->type);
    if (traits == nullptr || traits->to_float == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "gigaam decoder: tensor \"%s\" type %s has no to_float", ggml_get_name(t),
                ggml_type_name(t->type));
        return;
    }
    // Quantised types pack values in blocks, so the byte count comes from ggml_nbytes rather than
    // from n. For Q8_0, 320 values take ten blocks of 34 bytes, 340 in all, and expand to 1280
    // bytes of floats.
    std::vector<uint8_t> raw(ggml_nbytes(t));
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    // Sized only after the converter is known to exist, which keeps the empty result on failure.
    out.resize(n);
    traits->to_float(raw.data(), out.data(), static_cast<int64_t>(n));
}

// Expands the head weights to plain floats in host memory. The values keep ggml order, so a matrix
// {in, out} lies as out consecutive rows of in floats.
transcribe_status build_host_decoder_weights(const GigaamWeights& w, const GigaamHParams& h, HostDecoderWeights& host) {
    // Starts from an empty object, so arrays of the other head kind cannot linger from an earlier
    // call.
    host = HostDecoderWeights{};
    if (h.is_ctc) {
        readback_f32(w.ctc_w, host.ctc_w);
        readback_f32(w.ctc_b, host.ctc_b);
        return TRANSCRIBE_OK;
    }
    readback_f32(w.pred_embed, host.pred_embed);
    // Follows the number of bound layers, keeping host.lstm and w.lstm index for index.
    host.lstm.resize(w.lstm.size());
    for (size_t i = 0; i < w.lstm.size(); ++i) {
        readback_f32(w.lstm[i].wx, host.lstm[i].wx);
        readback_f32(w.lstm[i].wh, host.lstm[i].wh);
        readback_f32(w.lstm[i].bias, host.lstm[i].bias);
    }
    readback_f32(w.joint_enc_w, host.joint_enc_w);
    readback_f32(w.joint_enc_b, host.joint_enc_b);
    readback_f32(w.joint_pred_w, host.joint_pred_w);
    readback_f32(w.joint_pred_b, host.joint_pred_b);
    readback_f32(w.joint_out_w, host.joint_out_w);
    readback_f32(w.joint_out_b, host.joint_out_b);
    return TRANSCRIBE_OK;
}

// Supplies the model type and load_model to the shared loader routine; everything specific to this
// family happens in that callback.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    return load_family_model<GigaamModel>(arch, loader, params, out, load_model);
}

// Ties the session type to the same arch entry that load uses.
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    return init_family_session<GigaamSession>(arch, model, params, out);
}

}  // namespace transcribe::gigaam
