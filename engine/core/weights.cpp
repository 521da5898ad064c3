/*
 * Binds a model's tensors from a GGUF file to their fields, allocates them on the chosen backend
 * and fills them with data. open_weight_context yields tensor headers without storage;
 * place_weights then picks the backend, gives the headers buffers, partly in a CPU repacking
 * buffer, and streams the payloads in by name. Only after that can fold_batch_norm and
 * promote_to_f32 run, because they read loaded weights back and write derived tensors into
 * contexts and buffers of their own. Small frontend tables are read straight into vectors, without
 * a backend.
 */
#include "core/weights.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/frontends/mel.h"
#include "core/log.h"
#include "core/model.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "gguf.h"

namespace transcribe::weights {

const std::vector<ggml_type>& matrix_types() {
    static const std::vector<ggml_type> types = {
        GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0,
        GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K,
    };
    return types;
}

ggml_tensor* find_tensor(ggml_context* ctx, const char* name, const std::vector<ggml_type>& allowed,
                         const std::vector<int64_t>& expected_ne, const char* family) {
    // A null context or name is treated as a missing tensor, so the caller gets a logged null. The
    // checks below go from type to shape, and the first mismatch decides the message.
    ggml_tensor* tensor = ctx != nullptr && name != nullptr ? ggml_get_tensor(ctx, name) : nullptr;
    if (tensor == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: missing tensor \"%s\"", family, name != nullptr ? name : "(null)");
        return nullptr;
    }
    bool type_allowed = false;
    for (ggml_type type : allowed) type_allowed = type_allowed || type == tensor->type;
    if (!type_allowed) {
        std::string names;
        for (ggml_type type : allowed) {
            if (!names.empty()) names += ",";
            names += ggml_type_name(type);
        }
        if (names.size() > 191) names.resize(191);
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", family, name,
                names.c_str(), ggml_type_name(tensor->type));
        return nullptr;
    }
    if (expected_ne.empty() || expected_ne.size() > 4) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: bad expected_ne size %zu for \"%s\"", family, expected_ne.size(), name);
        return nullptr;
    }
    for (size_t i = 0; i < expected_ne.size(); ++i) {
        if (tensor->ne[i] != expected_ne[i]) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld", family,
                    name, i, static_cast<long long>(expected_ne[i]), static_cast<long long>(tensor->ne[i]));
            return nullptr;
        }
    }
    // Dimensions left out of expected_ne must be 1: {80, 384} rejects a tensor of 80 x 384 x 3 at
    // ne[2].
    for (size_t i = expected_ne.size(); i < GGML_MAX_DIMS; ++i) {
        if (tensor->ne[i] != 1) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)",
                    family, name, i, static_cast<long long>(tensor->ne[i]));
            return nullptr;
        }
    }
    return tensor;
}

