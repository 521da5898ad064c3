/*
 * Builds a small byte-level BPE vocabulary and language model weights set by hand, so that a
 * greedy decode follows a chosen map from each token to its successor. The embedding gives each
 * token its own channel, attention adds nothing, and the first layer's feed-forward writes the
 * successor's channel. planted_lm_fill hands these values out by tensor name, and returns nothing
 * for names it doesn't know, which add_listed_tensors then fills with defaults. One table of layer
 * tensor names serves both the specs and the fill, so the two agree.
 */
#include "support/planted_lm.h"

#include <algorithm>

namespace test_support {

namespace {

// The UTF-8 characters of a byte-level piece.
std::vector<std::string> characters(const std::string& text) {
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte tells the length: the bytes C4 A0 61 split into a two-byte character and
        // "a". Input must be valid UTF-8, as a stray continuation byte would be taken for the
        // start of a two-byte character.
        const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        out.push_back(text.substr(i, n));
        i += n;
    }
    return out;
}

}  // namespace

// Linear search for the first match, -1 if there is none; fine for the small vocabularies planted
// here.
int32_t PlantedVocab::id(const std::string& piece) const {
    const auto it = std::find(tokens.begin(), tokens.end(), piece);
    return it == tokens.end() ? -1 : static_cast<int32_t>(it - tokens.begin());
}

// Ids follow the order of adding: specials from 0, plain pieces, the single characters of all
// words, then the merged prefixes. A new special therefore shifts every later id.
PlantedVocab planted_vocab(const std::vector<std::string>& specials, const std::vector<std::string>& plain,
                           const std::vector<std::string>& words, const std::string& eos) {
    PlantedVocab v;
    auto add = [&v](const std::string& piece, int32_t type) {
        // A repeated piece keeps its first id and type, so a special that is also listed as plain
        // stays type 3.
        if (v.id(piece) >= 0) return;
        v.tokens.push_back(piece);
        v.types.push_back(type);
    };
    for (const std::string& s : specials) add(s, 3);
    for (const std::string& p : plain) add(p, 1);
    for (const std::string& word : words) {
        for (const std::string& c : characters(word)) add(c, 1);
    }
    // Each word is built up from the left: "abc" gives the merges "a b" and "ab c" and the pieces
    // "ab" and "abc". Words with a common prefix share its merges. A merge's position is its rank,
    // and BPE applies lower ranks first, so the order of `words` can change how text is split. An
    // empty or one-character word adds no merge.
    for (const std::string& word : words) {
        const std::vector<std::string> chars = characters(word);
        std::string prefix = chars.empty() ? std::string() : chars[0];
        for (size_t i = 1; i < chars.size(); ++i) {
            const std::string merge = prefix + " " + chars[i];
            if (std::find(v.merges.begin(), v.merges.end(), merge) == v.merges.end()) v.merges.push_back(merge);
            prefix += chars[i];
            add(prefix, 1);
        }
    }
    // -1 when `eos` is not among the pieces; add_planted_tokenizer then writes no end token key.
    v.eos_id = v.id(eos);
    return v;
}

void add_planted_tokenizer(GgufWriter& w, const PlantedVocab& v) {
    w.set_string("tokenizer.ggml.model", "gpt2");
    w.set_string("tokenizer.ggml.pre", "qwen2");
    w.set_strings("tokenizer.ggml.tokens", v.tokens);
    w.set_i32s("tokenizer.ggml.token_type", v.types);
    w.set_strings("tokenizer.ggml.merges", v.merges);
    if (v.eos_id >= 0) w.set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(v.eos_id));
}

std::vector<int64_t> planted_lm_ne(LmTensor t, const PlantedLmShape& s) {
    // The attention width is heads times head_dim and need not equal n_embd: 4 heads of 16 give 64
    // even when H is 48. The o matrix brings it back to H.
    const int64_t H = s.n_embd, q = int64_t(s.n_head) * s.head_dim, kv = int64_t(s.n_head_kv) * s.head_dim;
    switch (t) {
        case LmTensor::token_embd: return {H, s.vocab};
        case LmTensor::attn_norm:
        case LmTensor::ffn_norm:
        case LmTensor::output_norm: return {H};
        case LmTensor::q: return {H, q};
        case LmTensor::k:
        case LmTensor::v: return {H, kv};
        case LmTensor::o: return {q, H};
        case LmTensor::q_norm:
        case LmTensor::k_norm: return {s.head_dim};
        case LmTensor::gate:
        case LmTensor::up: return {H, s.n_ff};
        case LmTensor::down: return {s.n_ff, H};
    }
    return {};
}

