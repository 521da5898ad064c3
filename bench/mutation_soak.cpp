// Soak run of the sensevoice mutants: many more seeds than the test suite's.
//
//   mutation_soak [--seed FIRST] [--count N] [--workers W] [--replay SEED]
//
// Prints one line per failing seed and exits 1 when any failed. --replay runs
// one seed in this process (for a debugger).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/engine_mutants.h"
#include "transcribe.h"

namespace {
void quiet(transcribe_log_level, const char*, void*) {}

bool parse(const char* text, unsigned long long& out) {
    char* end = nullptr;
    out = std::strtoull(text, &end, 10);
    return end != text && *end == '\0';
}
}  // namespace

int main(int argc, char** argv) {
    unsigned long long first = 1, count = 100000, workers = 2, replay = 0;
    bool replaying = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        unsigned long long* target = arg == "--seed"      ? &first
                                     : arg == "--count"   ? &count
                                     : arg == "--workers" ? &workers
                                     : arg == "--replay"  ? &replay
                                                          : nullptr;
        if (target == nullptr || i + 1 >= argc || !parse(argv[++i], *target)) {
            std::fprintf(stderr, "usage: %s [--seed FIRST] [--count N] [--workers W] [--replay SEED]\n", argv[0]);
            return 2;
        }
        replaying = replaying || target == &replay;
    }
    transcribe_log_set(quiet, nullptr);
    if (replaying) {
        std::string mutation;
        const std::string reason = test_support::run_sensevoice_mutant(replay, &mutation);
        std::printf("seed %llu [%s]: %s\n", replay, mutation.c_str(), reason.empty() ? "ok" : reason.c_str());
        return reason.empty() ? 0 : 1;
    }
    test_support::MutantRunOptions options;
    options.workers = static_cast<int>(workers);
    const auto failures = test_support::run_sensevoice_mutants(first, static_cast<int>(count), options);
    std::printf("%llu mutants from seed %llu: %zu failed\n%s", count, first, failures.size(),
                test_support::describe_failures(failures).c_str());
    return failures.empty() ? 0 : 1;
}