transcribe_status bind_tensors(ggml_context* ctx, const std::vector<TensorRow>& rows, const char* family) {
    // Slots are filled in row order and the failing row's slot is left null; rows after it are not
    // touched.
    for (const TensorRow& row : rows) {
        *row.slot = find_tensor(ctx, row.name.c_str(), *row.types, row.ne, family);
        if (*row.slot == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return TRANSCRIBE_OK;
}

transcribe_status check_block_count(ggml_context* ctx, const char* key, int64_t count, const char* prefix,
                                    const char* suffix, const char* family) {
    // Counts blocks upward from 0 and stops at the first gap, or once count is reached. With count
    // 12 and blocks 0 to 9 present it stops at 10 and fails; a count of 0 passes without a lookup.
    int64_t present = 0;
    while (present < count &&
           ggml_get_tensor(ctx, (prefix + std::to_string(present) + suffix).c_str()) != nullptr) {
        ++present;
    }
    if (present == count) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: KV \"%s\" calls for %lld blocks \"%sN%s\", the file holds %lld", family, key,
            static_cast<long long>(count), prefix, suffix, static_cast<long long>(present));
    return TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status check_block_counts(ggml_context* ctx, const std::vector<BlockStack>& stacks, const char* family) {
    for (const BlockStack& stack : stacks) {
        if (transcribe_status s = check_block_count(ctx, stack.key, stack.count, stack.prefix, stack.suffix, family);
            s != TRANSCRIBE_OK) {
            return s;
        }
    }
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::weights

namespace transcribe::load_common {

namespace {

struct FileCloser {
    // unique_ptr does not call its deleter for null, so a failed open never reaches fclose.
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_for_reading(const char* path) { return File(path != nullptr ? std::fopen(path, "rb") : nullptr); }

// Seeks to the tensor's payload: the data section start plus its own offset.
bool seek_to_tensor(std::FILE* file, const gguf_context* gguf, int64_t tensor_id) {
    const size_t offset = gguf_get_data_offset(gguf) + gguf_get_tensor_offset(gguf, tensor_id);
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

}  // namespace

bool read_tensor_payload(std::FILE* file, ggml_tensor* tensor, std::vector<uint8_t>& staging) {
    const size_t n_bytes = ggml_nbytes(tensor);
    // The file must already stand at the payload. Host memory takes the bytes directly; any other
    // buffer gets them through ggml_backend_tensor_set, which lets the buffer store them in its
    // own form, as a device or a repacking buffer does.
    if (tensor->buffer != nullptr && ggml_backend_buffer_is_host(tensor->buffer) && tensor->data != nullptr) {
        return std::fread(tensor->data, 1, n_bytes, file) == n_bytes;
    }
    // The staging vector only grows, so it settles at the size of the largest tensor and smaller
    // ones reuse it.
    if (staging.size() < n_bytes) staging.resize(n_bytes);
    if (std::fread(staging.data(), 1, n_bytes, file) != n_bytes) return false;
    ggml_backend_tensor_set(tensor, staging.data(), 0, n_bytes);
    return true;
}

transcribe_status stream_tensor_data(const char* path, const gguf_context* gguf, ggml_context* weights,
                                     const char* family) {
    File file = open_for_reading(path);
    if (!file) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: failed to reopen %s for tensor data", family, path != nullptr ? path : "(null)");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    std::vector<uint8_t> host;  // staging for buffers outside host memory, reused
    for (ggml_tensor* tensor = ggml_get_first_tensor(weights); tensor != nullptr;
         tensor = ggml_get_next_tensor(weights, tensor)) {
        // The seek is absolute for each tensor, so the context's order need not match the file's.
        // Every tensor in the context must exist in the file by name, so derived tensors such as
        // the folded batch norm need a context of their own.
        const int64_t tensor_id = gguf_find_tensor(gguf, ggml_get_name(tensor));
        if (tensor_id < 0) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" not in gguf data", family, ggml_get_name(tensor));
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        if (!seek_to_tensor(file.get(), gguf, tensor_id)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: seek failed for tensor \"%s\"", family, ggml_get_name(tensor));
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        if (!read_tensor_payload(file.get(), tensor, host)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", family, ggml_get_name(tensor),
                    ggml_nbytes(tensor));
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
    }
    return TRANSCRIBE_OK;
}

transcribe_status fold_batch_norm(const std::vector<BatchNormSlot>& slots, int64_t d, ggml_backend_t backend,
                                  const char* family, ggml_context** out_ctx, ggml_backend_buffer_t* out_buffer) {
    // Folds gamma * (x - mean) / sqrt(var + 1e-5) + beta into x * scale + shift, so inference
    // needs one product and one sum. With gamma 2, var 4, mean 3 and beta 1, scale is about 1 and
    // shift about -2; x = 5 gives 3 either way. With no slots the out parameters stay untouched.
    if (slots.empty()) return TRANSCRIBE_OK;
    ggml_init_params params{slots.size() * ggml_tensor_overhead() * 2 + 256, nullptr, true};
    *out_ctx = ggml_init(params);
    if (*out_ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: batch-norm fold context failed", family);
        return TRANSCRIBE_ERR_BACKEND;
    }
    for (size_t i = 0; i < slots.size(); ++i) {
        *slots[i].scale = ggml_new_tensor_1d(*out_ctx, GGML_TYPE_F32, d);
        *slots[i].shift = ggml_new_tensor_1d(*out_ctx, GGML_TYPE_F32, d);
        ggml_format_name(*slots[i].scale, "enc.blocks.%zu.conv.bn_scale", i);
        ggml_format_name(*slots[i].shift, "enc.blocks.%zu.conv.bn_shift", i);
    }
    *out_buffer = ggml_backend_alloc_ctx_tensors(*out_ctx, backend);
    // The context already stored in *out_ctx is not freed here, so it stays with the caller.
    if (*out_buffer == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: batch-norm fold buffer alloc failed", family);
        return TRANSCRIBE_ERR_BACKEND;
    }
    // Marks the buffer as weights, which ggml's scheduler uses to run operations where their
    // weights live.
    ggml_backend_buffer_set_usage(*out_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    const size_t n = static_cast<size_t>(d);
    std::vector<float> gamma(n), beta(n), mean(n), var(n), scale(n), shift(n);
    for (const BatchNormSlot& slot : slots) {
        // The four sources must be loaded F32 tensors of d values each: the byte count is taken
        // from d, not from the tensor.
        ggml_backend_tensor_get(slot.weight, gamma.data(), 0, n * sizeof(float));
        ggml_backend_tensor_get(slot.bias, beta.data(), 0, n * sizeof(float));
        ggml_backend_tensor_get(slot.running_mean, mean.data(), 0, n * sizeof(float));
        ggml_backend_tensor_get(slot.running_var, var.data(), 0, n * sizeof(float));
        for (size_t i = 0; i < n; ++i) {
            // The added constant keeps a variance of 0 from dividing by zero. The shift uses the
            // scale just computed, so the order of these two lines matters; fma rounds once
            // instead of twice.
            scale[i] = gamma[i] / std::sqrt(var[i] + 1e-5f);
            shift[i] = std::fma(-mean[i], scale[i], beta[i]);
        }
        ggml_backend_tensor_set(*slot.scale, scale.data(), 0, n * sizeof(float));
        ggml_backend_tensor_set(*slot.shift, shift.data(), 0, n * sizeof(float));
    }
    return TRANSCRIBE_OK;
}

transcribe_status promote_to_f32(const BackendPlan& plan, const std::vector<ConvPwF32Slot>& slots,
                                 const F32Promotion& how, const char* family, ggml_context** out_ctx,
                                 ggml_backend_buffer_t* out_buffer) {
    // Returning OK here, and when nothing qualifies below, leaves the out parameters and the
    // model's fields as they were: promotion is optional.
    if (plan.primary == nullptr || (how.cpu_only && plan.primary_kind != BackendKind::cpu)) return TRANSCRIBE_OK;
    std::vector<ConvPwF32Slot> chosen;
    for (const ConvPwF32Slot& slot : slots) {
        // Only slots stored in the source type are taken, so weights already in another type keep
        // their tensor.
        if (slot.field != nullptr && slot.f16 != nullptr && slot.f16->type == how.source) chosen.push_back(slot);
    }
    if (chosen.empty()) return TRANSCRIBE_OK;

    ggml_init_params params{};
    params.mem_size = chosen.size() * ggml_tensor_overhead() + 256;
    params.no_alloc = true;
    // The new context stays local until everything that can fail has passed. Early returns free
    // what was made, and the caller's pointers are set only at the end, so a failure never leaves
    // a half-promoted model.
    ggml_context* ctx = ggml_init(params);
    if (ctx == nullptr) return TRANSCRIBE_ERR_BACKEND;
    std::vector<ggml_tensor*> promoted;
    for (const ConvPwF32Slot& slot : chosen) {
        ggml_tensor* f32 = ggml_new_tensor(ctx, GGML_TYPE_F32, ggml_n_dims(slot.f16), slot.f16->ne);
        if (f32 == nullptr) {
            ggml_free(ctx);
            return TRANSCRIBE_ERR_BACKEND;
        }
        ggml_set_name(f32, ggml_get_name(slot.f16));
        promoted.push_back(f32);
    }
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, plan.primary);
    if (buffer == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: %s", family, how.alloc_failed);
        ggml_free(ctx);
        return TRANSCRIBE_ERR_BACKEND;
    }
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    // Without a converter the model runs on with its stored weights, so this is a warning with an
    // OK status, after the fresh buffer and context are freed.
    const ggml_to_float_t to_float = ggml_get_type_traits(how.source)->to_float;
    if (to_float == nullptr) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s: %s", family, how.no_trait);
        safe_buffer_free(buffer);
        ggml_free(ctx);
        return TRANSCRIBE_OK;
    }
    std::vector<uint8_t> stored;
    std::vector<float> full;
    for (size_t i = 0; i < chosen.size(); ++i) {
        ggml_tensor* source = chosen[i].f16;
        const int64_t n = ggml_nelements(source);
        // For 1000 F16 values, stored holds 2000 bytes and full 4000. The values pass through
        // these vectors because neither tensor need be in host memory.
        stored.resize(ggml_nbytes(source));
        full.resize(static_cast<size_t>(n));
        ggml_backend_tensor_get(source, stored.data(), 0, stored.size());
        to_float(stored.data(), full.data(), n);
        // The data is in place before the model's field is pointed at the new tensor. The source
        // tensor stays allocated in its own buffer.
        ggml_backend_tensor_set(promoted[i], full.data(), 0, full.size() * sizeof(float));
        *chosen[i].field = promoted[i];
    }
    *out_ctx = ctx;
    *out_buffer = buffer;
    log_msg(TRANSCRIBE_LOG_INFO, "%s: promoted %zu %s", family, chosen.size(), how.promoted);
    return TRANSCRIBE_OK;
}

transcribe_status promote_conv_pw_f16_to_f32_on_cpu(const BackendPlan& plan, const std::vector<ConvPwF32Slot>& slots,
                                                    const char* family, ggml_context** out_ctx,
                                                    ggml_backend_buffer_t* out_buffer) {
    F32Promotion how;
    how.alloc_failed = "conv_pw f32 promotion buffer alloc failed";
    how.no_trait = "no f16 to_float trait \xE2\x80\x94 skipping conv pw promotion";
    how.promoted = "conv pointwise weights from F16 \xE2\x86\x92 F32 for CPU backend";
    return promote_to_f32(plan, slots, how, family, out_ctx, out_buffer);
}

F32ReadResult read_f32_tensor_checked(const gguf_context* gguf, const char* path, const char* name,
                                      size_t expected_count, const char* family, std::vector<float>& out) {
    // Cleared first and again after a short read, so out holds values only when the result is
    // F32_READ_OK.
    out.clear();
    const int64_t tensor_id = gguf != nullptr && name != nullptr ? gguf_find_tensor(gguf, name) : -1;
    // Absence is not logged, because a tensor may be optional; the caller decides, as
    // read_mel_tables does.
    if (tensor_id < 0) return F32_READ_ABSENT;
    const ggml_type type = gguf_get_tensor_type(gguf, tensor_id);
    if (type != GGML_TYPE_F32) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has type %d, expected F32 (%d)", family, name,
                static_cast<int>(type), static_cast<int>(GGML_TYPE_F32));
        return F32_READ_WRONG_TYPE;
    }
    const size_t n_bytes = gguf_get_tensor_size(gguf, tensor_id);
    // The size must be a whole, nonzero number of floats: 10 bytes fail, 12 give 3 elements.
    if (n_bytes == 0 || n_bytes % sizeof(float) != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)", family, name, n_bytes,
                sizeof(float));
        return F32_READ_WRONG_SIZE;
    }
    const size_t n_elements = n_bytes / sizeof(float);
    // An expected_count of 0 accepts any length.
    if (expected_count != 0 && expected_count != n_elements) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has %zu elements, expected %zu", family, name, n_elements,
                expected_count);
        return F32_READ_WRONG_SIZE;
    }
    File file = open_for_reading(path);
    if (!file) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: failed to open %s for tensor \"%s\"", family,
                path != nullptr ? path : "(null)", name);
        return F32_READ_IO_ERROR;
    }
    if (!seek_to_tensor(file.get(), gguf, tensor_id)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: seek failed for tensor \"%s\"", family, name);
        return F32_READ_IO_ERROR;
    }
    out.resize(n_elements);
    const size_t got = std::fread(out.data(), 1, n_bytes, file.get());
    if (got != n_bytes) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", family, name, got,
                n_bytes);
        out.clear();
        return F32_READ_IO_ERROR;
    }
    return F32_READ_OK;
}

}  // namespace transcribe::load_common

