// Damaged copies of a small valid sensevoice model: each is loaded through
// the C interface and, when it loads, run on a short signal. Shared by the
// engine's mutation test and the soak program in bench/.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/mutant_runner.h"

namespace test_support {

// The mutation target of the sensevoice model: load, then a run on a short
// signal when it loads; a refusal without an error line in the log, an
// out-of-memory status or a buffer the tensor library could not allocate is
// a failure too.
MutantTarget sensevoice_target();

// The mutants of seeds first_seed .. first_seed + count - 1. They run in
// child processes, so a crash, a hang, a leak or an allocation above
// k_mutant_allocation_limit becomes a failure naming its seed (the
// sanitizer's own report, if any, is on standard error) and the run goes on.
// A refusal without an error line in the log, an out-of-memory status or a
// buffer allocation the tensor library could not make is a failure too.
std::vector<MutantFailure> run_sensevoice_mutants(uint64_t first_seed, int count, const MutantRunOptions& options = {});

// The one mutant of `seed`, in this process (to replay a failure under a
// debugger): what went wrong, or empty when it passed. The allocation limit
// stays on for the rest of the process; a request above it ends the process.
std::string run_sensevoice_mutant(uint64_t seed, std::string* mutation = nullptr);

// The valid model every mutant starts from.
std::vector<uint8_t> sensevoice_mutation_base();

// The bytes of the seed's mutant of `base`, and what was done to them.
std::vector<uint8_t> sensevoice_mutant(const std::vector<uint8_t>& base, uint64_t seed, std::string& mutation);

}  // namespace test_support
