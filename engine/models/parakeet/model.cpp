/*
 * Turns a GGUF file into a ready ParakeetModel and defines how model and session release what they
 * hold. Keys are read into ParakeetHParams and checked first, because the tensor shapes demanded
 * afterwards are computed from them. Tensors are then bound by name to handles in ParakeetWeights,
 * given backend memory, filled from the file, and finally reworked (batch norm folded, some
 * convolution weights widened) before the encoder check and the host decoder copy. A failing step
 * returns its status at once; contexts and buffers made by then sit in model members that the
 * destructor releases. ParakeetBlock::view and block_params translate the result into the types
 * the shared conformer code takes.
 */
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <iterator>

#include "core/checks.h"
#include "core/family.h"
#include "core/limits.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/weights.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/parakeet/parakeet.h"

namespace transcribe::parakeet {

// The initialiser is positional, so these entries must follow the field order of Arch; the last
// slot is left null. load and init_context pass this same object on to the shared family helpers.
const Arch arch = {"parakeet",      load,         init_context,    run,          run_batch,
                   stream_validate, stream_begin, stream_feed,     stream_finalize, stream_reset,
                   accepts_ext_kind, nullptr};

namespace {

constexpr const char* k_family = "parakeet";

// Declared apart from its definition because GCC does not take a trailing attribute on a function
// definition. The attribute makes the compiler check the arguments against the format string, as
// it does for printf.
transcribe_status fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Logs one error and returns the load status, so a caller can reject a file with a single return
// statement. Text beyond 1023 characters is cut by vsnprintf, which still terminates the buffer;
// this matters because messages quote strings taken from the file.
transcribe_status fail(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // The finished text goes through "%s" so that a percent sign in a value quoted from the file
    // is not read as a conversion a second time.
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", text);
    return TRANSCRIBE_ERR_GGUF_LOAD;
}

// A text key's value among its names: the index, or -1.
int32_t name_index(const std::string& value, std::initializer_list<const char*> names) {
    // The position in the list doubles as the stored code: for att_context_style, "regular" gives
    // 0 and "chunked_limited" gives 1. Reordering a caller's list therefore changes what is
    // stored, and the comparison is exact, including case.
    int32_t i = 0;
    for (const char* name : names) {
        if (value == name) return i;
        ++i;
    }
    return -1;
}

// An optional INT32 key whose value sizes memory or a loop: negative values
// keep their meaning, values above `max` are refused.
transcribe_status read_bounded_int32(const gguf_context* gguf, const char* key, int32_t default_value, int32_t max,
                                     int32_t& out) {
    if (transcribe_status s = read_optional_int32_kv(gguf, key, k_family, default_value, out); s != TRANSCRIBE_OK) {
        return s;
    }
    // Tested on the upper side alone, so the default -1 of the context keys passes. Callers that
    // cannot work with a negative value have to refuse it themselves.
    if (out > max) return fail("parakeet: KV \"%s\" = %d exceeds the limit %d", key, out, max);
    return TRANSCRIBE_OK;
}

// An optional INT32 array: absent leaves `out` empty; every entry at most `max`.
transcribe_status read_int32_list(const gguf_context* gguf, const char* key, int32_t max, std::vector<int32_t>& out,
                                  bool& present) {
    // Cleared before anything can return, since callers reuse one flag for several keys. It
    // separates an absent key from an array that is there but empty, which `out` alone cannot
    // show.
    present = false;
    // The length is checked before the array is read, so an oversized list is refused before it is
    // copied into a vector.
    if (transcribe_status s = check_array_length_kv(gguf, key, k_family, limits::max_list_entries);
        s != TRANSCRIBE_OK) {
        return s;
    }
    switch (read_int32_array_kv(gguf, key, out)) {
        case KV_ABSENT: out.clear(); return TRANSCRIBE_OK;
        case KV_WRONG_TYPE: return fail("parakeet: %s has wrong type (expected int32 array)", key);
        default: break;
    }
    present = true;
    // Negative entries pass here, as they do in read_bounded_int32; only values above `max` are
    // refused, and the message gives the entry's index.
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] > max) {
            return fail("parakeet: KV \"%s\" entry %zu = %d exceeds the limit %d", key, i, out[i], max);
        }
    }
    return TRANSCRIBE_OK;
}

// One row of a key table: the GGUF key and, as a pointer to member, the field that receives it. A
// new integer key then needs a row and no new code, but a row with max 0 gets no upper limit at
// this stage.
struct U32Key {
    const char* key;
    int32_t ParakeetHParams::*field;
    uint32_t max;  // 0: read as it is (the value is only checked, or sizes nothing)
};

// Chooses the reader by k.max. Both readers treat the key as required, and h.*k.field names the
// destination inside the given `h`.
transcribe_status read_u32(const gguf_context* gguf, const U32Key& k, ParakeetHParams& h) {
    return k.max == 0 ? read_required_u32_kv(gguf, k.key, k_family, h.*k.field)
                      : read_bounded_u32_kv(gguf, k.key, k_family, k.max, h.*k.field);
}

// Stops at the first key that fails; fields of earlier rows have been written by then, so after an
// error `h` is partly filled and should not be used.
transcribe_status read_u32_keys(const gguf_context* gguf, const U32Key* keys, size_t n, ParakeetHParams& h) {
    for (size_t i = 0; i < n; ++i) {
        if (transcribe_status s = read_u32(gguf, keys[i], h); s != TRANSCRIBE_OK) return s;
    }
    return TRANSCRIBE_OK;
}

