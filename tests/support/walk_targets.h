// The mutation target of every family's planted fixture, for the value
// walk: the family's small model file (a decoder planted to end after a few
// pieces where the family decodes) and the family's own check.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/mutant_runner.h"

namespace test_support {

struct WalkFamily {
    std::string name;  // the family's architecture name
    std::function<MutantTarget()> target;
};

// The sixteen families, in registry order.
const std::vector<WalkFamily>& walk_families();

// The family of that name; throws std::out_of_range when there is none.
const WalkFamily& walk_family(const std::string& name);

// The legacy whisper weight file of the whisper fixture with its walk as the
// mutations: each header value gets the boundary integers, each tensor
// record an integer type and a wider first dimension (data resized to fit).
struct BinWalk {
    MutantTarget target;
    size_t edits = 0;
};
BinWalk whisper_bin_walk();

}  // namespace test_support
