// Damaged copies of a small valid model of a family: each is loaded through
// the C interface and, when it loads, checked by the family's own hook and
// run on a short signal (when the family runs). Shared by the engine's
// mutation tests and the soak program in bench/.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "transcribe.h"

namespace test_support {

// A stage's status judged against the log: empty when it passed or failed
// cleanly (with an error line), else what went wrong.
using MutantVerdict = std::function<std::string(const char* stage, transcribe_status status)>;

// The family the mutants are made of.
struct MutantFamily {
    const char* name = "";
    std::vector<uint8_t> (*base)() = nullptr;  // the valid model every mutant starts from
    // More checks of a model that loaded (null: none): empty, or what went wrong.
    std::string (*after_load)(transcribe_model* model, const MutantVerdict& verdict) = nullptr;
};

const MutantFamily& sensevoice_mutants();
const MutantFamily& parakeet_mutants();

// A mutant that did something other than load or refuse cleanly.
struct MutantFailure {
    uint64_t seed = 0;
    std::string mutation;  // Mutator::describe() of the seed
    std::string reason;
};

struct MutantRunOptions {
    int workers = 2;            // child processes running at once
    int batch = 250;            // mutants per child, with a leak check at its end
    int watchdog_seconds = 60;  // one mutant taking longer is a hang
};

// Limit of a single allocation while a mutant runs.
inline constexpr uint64_t k_mutant_allocation_limit = uint64_t(1) << 30;

// The family's mutants of seeds first_seed .. first_seed + count - 1. They run in
// child processes, so a crash, a hang, a leak or an allocation above
// k_mutant_allocation_limit becomes a failure naming its seed (the
// sanitizer's own report, if any, is on standard error) and the run goes on.
// A refusal without an error line in the log, an out-of-memory status or a
// buffer allocation the tensor library could not make is a failure too.
std::vector<MutantFailure> run_mutants(const MutantFamily& family, uint64_t first_seed, int count,
                                       const MutantRunOptions& options = {});
std::vector<MutantFailure> run_sensevoice_mutants(uint64_t first_seed, int count, const MutantRunOptions& options = {});

// The one mutant of `seed`, in this process (to replay a failure under a
// debugger): what went wrong, or empty when it passed. The allocation limit
// stays on for the rest of the process; a request above it ends the process.
std::string run_mutant(const MutantFamily& family, uint64_t seed, std::string* mutation = nullptr);
std::string run_sensevoice_mutant(uint64_t seed, std::string* mutation = nullptr);

// The valid models the mutants start from.
std::vector<uint8_t> sensevoice_mutation_base();
std::vector<uint8_t> parakeet_mutation_base();

// The bytes of the seed's mutant of `base` (any GGUF file), and what was done to them.
std::vector<uint8_t> gguf_mutant(const std::vector<uint8_t>& base, uint64_t seed, std::string& mutation);
std::vector<uint8_t> sensevoice_mutant(const std::vector<uint8_t>& base, uint64_t seed, std::string& mutation);

// One line per failure: seed, mutation and reason.
std::string describe_failures(const std::vector<MutantFailure>& failures);

}  // namespace test_support
