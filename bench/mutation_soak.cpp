// Soak run of the mutation targets: many more seeds than the test suite's.
//
//   mutation_soak [--target sensevoice|wav|config|gguf-head] [--seed FIRST]
//                 [--count N] [--workers W] [--replay SEED]
//
// Prints one line per failing seed and exits 1 when any failed. --replay runs
// one seed in this process (for a debugger).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "support/backend/backend_mutants.h"
#include "support/engine_mutants.h"
#include "transcribe.h"

namespace {
// Installed as the library's log callback before a mutant runs, so its log messages do not mix
// with the result lines.
void quiet(transcribe_log_level, const char*, void*) {}

// True only when the whole text is a base 10 number: "" and "abc" fail because nothing was
// consumed, "12x" because the text goes on after the digits. out is overwritten even then (12 for
// "12x"), so a caller must stop on false.
bool parse(const char* text, unsigned long long& out) {
    char* end = nullptr;
    out = std::strtoull(text, &end, 10);
    return end != text && *end == '\0';
}

// Exact, case-sensitive match. An unknown name gives nullopt, which main turns into exit code 2
// before it runs a mutant.
std::optional<test_support::MutantTarget> target_named(const std::string& name) {
    if (name == "sensevoice") return test_support::sensevoice_target();
    if (name == "wav") return test_support::wav_target();
    if (name == "config") return test_support::config_target();
    if (name == "gguf-head") return test_support::gguf_head_target();
    return std::nullopt;
}
}  // namespace

int main(int argc, char** argv) {
    unsigned long long first = 1, count = 100000, workers = 2, replay = 0;
    bool replaying = false;
    std::string target_name = "sensevoice";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--target" && i + 1 < argc) {
            target_name = argv[++i];
            continue;
        }
        // Null for an unknown option, and also for a --target that came last without a value; both
        // end in the usage text.
        unsigned long long* value = arg == "--seed"      ? &first
                                    : arg == "--count"   ? &count
                                    : arg == "--workers" ? &workers
                                    : arg == "--replay"  ? &replay
                                                         : nullptr;
        // The order matters: the null test guards *value, and the argc test guards argv[++i],
        // which also steps over the option's value.
        if (value == nullptr || i + 1 >= argc || !parse(argv[++i], *value)) {
            std::fprintf(stderr,
                         "usage: %s [--target sensevoice|wav|config|gguf-head] [--seed FIRST] [--count N] "
                         "[--workers W] [--replay SEED]\n",
                         argv[0]);
            return 2;
        }
        // Stays set once --replay was seen, whatever follows. A separate flag, since 0 is also a
        // seed that can be replayed.
        replaying = replaying || value == &replay;
    }
    const std::optional<test_support::MutantTarget> target = target_named(target_name);
    if (!target) {
        std::fprintf(stderr, "unknown target %s\n", target_name.c_str());
        return 2;
    }
    transcribe_log_set(quiet, nullptr);
    // Replay uses only the target and its own seed; --seed, --count and --workers have no effect
    // here. An empty reason means the mutant passed.
    if (replaying) {
        std::string mutation;
        const std::string reason = test_support::run_mutant(*target, replay, &mutation);
        std::printf("seed %llu [%s]: %s\n", replay, mutation.c_str(), reason.empty() ? "ok" : reason.c_str());
        return reason.empty() ? 0 : 1;
    }
    test_support::MutantRunOptions options;
    options.workers = static_cast<int>(workers);
    const auto failures = test_support::run_mutants(*target, first, static_cast<int>(count), options);
    std::printf("%s: %llu mutants from seed %llu: %zu failed\n%s", target->name.c_str(), count, first,
                failures.size(),
                test_support::describe_failures(failures).c_str());
    return failures.empty() ? 0 : 1;
}
