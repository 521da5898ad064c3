// Owned copies of the engine's result records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tonvera::result {

struct Segment {
    std::string text;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t first_word = 0;
    int32_t n_words = 0;
    int32_t first_token = 0;
    int32_t n_tokens = 0;
};

struct Word {
    std::string text;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t segment_index = 0;
    int32_t first_token = 0;
    int32_t n_tokens = 0;
};

struct Token {
    std::string text;
    int32_t id = 0;
    float p = 0.0f;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t segment_index = 0;
    int32_t word_index = 0;
};

// Milliseconds, as the engine measured them.
struct Timings {
    float load_ms = 0.0f;
    float frontend_ms = 0.0f;
    float encode_ms = 0.0f;
    float decode_ms = 0.0f;
};

// The result of one run.
struct Transcript {
    std::string text;
    std::vector<Segment> segments;
    std::vector<Word> words;
    std::vector<Token> tokens;
    std::optional<std::string> language;  // absent when the engine gives none or ""
    Timings timings;
    int32_t timestamp_kind = 0;  // 0 to 4
};

}  // namespace tonvera::result
