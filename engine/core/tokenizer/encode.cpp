// Byte-pair encoding: by merge rank for byte-level vocabularies, by token id
// for raw-byte vocabularies.
#include <algorithm>
#include <queue>

#include "core/log.h"
#include "core/tokenizer/tokenizer.h"
#include "core/tokenizer/unicode.h"

namespace transcribe {

namespace {

// One node of a doubly linked list kept in a vector. Links are indices, with -1 for no neighbour,
// so they stay valid when the vector grows.
struct Symbol {
    const char* text;  // into the current word
    uint64_t n;        // byte length; 0 once merged into its left neighbour
    int32_t prev;
    int32_t next;
};

// A merge candidate as it looked when queued. Later merges may change its two symbols, so text and
// size are kept to recognise an outdated entry.
struct Bigram {
    int32_t left;
    int32_t right;
    std::string text;
    int32_t rank;
    uint64_t size;
};

// Smallest rank first, then the leftmost pair.
struct BigramGreater {
    // std::priority_queue puts its largest element on top, so the comparison is reversed to bring
    // up the smallest rank.
    bool operator()(const Bigram& a, const Bigram& b) const {
        return a.rank > b.rank || (a.rank == b.rank && a.left > b.left);
    }
};

// Merges one word; rank_of(left, right) gives the pair's rank or -1.
template <typename RankOf>
class WordMerger {
public:
    explicit WordMerger(RankOf rank_of) : rank_of_(rank_of) { symbols_.reserve(64); }

    // Splits `word` into initial symbols of `unit(offset)` bytes and merges them.
    template <typename Unit>
    void merge(const std::string& word, Unit unit) {
        symbols_.clear();
        queue_ = {};
        for (size_t offset = 0; offset < word.size();) {
            // The clamp keeps a truncated multi-byte character at the end of the word from
            // reaching past it.
            const size_t n = std::min(unit(offset), word.size() - offset);
            const auto index = static_cast<int32_t>(symbols_.size());
            // Symbols point into the word instead of copying it, so the word must stay alive and
            // unchanged until each_symbol has finished.
            symbols_.push_back({word.data() + offset, n, index - 1, -1});
            if (index > 0) symbols_[static_cast<size_t>(index - 1)].next = index;
            offset += n;
        }
        for (size_t i = 1; i < symbols_.size(); ++i) try_add(static_cast<int32_t>(i - 1), static_cast<int32_t>(i));

        while (!queue_.empty()) {
            // The entry is copied because pop destroys the one that top refers to.
            const Bigram top = queue_.top();
            queue_.pop();
            Symbol& l = symbols_[static_cast<size_t>(top.left)];
            Symbol& r = symbols_[static_cast<size_t>(top.right)];
            // Outdated entries are not removed from the queue but dropped here. In "low", if (o,
            // w) merges first, the queued (l, o) still has size 2 while its symbols now measure 1
            // + 2 = 3, so it is skipped.
            if (l.n == 0 || r.n == 0 || l.n + r.n != top.size) continue;
            if (std::string_view(l.text, l.n) != std::string_view(top.text).substr(0, l.n) ||
                std::string_view(r.text, r.n) != std::string_view(top.text).substr(l.n)) {
                continue;
            }
            // The two symbols are adjacent in the word, so the merge only lengthens the left one.
            // The right one stays in the vector with length 0, which marks it dead for entries
            // still queued.
            l.n += r.n;
            r.n = 0;
            l.next = r.next;
            if (r.next >= 0) symbols_[static_cast<size_t>(r.next)].prev = top.left;
            // The merged symbol forms new pairs with both neighbours. At either end of the word
            // the index is -1 and try_add ignores it.
            try_add(l.prev, top.left);
            try_add(top.left, l.next);
        }
    }

    // Calls emit(bytes) for each remaining symbol, left to right.
    template <typename Emit>
    bool each_symbol(Emit emit) const {
        // Following the links skips symbols that were merged away. Symbol 0 is a sound start
        // because merges always keep the left symbol.
        for (int32_t i = symbols_.empty() ? -1 : 0; i >= 0; i = symbols_[static_cast<size_t>(i)].next) {
            const Symbol& s = symbols_[static_cast<size_t>(i)];
            if (!emit(std::string_view(s.text, s.n))) return false;
        }
        return true;
    }

private:
    void try_add(int32_t left, int32_t right) {
        if (left < 0 || right < 0) return;
        const Symbol& l = symbols_[static_cast<size_t>(left)];
        const Symbol& r = symbols_[static_cast<size_t>(right)];
        const int32_t rank = rank_of_(std::string_view(l.text, l.n), std::string_view(r.text, r.n));
        // A negative rank means the pair may not merge, so it never enters the queue.
        if (rank < 0) return;
        std::string text(l.text, l.n);
        text.append(r.text, r.n);
        const uint64_t size = text.size();
        queue_.push({left, right, std::move(text), rank, size});
    }

