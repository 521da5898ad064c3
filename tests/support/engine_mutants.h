// Damaged copies of small valid models: each is loaded through the C
// interface and, when it loads, checked by the family's own hook and run on a
// short signal (when the family runs). Shared by the engine's mutation tests
// and the soak program in bench/.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/mutant_runner.h"
#include "transcribe.h"

namespace test_support {

// A stage's status judged against the log: empty when it passed or failed
// cleanly (with an error line), else what went wrong.
using MutantVerdict = std::function<std::string(const char* stage, transcribe_status status)>;
// More checks of a model that loaded: empty, or what went wrong.
using AfterLoad = std::function<std::string(transcribe_model* model, const MutantVerdict& verdict)>;

// Check points (polls of the session's abort callback: graph computes,
// decoder steps, rounds of host loops) one mutant may pass on the short
// signal, streamed or not; a run that needs more is stopped and fails.
inline constexpr int k_mutant_work_bound = 20000;
// Multiply-adds (about: outputs times inner lengths) of the graph nodes one
// mutant's run may compute; past them the run is stopped at its next check
// point and fails.
inline constexpr double k_mutant_graph_work_bound = 1e12;

// The graph multiply-adds of the last run a mutant check made in this process.
double last_mutant_graph_work();
// The graph work bound of the mutant checks after this call, in this process
// and the child processes it starts; 0 restores k_mutant_graph_work_bound.
void set_mutant_graph_work_bound(double bound);

// The mutation target of a model file: `base` mutated by gguf_model_mutant,
// loaded, checked by `after_load` (when given) and run on a short signal when
// its family runs.
MutantTarget gguf_model_target(std::string name, std::vector<uint8_t> base, AfterLoad after_load = {});

// The bytes of the seed's mutant of `base` (any GGUF file), and what was done to them.
std::vector<uint8_t> gguf_model_mutant(const std::vector<uint8_t>& base, uint64_t seed, std::string& mutation);

// The parakeet model's target: load, then a decode of its head on a fixed
// encoder output (every token inside the vocabulary and the frames).
MutantTarget parakeet_target();
std::vector<uint8_t> parakeet_mutation_base();

// The canary model's target: a planted decoder that reads one word, so that
// runs of the mutants end at the end id; load, then a run.
MutantTarget canary_target();

// The cohere model's target, planted the same way: load, then a run.
MutantTarget cohere_target();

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
