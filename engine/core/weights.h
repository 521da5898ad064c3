// Weight tensors: checked lookup by name, filling from the model file, the
// CPU promotion of F16 pointwise-convolution weights, one-off float reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/backend.h"
#include "ggml.h"
#include "transcribe.h"

struct gguf_context;
struct transcribe_model;

namespace transcribe {
struct MelConfig;
}

namespace transcribe::weights {

// The matrix weight types the families accept, in this order: F32, F16,
// BF16, Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q4_K, Q5_K, Q6_K.
const std::vector<ggml_type>& matrix_types();

// The tensor `name` of `ctx` when its type is one of `allowed` and its shape
// (ggml order, 1 to 4 dimensions, the rest must be 1) is `expected_ne`;
// otherwise null after one error line prefixed with `family`.
ggml_tensor* find_tensor(ggml_context* ctx, const char* name, const std::vector<ggml_type>& allowed,
                         const std::vector<int64_t>& expected_ne, const char* family);

// One expected tensor: where the found tensor goes, its name, the types it
// may have and its shape.
struct TensorRow {
    ggml_tensor** slot;
    std::string name;
    const std::vector<ggml_type>* types;
    std::vector<int64_t> ne;
};

// Finds every row's tensor with `find_tensor`; 4 at the first one missing or
// mistyped (its error line already written).
transcribe_status bind_tensors(ggml_context* ctx, const std::vector<TensorRow>& rows, const char* family);

// A block count read from `key`, checked against the blocks `ctx` holds:
// 0 when a tensor prefix + i + suffix exists for every i below `count`,
// else 4 with "<family>: KV \"<key>\" calls for <count> blocks ..., the file
// holds <n>". Run before anything is sized from the count.
transcribe_status check_block_count(ggml_context* ctx, const char* key, int64_t count, const char* prefix,
                                    const char* suffix, const char* family);

// `count` blocks (none below 1) into `blocks`, block i bound by
// bind(i, blocks[i]) in order; the first failure's status.
template <typename Block, typename Bind>
transcribe_status bind_blocks(std::vector<Block>& blocks, int64_t count, Bind bind) {
    blocks.assign(static_cast<size_t>(count > 0 ? count : 0), {});
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (transcribe_status s = bind(static_cast<int>(i), blocks[i]); s != TRANSCRIBE_OK) return s;
    }
    return TRANSCRIBE_OK;
}

// One stack of blocks for check_block_counts.
struct BlockStack {
    const char* key;
    int64_t count;
    const char* prefix;
    const char* suffix;
};

// check_block_count for each stack in turn; the first failure's status.
transcribe_status check_block_counts(ggml_context* ctx, const std::vector<BlockStack>& stacks, const char* family);

}  // namespace transcribe::weights

