/*
 * Checks how model names are split into a base id and a quantisation, and how quantisations are
 * ranked. One table runs each name through three functions that deliberately differ in what they
 * accept; the other ties rank and validity together, with rank 0 standing for an unknown name.
 */
#include "utils/quant.h"

#include <gtest/gtest.h>

namespace {

using utils::get_base_model_id;
using utils::quant::extract_quant_from_filename;
using utils::quant::extract_quant_suffix;
using utils::quant::is_valid_quant;
using utils::quant::quant_priority;

// One name with the result of each function; nullopt means that no quantisation was found.
struct SplitCase {
    const char* name;
    const char* base_id;
    std::optional<std::string> suffix;
    std::optional<std::string> from_filename;
};

// The suffix is found with or without an extension and after "-" or "_", while the file name form
// needs "-" and a .gguf or .bin ending: "model_f16.bin" gives F16 for the first and nothing for
// the second. Extensions match in lower case only, and just one is removed, so "a.bin.gguf" keeps
// "a.bin".
const SplitCase kSplitCases[] = {
    {"Qwen3-ASR-1.7B-Q8_0.gguf", "qwen3-asr-1.7b", "Q8_0", "Q8_0"},
    {"whisper-large-v3-turbo-q5_k_m", "whisper-large-v3-turbo", "Q5_K_M", std::nullopt},
    {"whisper-large-v3-turbo-q5_k_m.bin", "whisper-large-v3-turbo", "Q5_K_M", "Q5_K_M"},
    {"sensevoice-small", "sensevoice-small", std::nullopt, std::nullopt},
    {"sensevoice-small-F16.gguf", "sensevoice-small", "F16", "F16"},
    {"parakeet-tdt-0.6b-v2.onnx", "parakeet-tdt-0.6b-v2", std::nullopt, std::nullopt},
    {"parakeet-tdt-0.6b-v2-q8_0.onnx", "parakeet-tdt-0.6b-v2", "Q8_0", std::nullopt},
    {"model_f16.bin", "model", "F16", std::nullopt},
    {"Model-BF16", "model", "BF16", std::nullopt},
    {"Q8_0", "q8_0", std::nullopt, std::nullopt},
    {"model-Q8_0.GGUF", "model-q8_0.gguf", std::nullopt, std::nullopt},
    {"a-q8_0-v2.gguf", "a-q8_0-v2", std::nullopt, std::nullopt},
    {"model-q4_1.gguf", "model-q4_1", std::nullopt, std::nullopt},
    {"-q8_0", "", "Q8_0", std::nullopt},
    {"-q8_0.gguf", "", "Q8_0", "Q8_0"},
    {"whisper-中文.gguf", "whisper-中文", std::nullopt, std::nullopt},
    {"a.bin.gguf", "a.bin", std::nullopt, std::nullopt},
    {"x-Q3_K_L.gguf", "x", "Q3_K_L", "Q3_K_L"},
    {"x_y-q6_k", "x_y", "Q6_K", std::nullopt},
    {"ÄBC-Q4_0", "äbc", "Q4_0", std::nullopt},
    {"", "", std::nullopt, std::nullopt},
};

TEST(Quant, SplitsNamesIntoBaseIdAndQuantisation) {
    for (const SplitCase& c : kSplitCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get_base_model_id(c.name), c.base_id);
        EXPECT_EQ(extract_quant_suffix(c.name), c.suffix);
        EXPECT_EQ(extract_quant_from_filename(c.name), c.from_filename);
    }
}

struct RankCase {
    const char* name;
    std::uint8_t rank;
};

// Case does not matter, but surrounding spaces do: "q8_0" ranks 80 and " q8_0" ranks 0. Near
// misses such as "q4_1" are unknown as well.
const RankCase kRankCases[] = {
    {"f32", 100},    {"F16", 90},     {"bf16", 85},   {"Q8_0", 80},   {"q6_k", 70},  {"q5_k_m", 65},
    {"Q5_K_S", 64},  {"q5_0", 60},    {"q4_k_m", 55}, {"q4_k_s", 54}, {"q4_0", 50},  {"q3_k_m", 45},
    {"Q3_K_L", 44},  {"q3_k_s", 43},  {"q2_k", 30},   {"q4_1", 0},    {"q5_1", 0},   {"q8_1", 0},
    {"iq4_xs", 0},   {"q2_k_s", 0},   {"fp16", 0},    {"int8", 0},    {"", 0},       {" q8_0", 0},
    {"q8_0 ", 0},
};

TEST(Quant, RanksTheFifteenNamesAndNothingElse) {
    for (const RankCase& c : kRankCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quant_priority(c.name), c.rank);
        // Validity must follow from the rank, so a name added to one function but not to the other
        // fails here.
        EXPECT_EQ(is_valid_quant(c.name), c.rank != 0);
    }
    // These two state the order itself, which the numbers 45, 44 and 43 only imply: the K_L form
    // ranks between K_M and K_S.
    EXPECT_GT(quant_priority("q3_k_m"), quant_priority("q3_k_l"));
    EXPECT_GT(quant_priority("q3_k_l"), quant_priority("q3_k_s"));
}

}  // namespace
