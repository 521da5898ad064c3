// Speed of the canary family on an assumed 1 B shape (32 encoder blocks of
// width 1024, 8 heads, d_ff 4096, 128 mels; 4 decoder layers of 1024 with
// 16 heads; 16 384 pieces) with seeded random weights (twin_bench.h).
//
//   canary_bench [--reps N] [--threads 1,8] [--seconds 10] [--type q8_0|f16]
#include "support/canary_fixture.h"
#include "twin_bench.h"

int main(int argc, char** argv) {
    return bench::run_twin_bench(argc, argv, "canary", test_support::write_full_canary, 5);
}