// Needs vocab <= n_embd and vocab <= n_ff, since each token takes one channel and one feed-forward
// unit; one_hot_lm gives such a shape. Element (column, row) lies at row * ne[0] + column.
// Whatever isn't set stays zero, so layers after the first pass their input through the residual
// unchanged.
std::vector<float> planted_lm_values(LmTensor t, int layer, const PlantedLmShape& s,
                                     const std::map<int32_t, int32_t>& successor) {
    const std::vector<int64_t> ne = planted_lm_ne(t, s);
    std::vector<float> v(static_cast<size_t>(element_count(ne)), 0.0f);
    const int64_t H = s.n_embd;
    switch (t) {
        case LmTensor::token_embd:
            for (int64_t i = 0; i < s.vocab; ++i) v[static_cast<size_t>(i * H + i)] = 1.0f;
            break;
        case LmTensor::attn_norm:
        case LmTensor::ffn_norm:
        case LmTensor::output_norm:
        case LmTensor::q_norm:
        case LmTensor::k_norm: std::fill(v.begin(), v.end(), 1.0f); break;
        case LmTensor::gate:
        case LmTensor::up:
            // Unit k reads channel k: after the RMS norm a one-hot input is
            // sqrt(H) on its channel, so unit i alone is open.
            if (layer == 0) {
                for (int64_t k = 0; k < s.vocab; ++k) v[static_cast<size_t>(k * H + k)] = 1.0f;
            }
            break;
        case LmTensor::down:
            // Unit i (silu(sqrt H) * sqrt H, about H) writes 4 on the successor's channel.
            if (layer == 0) {
                for (int64_t i = 0; i < s.vocab; ++i) {
                    const auto it = successor.find(static_cast<int32_t>(i));
                    const int64_t next = it == successor.end() ? i : it->second;
                    // Row `next`, column i. For H = 16 the unit gives silu(4) * 4, about 15.7, and
                    // times 4 / 16 that is about 3.9 on the successor's channel, against the 1 the
                    // residual keeps on the token's own, so the successor wins. A token without an
                    // entry raises its own channel and repeats. Successor ids must lie in [0,
                    // n_embd), or the index leaves the matrix.
                    v[static_cast<size_t>(next * s.n_ff + i)] = 4.0f / static_cast<float>(H);
                }
            }
            break;
        // All zero, so attention adds nothing to the residual. The vector is still full length,
        // not empty, so add_listed_tensors keeps it and puts no random values in its place.
        case LmTensor::q:
        case LmTensor::k:
        case LmTensor::v:
        case LmTensor::o: break;
    }
    return v;
}

// chain(1, {5, 6}) maps 1 to 5 and 5 to 6; 6 has no entry and so repeats itself. The ids must be
// distinct, as a second visit overwrites the first: with {5, 6, 5, 7}, 5 leads straight to 7. An
// empty path gives an empty map.
std::map<int32_t, int32_t> chain(int32_t first, const std::vector<int32_t>& path) {
    std::map<int32_t, int32_t> out;
    int32_t from = first;
    for (int32_t id : path) {
        out[from] = id;
        from = id;
    }
    return out;
}

namespace {

// Read in both directions: lm_layer_specs turns roles into names, planted_lm_fill names into
// roles. Its order is the order of a layer's specs.
const std::pair<const char*, LmTensor> k_layer_roles[] = {
    {"norm_attn.weight", LmTensor::attn_norm}, {"norm_ffn.weight", LmTensor::ffn_norm},
    {"attn.q.weight", LmTensor::q},            {"attn.k.weight", LmTensor::k},
    {"attn.v.weight", LmTensor::v},            {"attn.o.weight", LmTensor::o},
    {"attn.q_norm.weight", LmTensor::q_norm},  {"attn.k_norm.weight", LmTensor::k_norm},
    {"ffn.gate.weight", LmTensor::gate},       {"ffn.up.weight", LmTensor::up},
    {"ffn.down.weight", LmTensor::down},
};

}  // namespace

std::vector<TensorSpec> lm_layer_specs(const PlantedLmShape& shape, const LmTensorNames& names, int layer,
                                       ggml_type matrix, ggml_type gate, ggml_type up) {
    // GGML_TYPE_COUNT is no real tensor type and stands for "same as matrix".
    if (gate == GGML_TYPE_COUNT) gate = matrix;
    if (up == GGML_TYPE_COUNT) up = matrix;
    const std::string p = names.layers + std::to_string(layer) + ".";
    std::vector<TensorSpec> out;
    for (const auto& [name, role] : k_layer_roles) {
        if (!names.qk_norm && (role == LmTensor::q_norm || role == LmTensor::k_norm)) continue;
        const std::vector<int64_t> ne = planted_lm_ne(role, shape);
        // Norm weights are the one-dimensional ones and stay F32, whatever type the matrices get.
        const ggml_type type = ne.size() == 1         ? GGML_TYPE_F32
                               : role == LmTensor::up   ? up
                               : role == LmTensor::gate ? gate
                                                        : matrix;
        out.push_back({p + name, ne, type});
    }
    return out;
}