namespace transcribe::load_common {

GgufOwner::~GgufOwner() { gguf_free(gguf); }

transcribe_status open_weight_context(const char* path, const char* family, ggml_context** ctx_w, gguf_context** gguf) {
    *ctx_w = nullptr;
    gguf_init_params params = {/*no_alloc=*/true, /*ctx=*/ctx_w};
    *gguf = path != nullptr ? gguf_init_from_file(path, params) : nullptr;
    // Either pointer may be set without the other, so both are tested and freed. On failure the
    // caller finds both null and has nothing to release; on success it owns both.
    if (*gguf == nullptr || *ctx_w == nullptr) {
        if (*gguf != nullptr) gguf_free(*gguf);
        if (*ctx_w != nullptr) ggml_free(*ctx_w);
        *gguf = nullptr;
        *ctx_w = nullptr;
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: reopening %s for its tensors failed", family, path != nullptr ? path : "(null)");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return TRANSCRIBE_OK;
}

transcribe_status place_weights(const transcribe_model_load_params* params, const char* path,
                                const gguf_context* gguf, ggml_context* ctx_w, const char* family,
                                transcribe_model& model, BackendPlan& plan, ggml_backend_buffer_t* buffer) {
    return place_weights(params, path, gguf, ctx_w, family, model, plan, buffer, {});
}

namespace {
// Process-wide switch, read when weights are placed; flipping it leaves weights already placed as
// they are.
std::atomic<bool> weight_repack{true};

// Allocates `tensors` in one buffer of `buft`; null when it cannot.
ggml_backend_buffer_t alloc_tensors_in(ggml_backend_buffer_type_t buft, const std::vector<ggml_tensor*>& tensors) {
    const size_t align = ggml_backend_buft_get_alignment(buft);
    // Sizes are rounded up to the alignment, since the allocator starts each tensor on an aligned
    // address. With alignment 64, sizes 100 and 70 take 128 each, 256 in total.
    size_t total = 0;
    for (ggml_tensor* t : tensors) total += GGML_PAD(ggml_backend_buft_get_alloc_size(buft, t), align);
    ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(buft, total);
    if (buf == nullptr) return nullptr;
    ggml_tallocr talloc = ggml_tallocr_new(buf);
    for (ggml_tensor* t : tensors) {
        if (ggml_tallocr_alloc(&talloc, t) != GGML_STATUS_SUCCESS) {
            ggml_backend_buffer_free(buf);
            // Tensors placed before the failure point into the freed buffer. Clearing them makes
            // them count as unallocated, so ggml_backend_alloc_ctx_tensors can place them on the
            // primary backend.
            for (ggml_tensor* u : tensors) u->buffer = nullptr, u->data = nullptr, u->extra = nullptr;
            return nullptr;
        }
    }
    return buf;
}

bool all_allocated(ggml_context* ctx) {
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        // A view has no storage of its own and is not counted as missing.
        if (t->data == nullptr && t->view_src == nullptr) return false;
    }
    return true;
}
}  // namespace

// ggml's own (exported by ggml-base; its header is internal): one buffer
// handle over several, freed together.
extern "C" ggml_backend_buffer_t ggml_backend_multi_buffer_alloc_buffer(ggml_backend_buffer_t* buffers, size_t n_buffers);

// Returns the previous setting, so a caller can restore it.
bool set_weight_repack(bool enabled) { return weight_repack.exchange(enabled); }

ggml_backend_buffer_type_t weight_repack_buffer_type(ggml_backend_t backend) {
    return weight_repack.load() ? cpu_repack_buffer_type(backend) : nullptr;
}

ggml_backend_buffer_type_t cpu_repack_buffer_type(ggml_backend_t backend) {
    ggml_backend_dev_t dev = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    if (dev == nullptr || ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_CPU) return nullptr;
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    // The list of extra buffer types is reached through a function looked up by name, which may be
    // absent; the list ends with a null entry. A null result from here means the weights stay in
    // the primary backend's normal buffer.
    auto extra = reg != nullptr ? reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
                                      ggml_backend_reg_get_proc_address(reg, "ggml_backend_dev_get_extra_bufts"))
                                : nullptr;
    if (extra == nullptr) return nullptr;
    for (ggml_backend_buffer_type_t* b = extra(dev); b != nullptr && *b != nullptr; ++b) {
        if (std::strcmp(ggml_backend_buft_name(*b), "CPU_REPACK") == 0) return *b;
    }
    return nullptr;
}

