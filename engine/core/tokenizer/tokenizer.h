// A model's text vocabulary: ids to pieces and back, decoding and encoding.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "transcribe.h"

struct gguf_context;

namespace transcribe {

class Tokenizer {
public:
    enum class Kind : uint8_t {
        word_pieces = 0,  // "unigram", "bpe": U+2581 for spaces, <0xHH> byte pieces
        byte_level = 1,   // "gpt2": pieces written in the GPT-2 byte map
        plain = 2,        // "char" and raw-byte vocabularies: pieces are the bytes
    };

    // Ids for load_decode_only_raw_bytes, in this order.
    struct DecodeOnlySpecials {
        int32_t unknown_id;
        int32_t bos_id;
        int32_t eos_id;
        int32_t blank_id;
    };

    Tokenizer();

    // Fills the tokenizer from the "tokenizer.ggml.*" keys: 1 null context,
    // 2 unknown model name, 4 missing or malformed key, or a vocabulary or
    // merge list beyond limits::max_vocab / max_merges (each logged). Stops at
    // the first failure; fields read before it keep their new values.
    transcribe_status load(const gguf_context* gguf);

    // A vocabulary of raw byte strings (decode and id-ranked encode only); 1
    // and no change when `pieces` is empty.
    transcribe_status load_decode_only_raw_bytes(std::vector<std::string> pieces, const DecodeOnlySpecials& specials);

    // The piece of an id; an empty string for ids outside the vocabulary.
    const std::string& token(int32_t id) const;
    // True when the id's token type is 3 (control).
    bool is_control(int32_t id) const;
    // Vocabulary id of a text, else its special-piece id, else -1.
    int32_t find(const std::string& text) const;
    // Names an id (replaces an earlier id for the same text). Not thread-safe.
    void add_special_piece(const std::string& text, int32_t id);
    bool has_encoder() const;

    // UTF-8 text of the ids; ids outside the vocabulary are skipped. Control
    // and special ids are decoded like any other.
    std::string decode(const int32_t* ids, int32_t n) const;

    // Replaces `ids` with the ids of the text: 0 ok, 1 raw-byte vocabulary with
    // an unsupported pre-tokenizer, 2 vocabulary that cannot encode, 4 missing
    // merges or pieces. Invalid UTF-8 throws std::invalid_argument.
    transcribe_status encode(const std::string& text, std::vector<int32_t>& ids) const;

    std::string model;
    std::string pre;
    Kind kind = Kind::word_pieces;
    std::vector<std::string> tokens;
    std::vector<float> scores;
    std::vector<int32_t> token_types;
    std::unordered_map<std::string, int32_t> piece_to_id;
    std::unordered_map<std::string, int32_t> special_pieces;
    std::unordered_map<std::string, int32_t> merge_ranks;  // left + '\x1F' + right -> merge position
    int32_t unknown_id = -1;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t blank_id = -1;

private:
    void index_pieces();
};

}  // namespace transcribe
