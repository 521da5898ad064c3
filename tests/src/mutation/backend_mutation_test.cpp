// Seeded mutants of the files the back end reads from outside. A failure
// names its seed; `mutation_soak --target <name> --replay <seed>` replays it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/wav_reader.h"
#include "support/backend/backend_mutants.h"
#include "support/mutator.h"

namespace {

using test_support::IntField;

// Failures come back as a list and are described together, so one run shows all of those it found
// instead of stopping at the first.
TEST(BackendMutants, WavFiles) {
    const auto failures = test_support::run_mutants(test_support::wav_target(), 1, 2000);
    EXPECT_TRUE(failures.empty()) << test_support::describe_failures(failures);
}

TEST(BackendMutants, ConfigFiles) {
    const auto failures = test_support::run_mutants(test_support::config_target(), 1, 1500);
    EXPECT_TRUE(failures.empty()) << test_support::describe_failures(failures);
}

TEST(BackendMutants, GgufHeads) {
    const auto failures = test_support::run_mutants(test_support::gguf_head_target(), 1, 2000);
    EXPECT_TRUE(failures.empty()) << test_support::describe_failures(failures);
}

// The field list must point at what the WAV reader reads, or the structured
// mutants damage something else.
TEST(WavIntFields, RewritesReachTheReader) {
    const std::vector<uint8_t> base = test_support::wav_target().base;
    const std::vector<IntField> fields = test_support::wav_int_fields(base);
    struct Case {
        const char* field;
        uint64_t value;
        std::string error;
    };
    // Each value is one the reader refuses with a message that repeats it. The untouched parts
    // show the base file: 12 bits is reported with format 1, and tag 6 with 24 bits, so the base
    // has sub-format 1 and 24 bits.
    const Case cases[] = {
        {"sample rate", 1, "Unsupported WAV file: sample rate 1 Hz (supported: 1000 to 768000)"},
        {"channels", 0, "Invalid WAV file: zero channels"},
        {"bits per sample", 12, "Unsupported WAV encoding: format 1 with 12 bits per sample"},
        {"sub-format tag", 6, "Unsupported WAV encoding: format 6 with 24 bits per sample"},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps the damage to one field, so the error can only come
        // from that field.
        std::vector<uint8_t> bytes = base;
        bool found = false;
        for (const IntField& f : fields) {
            if (f.name != c.field) continue;
            found = true;
            test_support::Mutator(1).rewrite_field(bytes, f, c.value);
        }
        // Separates a name missing from the field list from a rewrite that the reader did not
        // notice.
        ASSERT_TRUE(found) << c.field;
        const auto read = commands::transcribe::decode_wav_bytes(bytes);
        ASSERT_FALSE(read.ok()) << c.field;
        EXPECT_EQ(read.error(), c.error) << c.field;
    }
}

// Replaying a seed works only if the mutation depends on nothing but the base and the seed, so
// both the bytes and the description must repeat.
TEST(JsonMutant, SameSeedSameMutation) {
    const std::vector<uint8_t> base = test_support::config_target().base;
    for (uint64_t seed : {1u, 2u, 77u}) {
        std::string first, second;
        EXPECT_EQ(test_support::json_mutant(base, seed, first), test_support::json_mutant(base, seed, second));
        EXPECT_EQ(first, second);
        // Without this, two empty descriptions would count as equal and pass.
        EXPECT_FALSE(first.empty());
    }
}

}  // namespace