namespace {
// Whether `backend`'s device runs the op `make` builds on `weight` with the
// weight in a buffer of `buft`.
bool buffer_type_runs(ggml_backend_buffer_type_t buft, ggml_backend_t backend, ggml_tensor* weight,
                      ggml_tensor* (*make)(ggml_context*, ggml_tensor*)) {
    ggml_backend_dev_t dev = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    // The weight must not be placed yet, because its buffer field is borrowed for the test below.
    if (buft == nullptr || dev == nullptr || weight == nullptr || weight->buffer != nullptr) return false;
    ggml_init_params ip{ggml_tensor_overhead() * 4, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    if (ctx == nullptr) return false;
    ggml_tensor* op = make(ctx, weight);
    // The device asks the weight's buffer type: an empty buffer of it stands in.
    ggml_backend_buffer_t probe = ggml_backend_buft_alloc_buffer(buft, 0);
    weight->buffer = probe;
    const bool runs = probe != nullptr && ggml_backend_dev_supports_op(dev, op);
    // Must be cleared before the probe is freed: a leftover pointer would dangle and make the next
    // test refuse the weight.
    weight->buffer = nullptr;
    if (probe != nullptr) ggml_backend_buffer_free(probe);
    ggml_free(ctx);
    return runs;
}
}  // namespace

bool buffer_type_runs_product(ggml_backend_buffer_type_t buft, ggml_backend_t backend, ggml_tensor* weight) {
    return buffer_type_runs(buft, backend, weight, [](ggml_context* ctx, ggml_tensor* w) {
        // The weight is the first operand, as in a layer's matrix product; the second only needs a
        // matching ne[0], and 8 is its column count. Nothing is computed, the operation exists
        // just to be asked about.
        return ggml_mul_mat(ctx, w, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, w->ne[0], 8));
    });
}

