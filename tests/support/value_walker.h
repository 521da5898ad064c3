// A fixed walk of value edits over a GGUF model file, for the mutation
// tests: every metadata key and the first tensor of each role (the layers
// of a stack share one) get a short list of edits (boundary integers, NaN and infinities, tiny and huge floats, a
// changed type, a dropped key, a tensor's type or dimension changed), each
// applied alone to a copy of the file. The same file always gives the same
// list in the same order, so edit i names one mutant for good.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/mutant_runner.h"

struct gguf_context;

namespace test_support {

struct ValueEdit {
    enum Kind : uint8_t {
        kv_u32,         // the key becomes UINT32 `bits`
        kv_i32,         // INT32 `bits`
        kv_f32,         // FLOAT32 with the bit pattern `bits`
        kv_bool,        // BOOL `bits` != 0
        kv_string,      // STRING `text`
        kv_drop,        // the key is left out
        array_empty,    // the array keeps its element type and loses every element
        array_shorter,  // the array loses its last element
        array_i32_at,   // INT32 array: element `index` becomes `bits`
        array_f32_at,   // FLOAT32 array: element `index` becomes the float of `bits`
        tensor_drop,    // the tensor is left out
        tensor_type,    // the tensor is stored as `type` (values converted; integer types hold zeros)
        tensor_ne,      // dimension `index` of the tensor becomes `bits` (values repeated to fill)
        tensor_rank,    // the tensor gets one more dimension of 2
    };
    Kind kind = kv_u32;
    std::string target;  // key or tensor name
    uint64_t bits = 0;
    uint64_t index = 0;
    ggml_type type = GGML_TYPE_F32;
    std::string text;

    // "kv <key> = ..." or "tensor <name> ...": names the edit in reports and
    // in the tables of expected faults.
    std::string describe() const;
};

// A parsed GGUF file the edits apply to (tensor data held in memory).
class GgufImage {
public:
    // Null when the bytes are not a GGUF file the tensor library reads.
    static std::shared_ptr<const GgufImage> parse(const std::vector<uint8_t>& bytes);
    ~GgufImage();
    GgufImage(const GgufImage&) = delete;
    GgufImage& operator=(const GgufImage&) = delete;

    // The walk over this file: per key in file order, then per tensor role.
    std::vector<ValueEdit> edits() const;
    // The bytes of the file with `edit` applied (a scalar edit of an absent
    // key adds it); empty when it cannot be written.
    std::vector<uint8_t> apply(const ValueEdit& edit) const;

private:
    GgufImage() = default;
    struct gguf_context* gguf_ = nullptr;
    ggml_context* data_ = nullptr;
};

// The family's mutation target with the walk as its mutations: seed i is
// edit i of value_edits(target.base); seeds past the list give the base.
// `check` and `name` stay the family's.
MutantTarget value_walk_target(const MutantTarget& family);

// Edits of one walk, by their describe() texts, that are known to fail and
// are tolerated until the family is mended.
using ExpectedFaults = std::set<std::string>;

struct WalkReport {
    size_t edits = 0;
    std::vector<MutantFailure> unexpected;  // failed and not in the expected list
    std::vector<std::string> mended;        // listed as expected but passed
    std::vector<MutantFailure> expected;    // failed as listed
};

// Graph work an edit's run may do: k_walk_work_factor times the base's run,
// and at least k_walk_work_floor multiply-adds.
inline constexpr double k_walk_work_factor = 1000;
inline constexpr double k_walk_work_floor = 1e7;

// The test runs walk every k_walk_sample-th value of each key and tensor
// (rotating, so neighbouring keys take different values) and every edit in
// `expected`; TILOMA_WALK_ALL=1 walks every edit.
inline constexpr size_t k_walk_sample = 4;
std::vector<size_t> walked_edits(const std::vector<ValueEdit>& edits, const ExpectedFaults& expected);

// Walks the edits of the target's base (walked_edits) through its check in
// child processes (mutant_runner), and sorts the failures against `expected`.
// The base runs first, in this process, to measure its graph work.
WalkReport walk_values(const MutantTarget& family, const ExpectedFaults& expected,
                       const MutantRunOptions& options = {});

// The same for a target whose mutations are already a walk: seeds
// 0 .. n_edits - 1, each naming its edit in the mutation text.
WalkReport walk_edits(const MutantTarget& walk, size_t n_edits, const ExpectedFaults& expected,
                      const MutantRunOptions& options = {});

}  // namespace test_support
