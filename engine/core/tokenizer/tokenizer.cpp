/*
 * Loads a vocabulary from GGUF metadata or a plain list of pieces, and turns token ids back into
 * text. The model name in the metadata selects a kind, and the kind decides how decode reads each
 * piece: as it stands, as characters mapped to bytes, or as word pieces. Loading also builds the
 * piece index and the merge ranks that encoding looks up. Loading must come before special pieces
 * are added, since rebuilding the index discards them.
 */
#include "core/tokenizer/tokenizer.h"

#include "core/limits.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/tokenizer/unicode.h"
#include "gguf.h"

namespace transcribe {

namespace {

constexpr int32_t TOKEN_TYPE_CONTROL = 3;
constexpr const char* k_who = "tokenizer";

transcribe_status missing(const char* key) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: required KV \"%s\" missing or wrong type", k_who, key);
    return TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status wrong_type(const char* key) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: optional KV \"%s\" has wrong type", k_who, key);
    return TRANSCRIBE_ERR_GGUF_LOAD;
}

// A numeric array key: absent leaves `out` empty; a different key or element
// type, or a length other than `expected`, is refused (4, logged).
template <typename T>
transcribe_status read_numeric_array(const gguf_context* gguf, const char* key, gguf_type element, size_t expected,
                                     std::vector<T>& out) {
    out.clear();
    const int64_t id = gguf_find_key(gguf, key);
    // An absent array is allowed, so callers must be ready for an empty vector.
    if (id < 0) return TRANSCRIBE_OK;
    if (gguf_get_kv_type(gguf, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(gguf, id) != element) {
        return wrong_type(key);
    }
    const size_t n = gguf_get_arr_n(gguf, id);
    // The raw data is read as T, so the element type a caller names must be the GGUF type that
    // matches T; the check above has confirmed that the file agrees with it.
    const auto* data = static_cast<const T*>(gguf_get_arr_data(gguf, id));
    if (data == nullptr && n != 0) return wrong_type(key);
    // The arrays are indexed by token id, so a length other than the token count would pair values
    // with the wrong tokens.
    if (n != expected) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: KV \"%s\" holds %zu entries, one per token (%zu) expected", k_who, key, n,
                expected);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    out.assign(data, data + n);
    return TRANSCRIBE_OK;
}

bool hex_digit(char c, uint8_t& value) {
    if (c >= '0' && c <= '9') {
        value = static_cast<uint8_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
        value = static_cast<uint8_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
        value = static_cast<uint8_t>(c - 'A' + 10);
    } else {
        return false;
    }
    return true;
}

// The byte of a "<0xHH>" piece.
bool byte_piece(const std::string& piece, uint8_t& byte) {
    uint8_t hi = 0;
    uint8_t lo = 0;
    // The length is tested first, which keeps the indexed reads inside the piece.
    if (piece.size() != 6 || piece[0] != '<' || piece[1] != '0' || piece[2] != 'x' || piece[5] != '>') return false;
    if (!hex_digit(piece[3], hi) || !hex_digit(piece[4], lo)) return false;
    // The first digit is the high half: "<0x4A>" gives 4 and 10, so 4 * 16 + 10 = 74.
    byte = static_cast<uint8_t>(hi << 4 | lo);
    return true;
}

void append_word_piece(std::string& out, const std::string& piece) {
    uint8_t byte = 0;
    // A byte piece stands for one raw byte, so a character outside the vocabulary can be put
    // together from several such tokens in a row.
    if (byte_piece(piece, byte)) {
        out += static_cast<char>(byte);
        return;
    }
    for (size_t i = 0; i < piece.size(); ++i) {
        // The three-byte mark becomes one space; adding 2 here and 1 in the loop header steps over
        // it. Near the end of the piece, compare sees fewer than three bytes and does not match.
        if (piece.compare(i, 3, "\xE2\x96\x81") == 0) {
            out += ' ';
            i += 2;
        } else {
            out += piece[i];
        }
    }
}

