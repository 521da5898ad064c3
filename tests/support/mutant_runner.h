// Runs seeded mutants of one valid input through a check, in child
// processes, so that a crash, a hang, a leak or a huge allocation becomes a
// failure naming its seed and the run goes on. Shared by the mutation tests
// and the soak program in bench/.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

// A mutant that did something other than being accepted or refused cleanly.
struct MutantFailure {
    uint64_t seed = 0;
    std::string mutation;  // what was done to the input
    std::string reason;
};

struct MutantRunOptions {
    int workers = 2;            // child processes running at once
    int batch = 250;            // mutants per child, with a leak check at its end
    int watchdog_seconds = 60;  // one mutant taking longer is a hang
};

// Limit of a single allocation while a mutant runs.
inline constexpr uint64_t k_mutant_allocation_limit = uint64_t(1) << 30;

struct MutantTarget {
    std::string name;           // names the target in messages ("sensevoice model", "WAV file", …)
    std::vector<uint8_t> base;  // the valid input every mutant starts from
    // The seed's mutant of base, and what was done to it.
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>& base, uint64_t seed, std::string& mutation)>
        mutate;
    // What went wrong with these bytes; empty when they were accepted or
    // refused with a clear message. Runs in a child process.
    std::function<std::string(const std::vector<uint8_t>& bytes)> check;
};

// The mutants of seeds first_seed .. first_seed + count - 1 (the base is
// checked first). A crash, a hang, a leak, an allocation above
// k_mutant_allocation_limit or a check's reason is a failure naming its seed
// (the sanitizer's own report, if any, is on standard error).
std::vector<MutantFailure> run_mutants(const MutantTarget& target, uint64_t first_seed, int count,
                                       const MutantRunOptions& options = {});

// The one mutant of `seed`, in this process (to replay a failure under a
// debugger): what went wrong, or empty when it passed. The allocation limit
// stays on for the rest of the process; a request above it ends the process.
std::string run_mutant(const MutantTarget& target, uint64_t seed, std::string* mutation = nullptr);

// One line per failure: seed, mutation and reason.
std::string describe_failures(const std::vector<MutantFailure>& failures);

}  // namespace test_support