// Reads the encoder's sizes, attention context, convolution context and streaming values. Checks
// that relate several attention keys to one another are made here, next to the reads; plain
// positivity is left to check_hparams, which runs after all keys are in.
transcribe_status read_encoder_keys(const gguf_context* gguf, ParakeetHParams& h) {
    const U32Key sizes[] = {
        {"stt.parakeet.encoder.n_layers", &ParakeetHParams::n_layers, k_max_layers},
        {"stt.parakeet.encoder.d_model", &ParakeetHParams::d_model, limits::max_model_width},
        {"stt.parakeet.encoder.n_heads", &ParakeetHParams::n_heads, limits::max_heads},
        {"stt.parakeet.encoder.d_ff", &ParakeetHParams::d_ff, limits::max_model_width},
        {"stt.parakeet.encoder.conv_kernel", &ParakeetHParams::conv_kernel, limits::max_kernel_size},
        {"stt.parakeet.encoder.subsampling_factor", &ParakeetHParams::subsampling_factor, 0},
        {"stt.parakeet.encoder.subsampling_channels", &ParakeetHParams::subsampling_channels,
         limits::max_model_width},
        {"stt.parakeet.encoder.pos_emb_max_len", &ParakeetHParams::pos_emb_max_len, 0},
    };
    if (transcribe_status s = read_u32_keys(gguf, sizes, std::size(sizes), h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = read_optional_bool_kv(gguf, "stt.parakeet.encoder.use_bias", k_family, false, h.use_bias);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_optional_bool_kv(gguf, "stt.parakeet.encoder.xscaling", k_family, false, h.xscaling);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Absent context keys become -1, and negative values pass the bound. Whether such a value is
    // acceptable depends on att_context_style, which is read further down.
    if (transcribe_status s = read_bounded_int32(gguf, "stt.parakeet.encoder.att_context_left", -1, k_max_context,
                                                 h.att_context_left);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_bounded_int32(gguf, "stt.parakeet.encoder.att_context_right", -1, k_max_context,
                                                 h.att_context_right);
        s != TRANSCRIBE_OK) {
        return s;
    }

    // The training menu of (left, right) pairs; its first pair is the model's own.
    const char* menu_key = "stt.parakeet.encoder.att_context_size_choices";
    std::vector<int32_t> menu;
    bool present = false;
    if (transcribe_status s = read_int32_list(gguf, menu_key, k_max_context, menu, present); s != TRANSCRIBE_OK) {
        return s;
    }
    // Emptied first because the pairs are appended below; without it, reading into an already used
    // `h` would keep the old menu in front.
    h.att_context_size_choices.clear();
    if (!present) {
        // Without a menu in the file, the model's own pair becomes a menu of one, so on success
        // the list has at least one entry.
        h.att_context_size_choices.emplace_back(h.att_context_left, h.att_context_right);
    } else {
        // The pair loop reads menu[i + 1], so an odd length would run past the end, and front()
        // below needs at least one pair. An empty array is refused here too, unlike an absent one.
        if (menu.empty() || menu.size() % 2 != 0) {
            return fail("parakeet: %s has odd length %zu (expected pairs)", menu_key, menu.size());
        }
        // Flat values are taken two at a time: [70, 13, 70, 6] becomes (70, 13) and (70, 6).
        for (size_t i = 0; i < menu.size(); i += 2) h.att_context_size_choices.emplace_back(menu[i], menu[i + 1]);
        const auto& first = h.att_context_size_choices.front();
        // The same default is stored twice in the file, as the two context keys and as the first
        // pair. If they differ there is no telling which is right, so the file is refused.
        if (first.first != h.att_context_left || first.second != h.att_context_right) {
            return fail("parakeet: att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, %d); "
                        "GGUF is inconsistent",
                        first.first, first.second, h.att_context_left, h.att_context_right);
        }
    }

    struct ListKey {
        const char* key;
        std::vector<int32_t> ParakeetHParams::*field;
    };
    const ListKey chunk_lists[] = {
        {"stt.parakeet.encoder.att_chunk_left_choices", &ParakeetHParams::att_chunk_left_choices},
        {"stt.parakeet.encoder.att_chunk_chunk_choices", &ParakeetHParams::att_chunk_chunk_choices},
        {"stt.parakeet.encoder.att_chunk_right_choices", &ParakeetHParams::att_chunk_right_choices},
    };
    // `present` is filled but not looked at here: an absent list simply stays empty, and emptiness
    // is an error only for the style tested below.
    for (const ListKey& k : chunk_lists) {
        if (transcribe_status s = read_int32_list(gguf, k.key, k_max_context, h.*k.field, present);
            s != TRANSCRIBE_OK) {
            return s;
        }
    }

    std::string style;
    if (transcribe_status s =
            read_optional_string_kv(gguf, "stt.parakeet.encoder.att_context_style", k_family, "regular", style);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // The order of these names must match the ATT_ constants, since the index is stored as the
    // style and compared with them below.
    h.att_context_style = name_index(style, {"regular", "chunked_limited", "chunked_limited_with_rc"});
    if (h.att_context_style < 0) {
        return fail("parakeet: unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, "
                    "chunked_limited_with_rc)",
                    style.c_str());
    }
    if (h.att_context_style == ATT_CHUNKED_LIMITED_WITH_RC &&
        (h.att_chunk_left_choices.empty() || h.att_chunk_chunk_choices.empty() ||
         h.att_chunk_right_choices.empty())) {
        return fail("parakeet: att_context_style=chunked_limited_with_rc requires non-empty "
                    "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got %zu/%zu/%zu entries",
                    h.att_chunk_left_choices.size(), h.att_chunk_chunk_choices.size(),
                    h.att_chunk_right_choices.size());
    }
    // The attention chunk is att_context_right + 1 frames with
    // att_context_left / chunk chunks before it; a chunk of no frame, or a
    // negative number of chunks before it, leaves no key frame visible.
    if (h.att_context_style == ATT_CHUNKED_LIMITED &&
        (h.att_context_right < 0 || h.att_context_left / (h.att_context_right + 1) < 0)) {
        // The att_context_right < 0 test comes first, so a right of -1 never reaches the division
        // by zero. Integer division truncates towards zero: left -1 with right 3 gives -1 / 4 = 0
        // and is accepted, while left -4 gives -1 and is refused.
        return fail("parakeet: att_context_style=chunked_limited with att_context_left=%d, att_context_right=%d "
                    "leaves no key frame visible to any query (needs att_context_right >= 0 and "
                    "att_context_left > -(att_context_right + 1))",
                    h.att_context_left, h.att_context_right);
    }

    if (transcribe_status s = read_bounded_int32(gguf, "stt.parakeet.encoder.conv_context_left", -1,
                                                 limits::max_kernel_size, h.conv_context_left);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_bounded_int32(gguf, "stt.parakeet.encoder.conv_context_right", -1,
                                                 limits::max_kernel_size, h.conv_context_right);
        s != TRANSCRIBE_OK) {
        return s;
    }
    std::string conv_norm;
    if (transcribe_status s =
            read_optional_string_kv(gguf, "stt.parakeet.encoder.conv_norm_type", k_family, "batch_norm", conv_norm);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // As with the attention style, the index is the stored code. It later decides whether running
    // statistics are bound and whether the batch norm is folded.
    h.conv_norm_type = name_index(conv_norm, {"batch_norm", "layer_norm"});
    if (h.conv_norm_type < 0) {
        return fail("parakeet: unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)", conv_norm.c_str());
    }
    struct I32Key {
        const char* key;
        int32_t ParakeetHParams::*field;
    };
    const I32Key streaming_keys[] = {
        {"stt.parakeet.encoder.streaming.pre_encode_cache_size", &ParakeetHParams::pre_encode_cache_size},
        {"stt.parakeet.encoder.streaming.drop_extra_pre_encoded", &ParakeetHParams::drop_extra_pre_encoded},
        {"stt.parakeet.encoder.streaming.sampling_frames_first", &ParakeetHParams::sampling_frames_first},
    };
    // These default to 0 when absent, unlike the context keys with their -1, and are limited above
    // by k_max_context.
    for (const I32Key& k : streaming_keys) {
        if (transcribe_status s = read_bounded_int32(gguf, k.key, 0, k_max_context, h.*k.field); s != TRANSCRIBE_OK) {
            return s;
        }
    }
    return TRANSCRIBE_OK;
}

// Reads the keys of the decoder head. The kind is settled first because it decides which other
// keys are required: a CTC file needs none of them, RNNT needs the predictor and joint keys, and
// TDT needs a duration list on top. A missing kind counts as "tdt".
transcribe_status read_head_keys(const gguf_context* gguf, ParakeetHParams& h) {
    std::string head;
    if (transcribe_status s = read_optional_string_kv(gguf, "stt.parakeet.head_kind", k_family, "tdt", head);
        s != TRANSCRIBE_OK) {
        return s;
    }
    h.head_kind = name_index(head, {"tdt", "rnnt", "ctc"});
    if (h.head_kind < 0) {
        return fail("parakeet: unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)", head.c_str());
    }
    // Leaves before the predictor and joint keys, which a CTC file need not have. The number of
    // classes is no key either: bind_ctc_head takes it from the shape of the head tensor.
    if (h.head_kind == HEAD_CTC) {
        h.tdt_durations.clear();
        h.max_symbols = 0;
        return TRANSCRIBE_OK;
    }
    const U32Key sizes[] = {
        {"stt.parakeet.predictor.hidden", &ParakeetHParams::pred_hidden, limits::max_model_width},
        {"stt.parakeet.predictor.n_layers", &ParakeetHParams::pred_n_layers, k_max_predictor_layers},
        {"stt.parakeet.predictor.vocab", &ParakeetHParams::pred_vocab, static_cast<uint32_t>(limits::max_vocab)},
        {"stt.parakeet.joint.hidden", &ParakeetHParams::joint_hidden, limits::max_model_width},
        {"stt.parakeet.joint.num_extra_outputs", &ParakeetHParams::joint_num_extra_outputs, k_max_durations},
    };
    if (transcribe_status s = read_u32_keys(gguf, sizes, std::size(sizes), h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s =
            read_required_string_kv(gguf, "stt.parakeet.joint.activation", k_family, h.joint_activation);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // RNNT has no durations, so the list is emptied and the symbol limit set to 10, the same
    // number TDT starts from when its own key is absent.
    if (h.head_kind == HEAD_RNNT) {
        h.tdt_durations.clear();
        h.max_symbols = 10;
        return TRANSCRIBE_OK;
    }
    const char* durations_key = "stt.parakeet.tdt.durations";
    if (transcribe_status s = check_array_length_kv(gguf, durations_key, k_family, limits::max_list_entries);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Any result but KV_OK is an error, so absence is refused as well. That the list is non-empty,
    // matches the joint's extra outputs and holds no negative value is checked later in
    // check_hparams.
    if (read_int32_array_kv(gguf, durations_key, h.tdt_durations) != KV_OK) {
        return fail("parakeet: required KV \"%s\" missing or wrong type (head_kind=tdt)", durations_key);
    }
    const char* max_symbols_key = "stt.parakeet.tdt.max_symbols";
    uint32_t max_symbols = 10;
    switch (read_uint32_kv(gguf, max_symbols_key, max_symbols)) {
        case KV_WRONG_TYPE: return fail("parakeet: optional KV \"%s\" has wrong type", max_symbols_key);
        // The cast can turn a large unsigned value negative: 4294967295 becomes -1. check_hparams
        // then refuses it for the TDT head through its max_symbols < 0 test.
        default: h.max_symbols = static_cast<int32_t>(max_symbols); break;
    }
    return TRANSCRIBE_OK;
}

// Reads the audio front end's settings. All of these keys are required, and the strings are stored
// as found; check_hparams decides which types, windows and normalisations are accepted.
transcribe_status read_frontend_keys(const gguf_context* gguf, ParakeetHParams& h) {
    if (transcribe_status s = read_required_string_kv(gguf, "stt.frontend.type", k_family, h.frontend_type);
        s != TRANSCRIBE_OK) {
        return s;
    }
    const U32Key sizes[] = {
        {"stt.frontend.num_mels", &ParakeetHParams::num_mels, limits::max_num_mels},
        {"stt.frontend.sample_rate", &ParakeetHParams::sample_rate, limits::max_sample_rate},
        {"stt.frontend.n_fft", &ParakeetHParams::n_fft, limits::max_fft_length},
        {"stt.frontend.win_length", &ParakeetHParams::win_length, limits::max_fft_length},
        {"stt.frontend.hop_length", &ParakeetHParams::hop_length, limits::max_fft_length},
    };
    if (transcribe_status s = read_u32_keys(gguf, sizes, std::size(sizes), h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = read_required_string_kv(gguf, "stt.frontend.window", k_family, h.window);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_required_string_kv(gguf, "stt.frontend.normalize", k_family, h.normalize);
        s != TRANSCRIBE_OK) {
        return s;
    }
    struct F32Key {
        const char* key;
        float ParakeetHParams::*field;
    };
    const F32Key floats[] = {
        {"stt.frontend.dither", &ParakeetHParams::dither},
        {"stt.frontend.pre_emphasis", &ParakeetHParams::pre_emphasis},
        {"stt.frontend.f_min", &ParakeetHParams::f_min},
        {"stt.frontend.f_max", &ParakeetHParams::f_max},
    };
    for (const F32Key& k : floats) {
        if (transcribe_status s = read_required_f32_kv(gguf, k.key, k_family, h.*k.field); s != TRANSCRIBE_OK) {
            return s;
        }
    }
    return TRANSCRIBE_OK;
}

// Reads the optional prompt section. The count key acts as the switch: if it is absent or 0,
// has_prompt is not set, the remaining keys are not looked at, and build_parakeet_weights binds no
// prompt tensors. With a count of 1 or more, every other key but auto_id becomes required.
transcribe_status read_prompt_keys(const gguf_context* gguf, ParakeetHParams& h) {
    const char* count_key = "stt.parakeet.prompt.num_prompts";
    if (gguf_find_key(gguf, count_key) < 0) return TRANSCRIBE_OK;
    if (transcribe_status s = read_bounded_u32_kv(gguf, count_key, k_family, limits::max_model_width, h.num_prompts);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (h.num_prompts < 1) return TRANSCRIBE_OK;
    h.has_prompt = true;
    if (transcribe_status s = read_bounded_u32_kv(gguf, "stt.parakeet.prompt.hidden", k_family,
                                                  limits::max_model_width, h.prompt_hidden);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_required_string_kv(gguf, "stt.parakeet.prompt.field", k_family, h.prompt_field);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s =
            read_required_string_kv(gguf, "stt.parakeet.prompt.activation", k_family, h.prompt_activation);
        s != TRANSCRIBE_OK) {
        return s;
    }
    const char* locales_key = "stt.parakeet.prompt.dictionary.locales";
    const char* indices_key = "stt.parakeet.prompt.dictionary.indices";
    // Both lengths are limited before either array is read, for the same reason as in
    // read_int32_list.
    for (const char* key : {locales_key, indices_key}) {
        if (transcribe_status s = check_array_length_kv(gguf, key, k_family, limits::max_list_entries);
            s != TRANSCRIBE_OK) {
            return s;
        }
    }
    switch (read_string_array_kv(gguf, locales_key, h.prompt_locales)) {
        case KV_WRONG_TYPE: return fail("parakeet: %s has wrong type (expected string array)", locales_key);
        case KV_ABSENT: return fail("parakeet: %s is required when prompt.num_prompts > 0", locales_key);
        default: break;
    }
    switch (read_int32_array_kv(gguf, indices_key, h.prompt_indices)) {
        case KV_WRONG_TYPE: return fail("parakeet: %s has wrong type (expected int32 array)", indices_key);
        case KV_ABSENT: return fail("parakeet: %s is required when prompt.num_prompts > 0", indices_key);
        default: break;
    }
    // The two arrays are one dictionary stored in parallel: entry i of the locales belongs to
    // entry i of the indices, so differing lengths would leave a locale without an index or the
    // reverse.
    if (h.prompt_locales.size() != h.prompt_indices.size()) {
        return fail("parakeet: prompt dictionary locales/indices length mismatch (%zu vs %zu)",
                    h.prompt_locales.size(), h.prompt_indices.size());
    }
    // -1 records that the file names no auto prompt. It passes the range test at the end, which
    // looks at the upper side alone.
    h.prompt_auto_id = -1;
    if (gguf_find_key(gguf, "stt.parakeet.prompt.auto_id") >= 0) {
        if (transcribe_status s =
                read_required_u32_kv(gguf, "stt.parakeet.prompt.auto_id", k_family, h.prompt_auto_id);
            s != TRANSCRIBE_OK) {
            return s;
        }
    }
    if (h.prompt_activation != "relu") {
        return fail("parakeet: unsupported prompt activation \"%s\" (only \"relu\" is implemented)",
                    h.prompt_activation.c_str());
    }
    if (h.prompt_hidden < 1) return fail("parakeet: prompt.hidden must be > 0 (got %d)", h.prompt_hidden);
    // An index selects one of num_prompts positions of the one-hot input, so it has to lie in [0,
    // num_prompts). With 128 prompts, 127 is the last one accepted.
    for (int32_t index : h.prompt_indices) {
        if (index < 0 || index >= h.num_prompts) {
            return fail("parakeet: prompt dictionary index %d out of range [0, %d)", index, h.num_prompts);
        }
    }
    if (h.prompt_auto_id >= h.num_prompts) {
        return fail("parakeet: prompt.auto_id %d out of range [0, %d)", h.prompt_auto_id, h.num_prompts);
    }
    return TRANSCRIBE_OK;
}

// A power of two has a single bit set, and n - 1 flips that bit and those below it: 512 & 511 is
// 0, but 400 & 399 is 384. The n > 0 test is needed because 0 would otherwise pass.
bool is_power_of_two(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

// Checks the values against one another once all keys are in. The tensor binding relies on it: the
// positive sizes and the exact head division are used there without being tested again.
transcribe_status check_hparams(const ParakeetHParams& h) {
    if (h.n_layers < 1 || h.d_model < 1 || h.n_heads < 1 || h.d_ff < 1 || h.conv_kernel < 1 ||
        h.subsampling_factor < 1 || h.subsampling_channels < 1) {
        return fail("parakeet: encoder hparams must be positive");
    }
    // n_heads is known to be at least 1 by now, so the remainder is defined. bind_block uses
    // d_model / n_heads as the head width; 1024 with 8 heads gives 128, whereas 1000 with 16 would
    // lose a remainder.
    if (h.d_model % h.n_heads != 0) {
        return fail("parakeet: encoder d_model (%d) not divisible by n_heads (%d)", h.d_model, h.n_heads);
    }
    // A CTC file skipped these keys in read_head_keys, so testing them here would refuse it for
    // values it was never asked to give.
    if (h.head_kind != HEAD_CTC) {
        if (h.pred_hidden < 1 || h.pred_n_layers < 1 || h.pred_vocab < 2) {
            return fail("parakeet: predictor hparams must be positive");
        }
        if (h.joint_hidden < 1 || h.joint_num_extra_outputs < 0) return fail("parakeet: joint hparams invalid");
        if (name_index(h.joint_activation, {"relu", "sigmoid", "tanh"}) < 0) {
            return fail("parakeet: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)",
                        h.joint_activation.c_str());
        }
    }
    // The joint's output is pred_vocab + joint_num_extra_outputs wide. RNNT has no duration
    // outputs, so anything but 0 would contradict the head kind.
    if (h.head_kind == HEAD_RNNT && h.joint_num_extra_outputs != 0) {
        return fail("parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)", h.joint_num_extra_outputs);
    }
    if (h.head_kind == HEAD_TDT) {
        if (h.tdt_durations.empty()) return fail("parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)");
        // The joint has one extra output per duration, so five durations need num_extra_outputs =
        // 5. A mismatch would leave an output without a duration or a duration without an output.
        if (h.tdt_durations.size() != static_cast<size_t>(h.joint_num_extra_outputs)) {
            return fail("parakeet: stt.parakeet.tdt.durations length (%zu) must equal joint.num_extra_outputs (%d)",
                        h.tdt_durations.size(), h.joint_num_extra_outputs);
        }
        for (int32_t duration : h.tdt_durations) {
            if (duration < 0) return fail("parakeet: stt.parakeet.tdt.durations contains negative value %d", duration);
        }
        if (h.max_symbols < 0) return fail("parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got %d)", h.max_symbols);
    }
    if (h.num_mels < 1 || h.sample_rate < 1 || h.n_fft < 1 || h.win_length < 1 || h.hop_length < 1) {
        return fail("parakeet: frontend dimensions must be positive");
    }
    // The analysis window has to fit in one transform, so win_length may equal n_fft but not
    // exceed it.
    if (h.win_length > h.n_fft) return fail("parakeet: frontend win_length (%d) > n_fft (%d)", h.win_length, h.n_fft);
    // Written as a negated condition so that NaN is refused: every comparison with NaN is false,
    // and the direct form f_min < 0 || f_min >= f_max would let it through. The dither test below
    // uses the same form.
    if (!(h.f_min >= 0.0f && h.f_min < h.f_max)) {
        return fail("parakeet: frontend mel band invalid: f_min=%f f_max=%f", static_cast<double>(h.f_min),
                    static_cast<double>(h.f_max));
    }
    if (!(h.dither >= 0.0f)) return fail("parakeet: frontend dither must be >= 0 (got %f)", static_cast<double>(h.dither));
    if (transcribe_status s = checks::all(k_family, checks::mel_frontend(h.hop_length, h.win_length, h.dither,
                                                                        h.pre_emphasis, h.f_min, h.f_max));
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (h.frontend_type != "mel") {
        return fail("parakeet: unsupported frontend type \"%s\" (only \"mel\")", h.frontend_type.c_str());
    }
    if (h.window != "hann") {
        return fail("parakeet: unsupported frontend window \"%s\" (only \"hann\" is implemented)", h.window.c_str());
    }
    if (h.normalize != "per_feature" && h.normalize != "none") {
        return fail("parakeet: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are "
                    "implemented)",
                    h.normalize.c_str());
    }
    if (!is_power_of_two(h.n_fft)) {
        return fail("parakeet: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)", h.n_fft);
    }
    return TRANSCRIBE_OK;
}

}  // namespace

// Fills `h` from the file in four groups and validates it last, when the head kind and all sizes
// are known. On any error `h` may be partly written. ctc_num_classes is not set here; it follows
// from a tensor when the weights are bound.
transcribe_status read_parakeet_hparams(const gguf_context* gguf, ParakeetHParams& h) {
    if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (transcribe_status s = read_encoder_keys(gguf, h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = read_head_keys(gguf, h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = read_frontend_keys(gguf, h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = read_prompt_keys(gguf, h); s != TRANSCRIBE_OK) return s;
    return check_hparams(h);
}


namespace {

// Element types accepted for each role. Linear weights may be quantised, convolution kernels must
// be F32 or F16, and biases, norms and the positional bias vectors must be F32. Binding rows keep
// pointers to these lists, so they have to outlive the rows, which namespace scope ensures.
const std::vector<ggml_type> k_linear = {
    GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0,
    GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K,
};
const std::vector<ggml_type> k_conv = {GGML_TYPE_F32, GGML_TYPE_F16};
const std::vector<ggml_type> k_f32 = {GGML_TYPE_F32};

// One table row: a tensor name, the handle it binds, its types and shape.
struct Binding {
    // The shape is in ggml order, with the fastest-varying dimension first, so a linear weight
    // reads {inputs, outputs}. `field` is the address of the handle, which must stay put until
    // bind_rows has written through it.
    std::string name;
    ggml_tensor** field;
    const std::vector<ggml_type>* types;
    std::vector<int64_t> ne;
};

// Looks up the rows in order and stops at the first tensor that cannot be had with the listed type
// and shape. Handles of earlier rows keep their tensors, and the failing one is null.
transcribe_status bind_rows(ggml_context* ctx, const std::vector<Binding>& rows) {
    for (const Binding& row : rows) {
        *row.field = weights::find_tensor(ctx, row.name.c_str(), *row.types, row.ne, k_family);
        if (*row.field == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return TRANSCRIBE_OK;
}

// Mel bins left after the three stride-2 convolutions.
int64_t subsampled_mels(const ParakeetHParams& h) {
    const int64_t n = h.num_mels;
    if (h.att_context_style == ATT_CHUNKED_LIMITED) {
        // In this style each stage gives n / 2 + 1 bins, which is what a 3-wide stride-2 kernel
        // yields with three bins of padding in total. 80 mel bins become 41, 21 and then 11.
        const int64_t f1 = n / 2 + 1;
        const int64_t f2 = f1 / 2 + 1;
        return f2 / 2 + 1;
    }
    // With one bin of padding on both sides a stage gives (n - 1) / 2 + 1. The + 1 of a stage
    // cancels the - 1 of the next, which leaves the chain of halvings: 80 gives 39, 19, 9 and,
    // with the final + 1, 10 bins.
    return ((n - 1) / 2) / 2 / 2 + 1;
}

// Binds the convolutional subsampling stack. The 3x3 kernels of conv.2 and conv.5 have one input
// channel per filter and are followed by 1x1 kernels that mix the channels. The output projection
// sees channels and remaining mel bins flattened together: 256 channels with 10 bins make 2560
// inputs. Its shape thus depends on the attention style through subsampled_mels.
transcribe_status bind_pre_encode(ggml_context* ctx, const ParakeetHParams& h, conformer::PreEncodeView& p) {
    const int64_t c = h.subsampling_channels;
    const int64_t d = h.d_model;
    return bind_rows(ctx, {
                         {"enc.pre_encode.conv.0.weight", &p.conv0_w, &k_conv, {3, 3, 1, c}},
                         {"enc.pre_encode.conv.0.bias", &p.conv0_b, &k_f32, {c}},
                         {"enc.pre_encode.conv.2.weight", &p.conv2_w, &k_conv, {3, 3, 1, c}},
                         {"enc.pre_encode.conv.2.bias", &p.conv2_b, &k_f32, {c}},
                         {"enc.pre_encode.conv.3.weight", &p.conv3_w, &k_conv, {1, 1, c, c}},
                         {"enc.pre_encode.conv.3.bias", &p.conv3_b, &k_f32, {c}},
                         {"enc.pre_encode.conv.5.weight", &p.conv5_w, &k_conv, {3, 3, 1, c}},
                         {"enc.pre_encode.conv.5.bias", &p.conv5_b, &k_f32, {c}},
                         {"enc.pre_encode.conv.6.weight", &p.conv6_w, &k_conv, {1, 1, c, c}},
                         {"enc.pre_encode.conv.6.bias", &p.conv6_b, &k_f32, {c}},
                         {"enc.pre_encode.out.weight", &p.linear_w, &k_linear, {c * subsampled_mels(h), d}},
                         {"enc.pre_encode.out.bias", &p.linear_b, &k_f32, {d}},
                     });
}

// Binds one encoder block by building a list of rows and handing it to bind_rows in one go. The
// row order has no effect on a complete file; it decides which missing tensor is met first.
transcribe_status bind_block(ggml_context* ctx, const ParakeetHParams& h, int index, ParakeetBlock& b) {
    const std::string p = "enc.blocks." + std::to_string(index) + ".";
    const int64_t d = h.d_model;
    const int64_t f = h.d_ff;
    // Exact, because check_hparams refused a d_model that n_heads does not divide.
    const int64_t hd = h.d_model / h.n_heads;
    std::vector<Binding> rows = {
        {p + "norm_ff1.weight", &b.norm_ff1_w, &k_f32, {d}},
        {p + "norm_ff1.bias", &b.norm_ff1_b, &k_f32, {d}},
        {p + "ff1.linear1.weight", &b.ff1_linear1_w, &k_linear, {d, f}},
        {p + "ff1.linear2.weight", &b.ff1_linear2_w, &k_linear, {f, d}},
        {p + "norm_attn.weight", &b.norm_attn_w, &k_f32, {d}},
        {p + "norm_attn.bias", &b.norm_attn_b, &k_f32, {d}},
        {p + "attn.linear_q.weight", &b.attn_q_w, &k_linear, {d, d}},
        {p + "attn.linear_k.weight", &b.attn_k_w, &k_linear, {d, d}},
        {p + "attn.linear_v.weight", &b.attn_v_w, &k_linear, {d, d}},
        {p + "attn.linear_out.weight", &b.attn_out_w, &k_linear, {d, d}},
        {p + "attn.linear_pos.weight", &b.attn_pos_w, &k_linear, {d, d}},
        {p + "attn.pos_bias_u", &b.pos_bias_u, &k_f32, {hd, h.n_heads}},
        {p + "attn.pos_bias_v", &b.pos_bias_v, &k_f32, {hd, h.n_heads}},
        {p + "norm_conv.weight", &b.norm_conv_w, &k_f32, {d}},
        {p + "norm_conv.bias", &b.norm_conv_b, &k_f32, {d}},
        {p + "conv.pointwise1.weight", &b.conv_pw1_w, &k_conv, {1, d, 2 * d}},
        {p + "conv.depthwise.weight", &b.conv_dw_w, &k_conv, {h.conv_kernel, 1, d}},
        {p + "conv.pointwise2.weight", &b.conv_pw2_w, &k_conv, {1, d, d}},
        {p + "conv.bn.weight", &b.conv_bn_w, &k_f32, {d}},
        {p + "conv.bn.bias", &b.conv_bn_b, &k_f32, {d}},
    };
    // The running statistics exist for batch norm alone. The "conv.bn" weight and bias above are
    // bound for both kinds, and with layer norm they serve as its scale and offset, as view()
    // shows.
    if (h.conv_norm_type == CONV_BATCH_NORM) {
        rows.push_back({p + "conv.bn.running_mean", &b.conv_bn_mean, &k_f32, {d}});
        rows.push_back({p + "conv.bn.running_var", &b.conv_bn_var, &k_f32, {d}});
    }
    const Binding tail[] = {
        {p + "norm_ff2.weight", &b.norm_ff2_w, &k_f32, {d}},
        {p + "norm_ff2.bias", &b.norm_ff2_b, &k_f32, {d}},
        {p + "ff2.linear1.weight", &b.ff2_linear1_w, &k_linear, {d, f}},
        {p + "ff2.linear2.weight", &b.ff2_linear2_w, &k_linear, {f, d}},
        {p + "norm_out.weight", &b.norm_out_w, &k_f32, {d}},
        {p + "norm_out.bias", &b.norm_out_b, &k_f32, {d}},
    };
    rows.insert(rows.end(), std::begin(tail), std::end(tail));
    // Covers the linear and convolution biases of the block. Without use_bias these tensors are
    // not looked for, and their handles stay as build_parakeet_weights initialised them.
    if (h.use_bias) {
        const Binding biases[] = {
            {p + "ff1.linear1.bias", &b.ff1_linear1_b, &k_f32, {f}},
            {p + "ff1.linear2.bias", &b.ff1_linear2_b, &k_f32, {d}},
            {p + "attn.linear_q.bias", &b.attn_q_b, &k_f32, {d}},
            {p + "attn.linear_k.bias", &b.attn_k_b, &k_f32, {d}},
            {p + "attn.linear_v.bias", &b.attn_v_b, &k_f32, {d}},
            {p + "attn.linear_out.bias", &b.attn_out_b, &k_f32, {d}},
            {p + "conv.pointwise1.bias", &b.conv_pw1_b, &k_f32, {2 * d}},
            {p + "conv.depthwise.bias", &b.conv_dw_b, &k_f32, {d}},
            {p + "conv.pointwise2.bias", &b.conv_pw2_b, &k_f32, {d}},
            {p + "ff2.linear1.bias", &b.ff2_linear1_b, &k_f32, {f}},
            {p + "ff2.linear2.bias", &b.ff2_linear2_b, &k_f32, {d}},
        };
        rows.insert(rows.end(), std::begin(biases), std::end(biases));
    }
    return bind_rows(ctx, rows);
}

// Binds the CTC head. Unlike the other binders it takes `h` as writable, because the class count
// is learned from the tensor instead of a key.
transcribe_status bind_ctc_head(ggml_context* ctx, ParakeetHParams& h, ParakeetWeights& w) {
    const ggml_tensor* head = ggml_get_tensor(ctx, "head.ctc.weight");
    if (head == nullptr) return fail("parakeet: missing tensor \"head.ctc.weight\"");
    const long long classes = static_cast<long long>(head->ne[2]);
    // The count comes straight from the file, so both bounds are tested on the 64-bit value before
    // it is used as a shape and narrowed to int32_t. One class or fewer would leave nothing beside
    // the blank.
    if (classes <= 1) return fail("parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1", classes);
    if (classes > static_cast<long long>(limits::max_vocab)) {
        return fail("parakeet: head.ctc.weight vocab+1 (=%lld) exceeds the limit %zu", classes, limits::max_vocab);
    }
    if (transcribe_status s = bind_rows(ctx, {
                                            {"head.ctc.weight", &w.ctc_w, &k_linear, {1, h.d_model, classes}},
                                            {"head.ctc.bias", &w.ctc_b, &k_f32, {classes}},
                                        });
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Stored only after both tensors have matched, so a failed bind leaves the old count in place.
    h.ctc_num_classes = static_cast<int32_t>(classes);
    return TRANSCRIBE_OK;
}

// Binds the predictor (embedding and LSTM stack) and the joint network used by the RNNT and TDT
// heads. The two differ here in the width of the joint's output alone.
transcribe_status bind_transducer_head(ggml_context* ctx, const ParakeetHParams& h, ParakeetWeights& w) {
    const int64_t hidden = h.pred_hidden;
    if (transcribe_status s = bind_rows(ctx, {{"pred.embed.weight", &w.predictor.embed, &k_linear, {hidden, h.pred_vocab}}});
        s != TRANSCRIBE_OK) {
        return s;
    }
    // pred_n_layers is a number from a key, so it is compared with the tensors present before the
    // layer vector is sized from it.
    if (transcribe_status s = weights::check_block_count(ctx, "stt.parakeet.predictor.n_layers", h.pred_n_layers,
                                                         "pred.lstm.", ".Wx", k_family);
        s != TRANSCRIBE_OK) {
        return s;
    }
    w.predictor.layers.assign(static_cast<size_t>(h.pred_n_layers), {});
    for (int i = 0; i < h.pred_n_layers; ++i) {
        ParakeetLstmWeights& layer = w.predictor.layers[static_cast<size_t>(i)];
        const std::string p = "pred.lstm." + std::to_string(i) + ".";
        // An LSTM has four input-to-state transforms, and here they share one matrix, hence 4 *
        // hidden outputs. With hidden = 640 both matrices are {640, 2560} and the bias has 2560
        // entries.
        if (transcribe_status s = bind_rows(ctx, {
                                                {p + "Wx", &layer.wx, &k_linear, {hidden, 4 * hidden}},
                                                {p + "Wh", &layer.wh, &k_linear, {hidden, 4 * hidden}},
                                                {p + "bias", &layer.bias, &k_f32, {4 * hidden}},
                                            });
            s != TRANSCRIBE_OK) {
            return s;
        }
    }
    const int64_t j = h.joint_hidden;
    // Widened to 64 bits before the addition. A pred_vocab of 1025 with five durations asks for
    // 1030 outputs; with RNNT the extra part is 0.
    const int64_t n_out = int64_t(h.pred_vocab) + h.joint_num_extra_outputs;
    return bind_rows(ctx, {
                         {"joint.enc.weight", &w.joint_enc_w, &k_linear, {h.d_model, j}},
                         {"joint.enc.bias", &w.joint_enc_b, &k_f32, {j}},
                         {"joint.pred.weight", &w.joint_pred_w, &k_linear, {hidden, j}},
                         {"joint.pred.bias", &w.joint_pred_b, &k_f32, {j}},
                         {"joint.out.weight", &w.joint_out_w, &k_linear, {j, n_out}},
                         {"joint.out.bias", &w.joint_out_b, &k_f32, {n_out}},
                     });
}

}  // namespace

// Binds the handles to the descriptors in `ctx` without touching tensor data, so it can run before
// any weight memory exists. It expects an `h` that passed read_parakeet_hparams, and for a CTC
// head it also sets ctc_num_classes in it.
transcribe_status build_parakeet_weights(ggml_context* ctx, ParakeetHParams& h, ParakeetWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (transcribe_status s = bind_pre_encode(ctx, h, w.pre_encode); s != TRANSCRIBE_OK) return s;
    // The count comes from a key; the file must hold that many blocks before
    // anything is sized from it.
    if (transcribe_status s = weights::check_block_count(ctx, "stt.parakeet.encoder.n_layers", h.n_layers,
                                                         "enc.blocks.", ".norm_ff1.weight", k_family);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Sized once, before the loop takes references and addresses into it. Value-initialised
    // entries also drop handles from an earlier call.
    w.blocks.assign(static_cast<size_t>(h.n_layers), {});
    for (int i = 0; i < h.n_layers; ++i) {
        if (transcribe_status s = bind_block(ctx, h, i, w.blocks[static_cast<size_t>(i)]); s != TRANSCRIBE_OK) {
            return s;
        }
    }
    const transcribe_status head =
        h.head_kind == HEAD_CTC ? bind_ctc_head(ctx, h, w) : bind_transducer_head(ctx, h, w);
    if (head != TRANSCRIBE_OK) return head;
    if (!h.has_prompt) return TRANSCRIBE_OK;
    const int64_t d = h.d_model;
    const int64_t hidden = h.prompt_hidden;
    // The first layer takes the encoder output with the one-hot prompt joined to it, d_model +
    // num_prompts values per frame, and the second returns to d_model. A d_model of 1024 with 128
    // prompts needs 1152 inputs.
    return bind_rows(ctx, {
                         {"prompt.mlp.0.weight", &w.prompt_mlp0_w, &k_linear, {d + h.num_prompts, hidden}},
                         {"prompt.mlp.0.bias", &w.prompt_mlp0_b, &k_f32, {hidden}},
                         {"prompt.mlp.2.weight", &w.prompt_mlp2_w, &k_linear, {hidden, d}},
                         {"prompt.mlp.2.bias", &w.prompt_mlp2_b, &k_f32, {d}},
                     });
}

// Copies the block's tensor handles into the form the shared conformer code takes; no tensor is
// duplicated. The copy is a snapshot: one taken before fuse_batch_norm or
// promote_conv_pw_to_f32_on_cpu would miss the handles those steps replace.
conformer::BlockView ParakeetBlock::view() const {
    conformer::BlockView v;
    v.ff1_norm_w = norm_ff1_w;
    v.ff1_norm_b = norm_ff1_b;
    v.ff1_w1 = ff1_linear1_w;
    v.ff1_b1 = ff1_linear1_b;
    v.ff1_w2 = ff1_linear2_w;
    v.ff1_b2 = ff1_linear2_b;
    v.att_norm_w = norm_attn_w;
    v.att_norm_b = norm_attn_b;
    v.q_w = attn_q_w;
    v.q_b = attn_q_b;
    v.k_w = attn_k_w;
    v.k_b = attn_k_b;
    v.v_w = attn_v_w;
    v.v_b = attn_v_b;
    v.o_w = attn_out_w;
    v.o_b = attn_out_b;
    v.pos_w = attn_pos_w;
    v.pos_bias_u = pos_bias_u;
    v.pos_bias_v = pos_bias_v;
    v.conv_norm_w = norm_conv_w;
    v.conv_norm_b = norm_conv_b;
    v.pw1_w = conv_pw1_w;
    v.pw1_b = conv_pw1_b;
    v.dw_w = conv_dw_w;
    v.dw_b = conv_dw_b;
    v.pw2_w = conv_pw2_w;
    v.pw2_b = conv_pw2_b;
    // The folded pair made by fuse_batch_norm, not the tensors of the file. The raw conv_bn weight
    // and bias go into the layer norm slots below whatever the norm kind, and
    // BlockParams::conv_norm tells the two cases apart.
    v.bn_scale = bn_scale;
    v.bn_shift = bn_shift;
    v.conv_ln_w = conv_bn_w;
    v.conv_ln_b = conv_bn_b;
    v.ff2_norm_w = norm_ff2_w;
    v.ff2_norm_b = norm_ff2_b;
    v.ff2_w1 = ff2_linear1_w;
    v.ff2_b1 = ff2_linear1_b;
    v.ff2_w2 = ff2_linear2_w;
    v.ff2_b2 = ff2_linear2_b;
    v.out_norm_w = norm_out_w;
    v.out_norm_b = norm_out_b;
    return v;
}

// Collects the block settings that are the same for all layers. Context and padding values are
// passed on as read, including -1, and the norm kind is reduced to 1 for layer norm and 0 for
// anything else.
conformer::BlockParams block_params(const ParakeetHParams& h) {
    conformer::BlockParams p;
    p.d_model = h.d_model;
    p.n_head = h.n_heads;
    p.conv_kernel = h.conv_kernel;
    p.att_left = h.att_context_left;
    p.att_right = h.att_context_right;
    p.conv_pad_left = h.conv_context_left;
    p.conv_pad_right = h.conv_context_right;
    p.conv_norm = h.conv_norm_type == CONV_LAYER_NORM ? 1 : 0;
    return p;
}


namespace {

// What the graph builders will assume of the weights, checked once so that
// a malformed file is refused instead of tripping a ggml assertion.
transcribe_status check_encoder(const ParakeetModel& model) {
    // Takes a view per block, so it has to run after the batch norm is folded and the pointwise
    // kernels are replaced; what is checked is then what the graphs will be given.
    const ParakeetHParams& h = model.hparams;
    if (transcribe_status s = conformer::check_pre_encode(model.weights.pre_encode, h.num_mels, h.d_model,
                                                          h.att_context_style == ATT_CHUNKED_LIMITED, k_family);
        s != TRANSCRIBE_OK) {
        return s;
    }
    const conformer::BlockParams params = block_params(h);
    for (const ParakeetBlock& block : model.weights.blocks) {
        if (transcribe_status s = conformer::check_block(block.view(), params, k_family); s != TRANSCRIBE_OK) return s;
    }
    return TRANSCRIBE_OK;
}

// The steps depend on one another: hyperparameters give the shapes, binding needs the descriptors,
// memory is allocated once the shapes are accepted, and folding or widening needs the data to be
// loaded. On failure it returns at once and leaves what it made in `model`.
transcribe_status load_model(Loader& loader, const transcribe_model_load_params* params, ParakeetModel& model) {
    model.variant = loader.variant.empty() ? "tdt-0.6b-v2" : loader.variant;
    // Sets the family's fixed capabilities before the file's keys are read, so the streaming flag
    // decided below is applied on top of them.
    apply_family_invariants(model);
    if (transcribe_status s = read_family_keys(loader, model); s != TRANSCRIBE_OK) return s;
    ParakeetHParams& h = model.hparams;
    if (transcribe_status s = read_parakeet_hparams(loader.gguf, h); s != TRANSCRIBE_OK) return s;

    // Both contexts must be non-negative here. A left context of -1 with a right of 3 gets through
    // read_encoder_keys, yet does not count as cache-aware and leaves the streaming flag
    // untouched.
    const bool cache_aware = h.att_context_style == ATT_CHUNKED_LIMITED && h.att_context_left >= 0 &&
                             h.att_context_right >= 0;
    if (cache_aware || h.att_context_style == ATT_CHUNKED_LIMITED_WITH_RC) model.caps.streaming = true;

    MelConfig mel;
    mel.sample_rate = h.sample_rate;
    mel.num_mels = h.num_mels;
    mel.n_fft = h.n_fft;
    mel.win_length = h.win_length;
    mel.hop_length = h.hop_length;
    mel.pre_emphasis = h.pre_emphasis;
    mel.f_min = h.f_min;
    mel.f_max = h.f_max;
    mel.pad_mode = "constant";
    // The file's window name was checked to be "hann"; the front end is asked for the symmetric
    // variant by its own name. The padding mode is likewise fixed here and not taken from a key.
    mel.window = "hann_symmetric";
    mel.normalize = h.normalize;
    model.mel = std::make_unique<MelFrontend>(mel);

    // no_alloc makes gguf_init_from_file create tensor descriptors without reading their data.
    // That is what lets the shapes be checked first and the memory come from a backend buffer
    // afterwards.
    gguf_init_params gguf_params = {/*no_alloc=*/true, /*ctx=*/&model.weights_ctx};
    gguf_context* gguf = gguf_init_from_file(loader.path.c_str(), gguf_params);
    if (gguf == nullptr || model.weights_ctx == nullptr) {
        // Covers the case of a handle without a context. The closer below does not exist yet, so
        // the handle is freed by hand.
        if (gguf != nullptr) gguf_free(gguf);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    {
        // Frees the GGUF handle on every way out of this scope, error returns included. The handle
        // must last until stream_tensor_data, which is given it to fill the tensors.
        struct GgufCloser {
            gguf_context* gguf;
            ~GgufCloser() { gguf_free(gguf); }
        } closer{gguf};

        if (transcribe_status s = build_parakeet_weights(model.weights_ctx, h, model.weights); s != TRANSCRIBE_OK) {
            return s;
        }
        // Null params mean automatic backend choice and device 0.
        const transcribe_backend_request request = params != nullptr ? params->backend : TRANSCRIBE_BACKEND_AUTO;
        const int32_t gpu_device = params != nullptr ? params->gpu_device : 0;
        if (transcribe_status s = load_common::init_backends(request, gpu_device, k_family, model.plan);
            s != TRANSCRIBE_OK) {
            return s;
        }
        model.backend = model.plan.primary;
        model.backend_name = ggml_backend_name(model.plan.primary);

        // Comes after binding, so a file with wrong shapes is refused before weight memory is
        // taken. It also has to come before the data is streamed, since the descriptors have no
        // storage until now.
        model.weights_buffer = ggml_backend_alloc_ctx_tensors(model.weights_ctx, model.plan.primary);
        if (model.weights_buffer == nullptr) return fail("parakeet: ggml_backend_alloc_ctx_tensors failed");
        // Marks the buffer as holding weights, which the ggml scheduler takes into account when it
        // assigns operations to backends.
        ggml_backend_buffer_set_usage(model.weights_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        if (transcribe_status s = load_common::stream_tensor_data(loader.path.c_str(), gguf, model.weights_ctx, k_family);
            s != TRANSCRIBE_OK) {
            return s;
        }
    }
    // Needs the running statistics in memory, hence after streaming. A layer norm model has no
    // such statistics bound and skips the step.
    if (h.conv_norm_type == CONV_BATCH_NORM) {
        if (transcribe_status s = fuse_batch_norm(model); s != TRANSCRIBE_OK) return s;
    }
    if (transcribe_status s = promote_conv_pw_to_f32_on_cpu(model); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = check_encoder(model); s != TRANSCRIBE_OK) return s;
    // Runs last, when the weights it draws on are loaded and the encoder has passed its check; its
    // status is the result of the whole load.
    return build_host_decoder_weights(model, model.host_decoder);
}

}  // namespace

void apply_family_invariants(transcribe_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = false;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
    // Or-ed in so that feature bits set elsewhere are kept.
    model.caps.features |= 0x08u;
}

// Gathers each block's four batch norm tensors together with the addresses of bn_scale and
// bn_shift, where the folded pair is to be stored. The addresses point into weights.blocks, so
// that vector must not be resized during the call. The new context and buffer belong to the model
// and are released by its destructor.
transcribe_status fuse_batch_norm(ParakeetModel& model) {
    std::vector<load_common::BatchNormSlot> slots;
    for (ParakeetBlock& b : model.weights.blocks) {
        slots.push_back({b.conv_bn_w, b.conv_bn_b, b.conv_bn_mean, b.conv_bn_var, &b.bn_scale, &b.bn_shift});
    }
    return load_common::fold_batch_norm(slots, model.hparams.d_model, model.plan.primary, k_family, &model.bn_ctx,
                                        &model.bn_buffer);
}

// Collects the F16 pointwise kernels of all blocks; F32 ones need no change, and k_conv admits no
// third type. A slot holds both the address of the handle and its present tensor. The F16
// originals stay in weights_ctx, while the new context and buffer are kept in the model. The plan
// is passed along because the backend decides whether promotion applies.
transcribe_status promote_conv_pw_to_f32_on_cpu(ParakeetModel& model) {
    std::vector<load_common::ConvPwF32Slot> slots;
    for (ParakeetBlock& b : model.weights.blocks) {
        for (ggml_tensor** field : {&b.conv_pw1_w, &b.conv_pw2_w}) {
            if (*field != nullptr && (*field)->type == GGML_TYPE_F16) slots.push_back({field, *field});
        }
    }
    return load_common::promote_conv_pw_f16_to_f32_on_cpu(model.plan, slots, k_family, &model.pw_f32_ctx,
                                                           &model.pw_f32_buffer);
}

// Contexts and buffers go first and the backends last, since the buffers were allocated on those
// backends. Freeing a context releases the descriptors alone; the tensor data lives in the backend
// buffer beside it. Backends are freed in reverse order of the list, and null contexts, left by a
// load that stopped early, are skipped.
ParakeetModel::~ParakeetModel() {
    if (bn_ctx != nullptr) ggml_free(bn_ctx);
    safe_buffer_free(bn_buffer);
    if (pw_f32_ctx != nullptr) ggml_free(pw_f32_ctx);
    safe_buffer_free(pw_f32_buffer);
    if (weights_ctx != nullptr) ggml_free(weights_ctx);
    safe_buffer_free(weights_buffer);
    for (auto it = plan.backends.rbegin(); it != plan.backends.rend(); ++it) safe_backend_free(*it);
    plan.backends.clear();
}

// Releases the scheduler, then the compute context, the streaming caches and the memo of
// positional projections. The backends in the model's plan are not touched here: they are freed by
// ~ParakeetModel.
ParakeetSession::~ParakeetSession() {
    safe_sched_free(sched);  // before cpu, a member freed after this body
    if (compute_ctx != nullptr) ggml_free(compute_ctx);
    if (cache_ctx != nullptr) ggml_free(cache_ctx);
    safe_buffer_free(cache_buffer);
    if (pos_proj_ctx != nullptr) ggml_free(pos_proj_ctx);
    safe_buffer_free(pos_proj_buffer);
}

// Hands load_model to the shared family loader together with the arch table; the parakeet-specific
// work is all in that callback.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    return load_family_model<ParakeetModel>(arch, loader, params, out, load_model);
}

// Parakeet adds no step of its own here: the shared helper is told the session type and is given
// the arch table.
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    return init_family_session<ParakeetSession>(arch, model, params, out);
}

}  // namespace transcribe::parakeet