void append_byte_level(std::string& out, const std::string& piece) {
    for (size_t i = 0; i < piece.size();) {
        const size_t len = std::min(unicode::len_utf8(piece[i]), piece.size() - i);
        const std::string_view ch(piece.data() + i, len);
        // Each character of a byte-level piece stands for one byte. Characters outside that
        // mapping are copied as they are.
        const int byte = unicode::unicode_to_byte(ch);
        if (byte >= 0) {
            out += static_cast<char>(byte);
        } else {
            out += ch;
        }
        i += len;
    }
}

}  // namespace

Tokenizer::Tokenizer() {
    piece_to_id.max_load_factor(1.0f);
    special_pieces.max_load_factor(1.0f);
    merge_ranks.max_load_factor(1.0f);
}

// Must run whenever the tokens are replaced, or ids would point at old pieces.
void Tokenizer::index_pieces() {
    piece_to_id.clear();
    special_pieces.clear();
    piece_to_id.reserve(tokens.size());
    // emplace keeps the first entry, so a repeated piece maps to its lowest id: with "a", "b",
    // "a", the lookup of "a" gives 0. Decoding id 2 still works, as it reads tokens directly.
    for (size_t i = 0; i < tokens.size(); ++i) piece_to_id.emplace(tokens[i], static_cast<int32_t>(i));
}

// Fills the members step by step and returns at the first error, so after a failure the object may
// mix new and old values and should not be used.
transcribe_status Tokenizer::load(const gguf_context* gguf) {
    if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

    if (read_string_kv(gguf, "tokenizer.ggml.model", model) != KV_OK) {
        return missing("tokenizer.ggml.model");
    }
    if (model == "gpt2") {
        kind = Kind::byte_level;
    } else if (model == "char") {
        kind = Kind::plain;
    } else if (model == "unigram" || model == "bpe") {
        kind = Kind::word_pieces;
    } else {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: unsupported tokenizer model \"%s\"", k_who, model.c_str());
        return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    }

    pre.clear();
    switch (read_string_kv(gguf, "tokenizer.ggml.pre", pre)) {
        // Without the key the split defaults to qwen2; a key of the wrong type is refused instead
        // of being treated as absent.
        case KV_ABSENT: pre = "qwen2"; break;
        case KV_WRONG_TYPE: return wrong_type("tokenizer.ggml.pre");
        case KV_OK: break;
    }

    const char* tokens_key = "tokenizer.ggml.tokens";
    // The length is checked against the limit before the strings are read, so an oversized array
    // is refused before it is copied.
    if (transcribe_status s = check_array_length_kv(gguf, tokens_key, k_who, limits::max_vocab); s != TRANSCRIBE_OK) {
        return s;
    }
    if (read_string_array_kv(gguf, tokens_key, tokens) != KV_OK) {
        return missing(tokens_key);
    }
    if (tokens.empty()) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: KV \"%s\" holds no tokens", k_who, tokens_key);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The tokens must be in place by now: the index is built from them, and their count is the
    // expected length of the two arrays below.
    index_pieces();

    if (transcribe_status s =
            read_numeric_array(gguf, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, tokens.size(), scores);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s =
            read_numeric_array(gguf, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, tokens.size(), token_types);
        s != TRANSCRIBE_OK) {
        return s;
    }

    merge_ranks.clear();
    std::vector<std::string> merges;
    const char* merges_key = "tokenizer.ggml.merges";
    if (transcribe_status s = check_array_length_kv(gguf, merges_key, k_who, limits::max_merges); s != TRANSCRIBE_OK) {
        return s;
    }
    switch (read_string_array_kv(gguf, merges_key, merges)) {
        // A missing merge list does not fail the load. Decoding works without it, while encode
        // reports the error for a gpt2 vocabulary.
        case KV_ABSENT: break;
        case KV_WRONG_TYPE: return wrong_type(merges_key);
        case KV_OK:
            merge_ranks.reserve(merges.size());
            for (size_t j = 0; j < merges.size(); ++j) {
                const std::string& entry = merges[j];
                // The search starts at 1 so that the left half has at least one character, even if
                // that is itself a space. For "a bc" the space is at 1, giving the halves "a" and
                // "bc".
                const size_t space = entry.find(' ', 1);
                if (space == std::string::npos) {
                    log_msg(TRANSCRIBE_LOG_ERROR, "tokenizer.load: merge %zu has no space separator: \"%s\"", j,
                            entry.c_str());
                    return TRANSCRIBE_ERR_GGUF_LOAD;
                }
                std::string key = entry.substr(0, space);
                key += '\x1F';
                key.append(entry, space + 1);
                // The position in the list is the rank, so earlier merges win. For a repeated pair
                // emplace keeps the earlier and therefore stronger rank.
                merge_ranks.emplace(std::move(key), static_cast<int32_t>(j));
            }
            break;
    }

    const struct {
        const char* key;
        int32_t Tokenizer::*field;
    } ids[] = {
        {"tokenizer.ggml.unknown_token_id", &Tokenizer::unknown_id},
        {"tokenizer.ggml.bos_token_id", &Tokenizer::bos_id},
        {"tokenizer.ggml.eos_token_id", &Tokenizer::eos_id},
        {"tokenizer.ggml.blank_token_id", &Tokenizer::blank_id},
    };
    // The four ids are optional: an absent key passes, and only a wrong type stops the load.
    for (const auto& id : ids) {
        if (read_token_id_kv(gguf, id.key, this->*id.field) == KV_WRONG_TYPE) {
            return wrong_type(id.key);
        }
    }
    return TRANSCRIBE_OK;
}

