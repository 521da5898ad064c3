// Speed of the cohere family on an assumed shape of the catalogue's
// cohere-transcribe-03-2026 (about 2 B parameters: 48 encoder blocks of
// width 1280, 8 heads, d_ff 5120, 128 mels; 8 decoder layers of 1024 with 8
// heads, inner 4096; 16 384 pieces) with seeded random weights
// (twin_bench.h).
//
//   cohere_bench [--reps N] [--threads 1,8] [--seconds 10] [--type q8_0|f16]
#include "support/cohere_fixture.h"
#include "twin_bench.h"

int main(int argc, char** argv) {
    return bench::run_twin_bench(argc, argv, "cohere", test_support::write_full_cohere,
                                 test_support::k_cohere_prompt);
}