void add_lm_layer_specs(std::vector<TensorSpec>& specs, const PlantedLmShape& shape, const LmTensorNames& names,
                        ggml_type matrix, ggml_type gate, ggml_type up) {
    for (int i = 0; i < shape.n_layer; ++i) {
        const std::vector<TensorSpec> layer = lm_layer_specs(shape, names, i, matrix, gate, up);
        specs.insert(specs.end(), layer.begin(), layer.end());
    }
}

TensorFill planted_lm_fill(const PlantedLmShape& lm, const std::map<int32_t, int32_t>& successor,
                           const LmTensorNames& names) {
    // Captures copies, so the fill stays valid after the caller's shape, map and names are gone.
    return [lm, successor, names](const std::string& name, const std::vector<int64_t>&) {
        // Every listed embedding gets the same one-hot matrix; used as an output matrix, it reads
        // a token's score straight from its channel.
        for (const std::string& e : names.embeddings) {
            if (name == e) return planted_lm_values(LmTensor::token_embd, 0, lm, successor);
        }
        if (name == names.output_norm) return planted_lm_values(LmTensor::output_norm, 0, lm, successor);
        if (name.rfind(names.layers, 0) != 0) return std::vector<float>{};
        // With the prefix "blk.", the name "blk.1.ffn.up.weight" splits into layer 1 and
        // "ffn.up.weight". The part between must be a number, since std::stoi throws otherwise.
        const size_t at = names.layers.size(), dot = name.find('.', at);
        if (dot == std::string::npos) return std::vector<float>{};
        const int layer = std::stoi(name.substr(at, dot - at));
        const std::string rest = name.substr(dot + 1);
        for (const auto& [suffix, role] : k_layer_roles) {
            if (rest == suffix) return planted_lm_values(role, layer, lm, successor);
        }
        return std::vector<float>{};
    };
}

PlantedLmShape one_hot_lm(int vocab) {
    PlantedLmShape lm;
    lm.vocab = vocab;
    // Rounds up to a multiple of 16, so there is at least one channel per token: 40 tokens give 55
    // / 16 * 16 = 48. n_ff follows, for one unit per token.
    lm.n_embd = (vocab + 15) / 16 * 16;
    lm.n_ff = lm.n_embd;
    lm.n_head = 4;
    lm.n_head_kv = 2;
    lm.head_dim = 16;
    lm.n_layer = 2;
    return lm;
}

// Appends only, so existing ids and eos_id hold, and does nothing if the vocabulary is already
// large enough. Call it before add_planted_tokenizer, which writes the lists as they are then.
void pad_vocab(PlantedVocab& vocab, int size) {
    while (vocab.size() < size) {
        vocab.tokens.push_back("t" + std::to_string(vocab.size()));
        vocab.types.push_back(1);
    }
}

bool is_norm_weight(const std::string& name) {
    return name.find("norm") != std::string::npos && name.ends_with(".weight");
}

// The index separates the seeds, so tensors of equal shape don't get equal values. Norm weights
// are shifted by one, to scale their input by roughly one instead of nearly erasing it.
std::vector<float> lm_default_values(const TensorSpec& spec, size_t index, uint32_t seed) {
    std::vector<float> values = random_values(static_cast<size_t>(element_count(spec.ne)), seed + uint32_t(index), 0.3f);
    if (is_norm_weight(spec.name)) {
        for (float& v : values) v += 1.0f;
    }
    return values;
}

void add_listed_tensors(GgufWriter& w, const std::vector<TensorSpec>& specs, uint32_t seed, const TensorFill& fill,
                        std::vector<float> (*defaults)(const TensorSpec&, size_t index, uint32_t seed)) {
    for (size_t i = 0; i < specs.size(); ++i) {
        std::vector<float> values = fill ? fill(specs[i].name, specs[i].ne) : std::vector<float>{};
        // The index counts filled tensors too, so planting some leaves the defaults of the rest
        // unchanged.
        if (values.empty()) values = defaults(specs[i], i, seed);
        w.add_tensor(specs[i].name, specs[i].type, specs[i].ne, values);
    }
}

}  // namespace test_support