transcribe_status Tokenizer::load_decode_only_raw_bytes(std::vector<std::string> pieces,
                                                        const DecodeOnlySpecials& specials) {
    // The empty list is refused before anything is changed, so the previous vocabulary survives
    // this error.
    if (pieces.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    tokens = std::move(pieces);
    index_pieces();
    kind = Kind::plain;
    // Everything left from an earlier load is cleared, so no old scores, types or merges are
    // applied to the new ids.
    model.clear();
    pre.clear();
    scores.clear();
    token_types.clear();
    merge_ranks.clear();
    unknown_id = specials.unknown_id;
    bos_id = specials.bos_id;
    eos_id = specials.eos_id;
    blank_id = specials.blank_id;
    return TRANSCRIBE_OK;
}

// An id out of range gives a shared empty string instead of an error. The reference to a real
// piece holds only until the tokens are replaced.
const std::string& Tokenizer::token(int32_t id) const {
    static const std::string empty;
    if (id < 0 || static_cast<size_t>(id) >= tokens.size()) return empty;
    return tokens[static_cast<size_t>(id)];
}

bool Tokenizer::is_control(int32_t id) const {
    // The types are optional, so the bound is their own length and not the token count; without
    // them no token counts as control.
    return id >= 0 && static_cast<size_t>(id) < token_types.size() &&
           token_types[static_cast<size_t>(id)] == TOKEN_TYPE_CONTROL;
}

int32_t Tokenizer::find(const std::string& text) const {
    // Vocabulary pieces come first, so a special piece with the same text does not hide one.
    if (const auto it = piece_to_id.find(text); it != piece_to_id.end()) return it->second;
    if (const auto it = special_pieces.find(text); it != special_pieces.end()) return it->second;
    return -1;
}

void Tokenizer::add_special_piece(const std::string& text, int32_t id) { special_pieces[text] = id; }

bool Tokenizer::has_encoder() const {
    // A gpt2 vocabulary needs its merge list, while a plain one needs only tokens, because the
    // piece ids serve as ranks there.
    return (model == "gpt2" && !merge_ranks.empty()) || (kind == Kind::plain && !tokens.empty());
}

std::string Tokenizer::decode(const int32_t* ids, int32_t n) const {
    std::string out;
    if (ids == nullptr || n <= 0) return out;
    // Only an estimate of bytes per token to save reallocations; the string still grows if it is
    // too low.
    out.reserve(static_cast<size_t>(n) * (kind == Kind::word_pieces ? 4 : 2));
    for (int32_t i = 0; i < n; ++i) {
        const int32_t id = ids[i];
        // Ids outside the vocabulary, negative ones included, are skipped silently, so the output
        // may cover fewer than n tokens.
        if (id < 0 || static_cast<size_t>(id) >= tokens.size()) continue;
        const std::string& piece = tokens[static_cast<size_t>(id)];
        switch (kind) {
            case Kind::plain: out += piece; break;
            case Kind::byte_level: append_byte_level(out, piece); break;
            case Kind::word_pieces: append_word_piece(out, piece); break;
        }
    }
    return out;
}

}  // namespace transcribe