namespace transcribe::load_common {

// Reads `tensor`'s payload, `ggml_nbytes` bytes, from the current position of
// `file`: straight into the tensor when its buffer is in host memory, else
// through `staging` (grown as needed, reused by the caller) and the back
// end's upload, which takes the whole tensor at once (repacking buffers
// need it so). False on a short read.
bool read_tensor_payload(std::FILE* file, ggml_tensor* tensor, std::vector<uint8_t>& staging);

// Reads every tensor of `weights` (already allocated on its back end) from
// the file at `path`, located through the GGUF index. 0, or 4 with a message.
transcribe_status stream_tensor_data(const char* path, const gguf_context* gguf, ggml_context* weights,
                                     const char* family);

// Frees the reopened file's gguf context when the load is done with it.
struct GgufOwner {
    explicit GgufOwner(gguf_context* owned) : gguf(owned) {}
    ~GgufOwner();
    gguf_context* gguf;
    GgufOwner(const GgufOwner&) = delete;
    GgufOwner& operator=(const GgufOwner&) = delete;
};

// Reopens the model file with its tensors as descriptions in a new context
// (`*ctx_w`, owned by the caller with `*gguf`): 4 with a message when it
// cannot be reopened (both outputs stay null).
transcribe_status open_weight_context(const char* path, const char* family, ggml_context** ctx_w, gguf_context** gguf);

// Starts the back ends the load parameters ask for (null: automatic, GPU 0),
// points `model` at the primary, allocates every tensor of `ctx_w` there as
// one weights buffer (`*buffer`) and fills it from the file. The plan and the
// buffer belong to the model, also on failure. 0, or the failing step's status.
transcribe_status place_weights(const transcribe_model_load_params* params, const char* path,
                                const gguf_context* gguf, ggml_context* ctx_w, const char* family,
                                transcribe_model& model, BackendPlan& plan, ggml_backend_buffer_t* buffer);

// place_weights, with each tensor of `products` (weights the family's graphs
// use only as the first operand of ggml_mul_mat) placed in the CPU back
// end's repacked buffer type when the primary is the CPU and that type runs
// the product for it: ggml then repacks the weight at load into the layout
// of its fastest kernel for this CPU (same values; its x86 layouts read back
// as stored, in one piece or a slice). Each tensor of `tied` (a table whose
// rows ggml_get_rows looks up that is also a product's weight: a tied
// embedding and head) goes there too when that type also looks its rows up.
// The rest goes to the primary as with place_weights; both buffers are one
// `*buffer`.
transcribe_status place_weights(const transcribe_model_load_params* params, const char* path,
                                const gguf_context* gguf, ggml_context* ctx_w, const char* family,
                                transcribe_model& model, BackendPlan& plan, ggml_backend_buffer_t* buffer,
                                const std::vector<ggml_tensor*>& products,
                                const std::vector<ggml_tensor*>& tied = {});

// The CPU back end's repacked weight buffer type ("CPU_REPACK") when
// `backend` is a CPU back end whose device offers it; else null.
ggml_backend_buffer_type_t cpu_repack_buffer_type(ggml_backend_t backend);
// Whether `backend`'s device runs a product of `weight` by F32 activations
// with the weight in a buffer of `buft`.
bool buffer_type_runs_product(ggml_backend_buffer_type_t buft, ggml_backend_t backend, ggml_tensor* weight);
// Whether `backend`'s device looks rows of `weight` up (ggml_get_rows by I32
// ids) with the weight in a buffer of `buft`.
bool buffer_type_looks_up_rows(ggml_backend_buffer_type_t buft, ggml_backend_t backend, ggml_tensor* weight);
// Bench and test seam: while false, nothing is repacked (place_weights,
// weight_repack_buffer_type; the default is true); returns the previous value.
bool set_weight_repack(bool enabled);
// cpu_repack_buffer_type(backend) while repacking is on (set_weight_repack),
// else null: where weights made after the load go to be repacked too.
ggml_backend_buffer_type_t weight_repack_buffer_type(ggml_backend_t backend);

// A family weight field holding an F16 pointwise-convolution weight.
struct ConvPwF32Slot {
    ggml_tensor** field = nullptr;
    ggml_tensor* f16 = nullptr;
};

// What promote_to_f32 converts, where, and the family's lines: each is
// logged as "<family>: <text>", the last as "<family>: promoted <n> <text>".
struct F32Promotion {
    ggml_type source = GGML_TYPE_F16;  // slots of another type are left alone
    bool cpu_only = true;              // nothing on a primary that is not the CPU
    const char* alloc_failed = "";     // error
    const char* no_trait = "";         // warning; the weights keep their type
    const char* promoted = "";         // info
};

// Replaces each slot's weight of the source type with an F32 copy of the
// same shape and name, held in a new context and weights buffer on the
// primary, handed to the caller (freed with the model). Nothing is made
// without such a slot or without a primary. 0, or 8 when allocation fails.
transcribe_status promote_to_f32(const BackendPlan& plan, const std::vector<ConvPwF32Slot>& slots,
                                 const F32Promotion& how, const char* family, ggml_context** out_ctx,
                                 ggml_backend_buffer_t* out_buffer);

// promote_to_f32 of F16 weights on a CPU primary, with the pointwise lines.
transcribe_status promote_conv_pw_f16_to_f32_on_cpu(const BackendPlan& plan, const std::vector<ConvPwF32Slot>& slots,
                                                    const char* family, ggml_context** out_ctx,
                                                    ggml_backend_buffer_t* out_buffer);

// One conformer block's batch-norm vectors (F32 [d], read back to the host)
// and the block fields that receive the fused pair.
struct BatchNormSlot {
    const ggml_tensor* weight = nullptr;
    const ggml_tensor* bias = nullptr;
    const ggml_tensor* running_mean = nullptr;
    const ggml_tensor* running_var = nullptr;
    ggml_tensor** scale = nullptr;
    ggml_tensor** shift = nullptr;
};

// Folds each slot's batch norm into an F32 [d] scale = weight /
// sqrt(var + 1e-5) and shift = bias - mean * scale, held in a new context
// and buffer on `backend` handed to the caller (freed with the model) and
// named "enc.blocks.<i>.conv.bn_scale" / "bn_shift". 0 (nothing made without
// slots), or 8 after "<family>: batch-norm fold ..." when allocation fails.
transcribe_status fold_batch_norm(const std::vector<BatchNormSlot>& slots, int64_t d, ggml_backend_t backend,
                                  const char* family, ggml_context** out_ctx, ggml_backend_buffer_t* out_buffer);

enum F32ReadResult : int {
    F32_READ_OK = 0,
    F32_READ_ABSENT = 1,
    F32_READ_WRONG_TYPE = 2,
    F32_READ_WRONG_SIZE = 3,
    F32_READ_IO_ERROR = 4,
};

// Reads an F32 tensor straight from the file into `out` (emptied first).
// `expected_count` 0 accepts any size. Every result but absent is logged.
F32ReadResult read_f32_tensor_checked(const gguf_context* gguf, const char* path, const char* name,
                                      size_t expected_count, const char* family, std::vector<float>& out);

// The optional front-end tables of a log-mel model file into `mel`:
// "frontend.mel_filterbank" (num_mels x (n_fft / 2 + 1) values) and
// "frontend.window" (win_length values), sized from `mel`. An absent table
// leaves its field empty (the front end builds its own); 4 when one is
// present with another type or count (logged by read_f32_tensor_checked).
transcribe_status read_mel_tables(const gguf_context* gguf, const char* path, const char* family, MelConfig& mel);

}  // namespace transcribe::load_common