    RankOf rank_of_;
    std::vector<Symbol> symbols_;
    std::priority_queue<Bigram, std::vector<Bigram>, BigramGreater> queue_;
};

// Returns -1 for an absent key, since 0 is a real id and a real rank.
int32_t lookup(const std::unordered_map<std::string, int32_t>& map, const std::string& key) {
    const auto it = map.find(key);
    return it == map.end() ? -1 : it->second;
}

}  // namespace

// Cuts the text into words, merges each on its own and turns the remaining symbols into ids. On
// failure, ids may already hold those of earlier words, so the caller must go by the status.
transcribe_status Tokenizer::encode(const std::string& text, std::vector<int32_t>& ids) const {
    ids.clear();

    if (kind == Kind::plain) {
        if (tokens.empty()) return TRANSCRIBE_ERR_GGUF_LOAD;
        if (text.empty()) return TRANSCRIBE_OK;
        if (!pre.empty() && pre != "gpt2") {
            log_msg(TRANSCRIBE_LOG_ERROR, "tokenizer.encode: pretokenizer \"%s\" not supported with raw-bytes vocab",
                    pre.c_str());
            return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
        const std::vector<std::string> words = unicode::pretokenize_gpt2_raw_bytes(text);
        ids.reserve(words.size() * 2);
        // This vocabulary has no merge list: a pair may merge if the joined bytes are a piece, and
        // its id is the rank. If "ab" has id 300 and "bc" has id 290, "abc" becomes "a" and "bc".
        auto rank_of = [this](std::string_view l, std::string_view r) {
            std::string key(l);
            key += r;
            return lookup(piece_to_id, key);
        };
        WordMerger<decltype(rank_of)> merger(rank_of);
        for (const std::string& word : words) {
            // Each byte starts as its own symbol, so multi-byte characters form only through
            // merges.
            merger.merge(word, [](size_t) { return size_t{1}; });
            const bool ok = merger.each_symbol([&](std::string_view bytes) {
                // A merged symbol was found in this same map when it was ranked, so only a single
                // byte that never merged can miss here.
                if (const int32_t id = lookup(piece_to_id, std::string(bytes)); id >= 0) {
                    ids.push_back(id);
                    return true;
                }
                for (char b : bytes) {
                    const int32_t id = lookup(piece_to_id, std::string(1, b));
                    if (id < 0) {
                        log_msg(TRANSCRIBE_LOG_ERROR, "tokenizer.encode: byte 0x%02X not in vocab",
                                static_cast<unsigned>(static_cast<uint8_t>(b)));
                        return false;
                    }
                    ids.push_back(id);
                }
                return true;
            });
            if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        return TRANSCRIBE_OK;
    }

    // Vocabularies of word pieces end here: they can be decoded but not encoded.
    if (model != "gpt2") return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    if (merge_ranks.empty()) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Empty text succeeds only after the checks above, so an unusable vocabulary is reported even
    // when there is nothing to encode.
    if (text.empty()) return TRANSCRIBE_OK;

    std::vector<std::string> words;
    if (pre == "gpt2") {
        words = unicode::pretokenize_gpt2(text);
    } else if (pre == "granite") {
        words = unicode::pretokenize_granite(text);
    } else {
        // An empty name takes the qwen2 split silently; an unknown one takes it too, but with a
        // warning.
        if (!pre.empty() && pre != "qwen2") {
            log_msg(TRANSCRIBE_LOG_WARN, "tokenizer.encode: unknown tokenizer.ggml.pre \"%s\"; falling back to qwen2",
                    pre.c_str());
        }
        words = unicode::pretokenize_qwen2(text);
    }
    ids.reserve(words.size() * 2);

    // The key must be built just as load stores it, with the separator between the halves. Without
    // it, "a" + "bc" and "ab" + "c" would share one rank.
    auto rank_of = [this](std::string_view l, std::string_view r) {
        std::string key(l);
        key += '\x1F';
        key += r;
        return lookup(merge_ranks, key);
    };
    WordMerger<decltype(rank_of)> merger(rank_of);
    for (const std::string& word : words) {
        // Symbols start as whole UTF-8 characters here, not as single bytes.
        merger.merge(word, [&word](size_t offset) { return unicode::len_utf8(word[offset]); });
        const bool ok = merger.each_symbol([&](std::string_view bytes) {
            if (const int32_t id = lookup(piece_to_id, std::string(bytes)); id >= 0) {
                ids.push_back(id);
                return true;
            }
            // The merge list and the vocabulary are separate, so a merged symbol may have no id.
            // It is then emitted one character at a time: "ab" without an id becomes the ids of
            // "a" and "b".
            for (size_t i = 0; i < bytes.size();) {
                const size_t n = std::min(unicode::len_utf8(bytes[i]), bytes.size() - i);
                const std::string ch(bytes.substr(i, n));
                const int32_t id = lookup(piece_to_id, ch);
                // A character without an id fails the whole call instead of being dropped or
                // replaced by the unknown token.
                if (id < 0) {
                    log_msg(TRANSCRIBE_LOG_ERROR, "tokenizer.encode: byte-fallback piece not in vocab (\"%s\")",
                            ch.c_str());
                    return false;
                }
                ids.push_back(id);
                i += n;
            }
            return true;
        });
        if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return TRANSCRIBE_OK;
}

}  // namespace transcribe
