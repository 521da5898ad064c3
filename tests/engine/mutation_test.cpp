#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gguf.h"
#include "support/engine_mutants.h"
#include "support/gguf_writer.h"
#include "support/mutator.h"

namespace {

using test_support::IntField;
using test_support::Mutator;

// The field list must point at the values the GGUF reader sees, or the
// structured mutants damage something else.
TEST(GgufIntFields, RewritesReachTheReader) {
    const std::vector<uint8_t> base = test_support::sensevoice_mutation_base();
    const std::vector<IntField> fields = test_support::gguf_int_fields(base);
    struct Case {
        const char* field;
        uint64_t value;
        const char* key;
    };
    const Case cases[] = {
        {"kv stt.frontend.win_length", 0xffffffffu, "stt.frontend.win_length"},
        {"kv stt.sensevoice.encoder.tp_blocks", 7, "stt.sensevoice.encoder.tp_blocks"},
        {"kv stt.sensevoice.special.woitn", 0x80000000u, "stt.sensevoice.special.woitn"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = base;
        Mutator mutator(1);
        bool found = false;
        for (const IntField& f : fields) {
            if (f.name != c.field) continue;
            found = true;
            EXPECT_EQ(f.kind, IntField::kv_value);
            mutator.rewrite_field(bytes, f, c.value);
        }
        ASSERT_TRUE(found) << c.field;
        const std::string path = test_support::temp_path("fields.gguf");
        test_support::write_bytes(path, bytes);
        gguf_init_params params = {true, nullptr};
        gguf_context* gguf = gguf_init_from_file(path.c_str(), params);
        ASSERT_NE(gguf, nullptr) << c.field;
        EXPECT_EQ(gguf_get_val_u32(gguf, gguf_find_key(gguf, c.key)), c.value) << c.field;
        EXPECT_NE(mutator.describe().find(c.field), std::string::npos) << mutator.describe();
        gguf_free(gguf);
    }
    // Every tensor is listed: CMVN pair and query table, five blocks of 13, two norm pairs and the head.
    size_t tensors = 0;
    for (const IntField& f : fields) tensors += f.name.ends_with(" n_dims") ? 1 : 0;
    EXPECT_EQ(tensors, size_t(3 + 13 * 5 + 6));
}

TEST(Mutator, SameSeedSameMutation) {
    const std::vector<uint8_t> base = test_support::sensevoice_mutation_base();
    for (uint64_t seed : {1u, 2u, 3u, 1000u}) {
        std::string first, second;
        const std::vector<uint8_t> a = test_support::sensevoice_mutant(base, seed, first);
        EXPECT_EQ(a, test_support::sensevoice_mutant(base, seed, second));
        EXPECT_EQ(first, second);
        EXPECT_FALSE(first.empty());
    }
}

// Damaged copies of a valid model load or are refused with a message; none
// crashes, hangs, leaks or asks for more than 1 GiB at once.
TEST(SenseVoiceMutants, LoadOrRefuseCleanly) {
    const int count = 3000;
    const std::vector<test_support::MutantFailure> failures = test_support::run_sensevoice_mutants(1, count);
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << count << " mutants failed:\n"
                                  << test_support::describe_failures(failures);
}

}  // namespace