bool buffer_type_looks_up_rows(ggml_backend_buffer_type_t buft, ggml_backend_t backend, ggml_tensor* weight) {
    return buffer_type_runs(buft, backend, weight, [](ggml_context* ctx, ggml_tensor* w) {
        return ggml_get_rows(ctx, w, ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 4));
    });
}

transcribe_status place_weights(const transcribe_model_load_params* params, const char* path,
                                const gguf_context* gguf, ggml_context* ctx_w, const char* family,
                                transcribe_model& model, BackendPlan& plan, ggml_backend_buffer_t* buffer,
                                const std::vector<ggml_tensor*>& products, const std::vector<ggml_tensor*>& tied) {
    // Null params mean automatic backend choice and device 0. The steps below depend on their
    // order: the backend decides the buffer types, buffers come before data, and the data is
    // streamed last.
    const transcribe_backend_request request = params != nullptr ? params->backend : TRANSCRIBE_BACKEND_AUTO;
    const int32_t gpu_device = params != nullptr ? params->gpu_device : 0;
    if (transcribe_status s = init_backends(request, gpu_device, family, plan); s != TRANSCRIBE_OK) return s;
    model.backend = plan.primary;
    model.backend_name = ggml_backend_name(plan.primary);

    std::vector<ggml_tensor*> repacked;
    ggml_backend_buffer_type_t repack = weight_repack.load() ? cpu_repack_buffer_type(plan.primary) : nullptr;
    for (ggml_tensor* t : products) {
        if (repack != nullptr && buffer_type_runs_product(repack, plan.primary, t)) repacked.push_back(t);
    }
    for (ggml_tensor* t : tied) {
        // A tied weight serves both as a product matrix and as a lookup table, so it is repacked
        // only if the buffer type can do both. One that fails either test goes to the primary
        // buffer.
        if (repack != nullptr && buffer_type_runs_product(repack, plan.primary, t) &&
            buffer_type_looks_up_rows(repack, plan.primary, t)) {
            repacked.push_back(t);
        }
    }
    ggml_backend_buffer_t parts[2] = {nullptr, nullptr};
    if (!repacked.empty()) {
        parts[0] = alloc_tensors_in(repack, repacked);
        if (parts[0] == nullptr) repacked.clear();  // the primary holds them as they are
    }
    // Skipped when repacking took every tensor: ggml returns null when there is nothing left to
    // allocate, which would look like a failure. It leaves tensors that already have data alone,
    // so the repacked ones are not moved.
    if (!all_allocated(ctx_w)) parts[1] = ggml_backend_alloc_ctx_tensors(ctx_w, plan.primary);
    // With only the primary part, that is the buffer, null or not. If only the repacked part
    // exists, either it is complete, or the primary allocation failed and it must be freed. With
    // both, one handle covers the two, so the owner frees a single buffer.
    if (parts[0] == nullptr) {
        *buffer = parts[1];
    } else if (parts[1] == nullptr) {
        *buffer = all_allocated(ctx_w) ? parts[0] : nullptr;
        if (*buffer == nullptr) ggml_backend_buffer_free(parts[0]);
    } else {
        *buffer = ggml_backend_multi_buffer_alloc_buffer(parts, 2);
    }
    if (*buffer == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", family);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_backend_buffer_set_usage(*buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    if (!repacked.empty()) {
        log_msg(TRANSCRIBE_LOG_INFO, "%s: %zu matrix weights repacked for this CPU (%s)", family, repacked.size(),
                ggml_backend_buft_name(repack));
    }
    return stream_tensor_data(path, gguf, ctx_w, family);
}

transcribe_status read_mel_tables(const gguf_context* gguf, const char* path, const char* family, MelConfig& mel) {
    struct Stored {
        const char* name;
        size_t count;
        std::vector<float>* out;
    };
    // The expected sizes come from mel, so its dimensions must be set before this call. With 80
    // mels and n_fft 400 the filterbank needs 80 * 201 = 16080 values.
    const Stored stored[] = {
        {"frontend.mel_filterbank", size_t(mel.num_mels) * size_t(mel.n_fft / 2 + 1), &mel.mel_filterbank},
        {"frontend.window", size_t(mel.win_length), &mel.window_values},
    };
    for (const Stored& s : stored) {
        const F32ReadResult r = read_f32_tensor_checked(gguf, path, s.name, s.count, family, *s.out);
        // Results ordered after F32_READ_ABSENT are failures. An absent table is fine: its vector
        // is left empty and the status is still OK.
        if (r > F32_READ_ABSENT) return TRANSCRIBE_ERR_GGUF_LOAD;
        if (r == F32_READ_ABSENT) s.out->clear();
    }
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::load_common
