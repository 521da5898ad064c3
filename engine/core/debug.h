// Tensor dumps for comparing intermediate values: with TRANSCRIBE_DUMP_DIR
// set, each dump writes <dir>/<prefix><name>.f32 (raw little-endian floats)
// and a .json description beside it. Off otherwise: every call returns at once.
// Process-wide and unlocked: the first init runs before sessions use threads.
#pragma once

#include <cstdint>

struct ggml_tensor;

namespace transcribe::debug {

// Reads TRANSCRIBE_DUMP_DIR on the first call only; returns whether dumping is on.
bool init();
bool enabled();
bool dump_all_blocks_requested();
const char* dump_sub_blocks_spec();

// Only the innermost prefix is used in file names. Ignored while dumping is off.
void push_name_prefix(const char* prefix);
void pop_name_prefix();

// Keeps a graph tensor's value after the computation (marks it as an output).
ggml_tensor* mark_tensor_for_dump(ggml_tensor* tensor);

// F32 tensor read back from its back end. `stage` may be null.
void dump_tensor(const char* name, const ggml_tensor* tensor, const char* stage);
// Host floats with their shape as given.
void dump_host_f32(const char* name, const float* data, int64_t n_elem, const int64_t* shape, int rank,
                   const char* stage);

// Test seam: told of every graph tensor dump_tensor writes, with the values
// it writes (read back from the tensor's back end). Null stops it.
using DumpObserver = void (*)(const char* name, const ggml_tensor* tensor, const float* values, int64_t count,
                              void* user);
void set_dump_observer(DumpObserver observer, void* user);

// Forgets the first init and the prefixes, so the next init reads the
// environment again (tests).
void reset_state();

}  // namespace transcribe::debug
