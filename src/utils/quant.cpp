/*
 * Recognises quantisation names at the end of model names by looking up lower-cased text in one
 * fixed table. extract_quant_suffix and get_base_model_id share the same stripping, lower-casing
 * and find_quant_split, so the suffix one returns is the suffix the other cuts off. The stricter
 * file-name lookup does its own splitting.
 */
#include "utils/quant.h"

#include <array>
#include <utility>

#include "utils/text.h"

namespace utils {
namespace {

struct QuantRank {
    std::string_view name;  // lower case
    std::uint8_t rank;
};

// Names must be lower case and ranks above 0, since 0 is the answer for an unknown name.
constexpr std::array<QuantRank, 15> kQuantRanks = {{
    {"f32", 100},    {"f16", 90},     {"bf16", 85},    {"q8_0", 80},    {"q6_k", 70},
    {"q5_k_m", 65},  {"q5_k_s", 64},  {"q5_0", 60},    {"q4_k_m", 55},  {"q4_k_s", 54},
    {"q4_0", 50},    {"q3_k_m", 45},  {"q3_k_l", 44},  {"q3_k_s", 43},  {"q2_k", 30},
}};

std::uint8_t rank_of_lower(std::string_view lower) {
    for (const QuantRank& row : kQuantRanks) {
        if (row.name == lower) return row.rank;
    }
    return 0;
}

std::string_view strip_model_extension(std::string_view name) {
    // Case-sensitive, and at most one extension goes: "m.bin.gguf" becomes "m.bin".
    for (std::string_view extension : {".gguf", ".bin", ".onnx"}) {
        if (name.ends_with(extension)) return name.substr(0, name.size() - extension.size());
    }
    return name;
}

// Position of the separator that splits a lower-cased stem into base id and
// quantisation: the rightmost "-" or "_" whose whole tail is a known name.
std::optional<std::size_t> find_quant_split(std::string_view lower_stem) {
    // For "m-q5_k_m" the tails "m" and "k_m" are unknown, then "q5_k_m" matches at the hyphen and
    // 1 is returned.
    for (std::size_t i = lower_stem.size(); i-- > 0;) {
        const char c = lower_stem[i];
        if ((c == '-' || c == '_') && rank_of_lower(lower_stem.substr(i + 1)) != 0) return i;
    }
    return std::nullopt;
}

}  // namespace

namespace quant {

bool is_valid_quant(std::string_view name) { return quant_priority(name) != 0; }

std::uint8_t quant_priority(std::string_view name) { return rank_of_lower(to_lower(name)); }

std::optional<std::string> extract_quant_suffix(std::string_view name) {
    const std::string stem = to_lower(strip_model_extension(name));
    const auto split = find_quant_split(stem);
    if (!split) return std::nullopt;
    // Cut from the lower-cased stem, not from name: lower-casing can change byte lengths, so the
    // position fits only stem.
    return to_upper_ascii(std::string_view(stem).substr(*split + 1));
}

std::optional<std::string> extract_quant_from_filename(std::string_view filename) {
    std::string_view stem;
    if (filename.ends_with(".gguf")) {
        stem = filename.substr(0, filename.size() - 5);
    } else if (filename.ends_with(".bin")) {
        stem = filename.substr(0, filename.size() - 4);
    } else {
        return std::nullopt;
    }
    // "a-small_q8_0.gguf" yields nothing here, as the tail is "small_q8_0"; extract_quant_suffix
    // would find Q8_0.
    const std::size_t hyphen = stem.rfind('-');
    if (hyphen == std::string_view::npos) return std::nullopt;
    const std::string tail = to_lower(stem.substr(hyphen + 1));
    if (rank_of_lower(tail) == 0) return std::nullopt;
    return to_upper_ascii(tail);
}

}  // namespace quant

std::string get_base_model_id(std::string_view name) {
    std::string stem = to_lower(strip_model_extension(name));
    if (const auto split = find_quant_split(stem)) stem.resize(*split);
    return stem;
}

}  // namespace utils
