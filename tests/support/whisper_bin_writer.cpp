/*
 * Produces whisper weight files in the legacy binary layout for tests. whisper_bin_parts writes a
 * GGUF fixture to a temporary file, loads it back and sorts its content into header values, mel
 * filters, vocabulary and tensors under their legacy names. whisper_bin_bytes then serialises
 * those parts in a fixed order and can report where each section begins. Keeping the two steps
 * apart lets a caller change the parts in between and still get a file whose counts and lengths
 * follow from them.
 */
#include "support/whisper_bin_writer.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "ggml.h"
#include "gguf.h"

namespace test_support {

namespace {

// Engine names back to the legacy ones.
std::string legacy_name(const std::string& name) {
    static const std::map<std::string, std::string> fixed = {
        {"enc.pos_emb.weight", "encoder.positional_embedding"},
        {"enc.conv.0.weight", "encoder.conv1.weight"},
        {"enc.conv.0.bias", "encoder.conv1.bias"},
        {"enc.conv.1.weight", "encoder.conv2.weight"},
        {"enc.conv.1.bias", "encoder.conv2.bias"},
        {"enc.final_norm.weight", "encoder.ln_post.weight"},
        {"enc.final_norm.bias", "encoder.ln_post.bias"},
        {"dec.pos_emb.weight", "decoder.positional_embedding"},
        {"dec.token_embd.weight", "decoder.token_embedding.weight"},
        {"dec.final_norm.weight", "decoder.ln.weight"},
        {"dec.final_norm.bias", "decoder.ln.bias"},
    };
    // Names outside the blocks are replaced whole; the prefix rules below apply to the names
    // inside a layer.
    if (const auto it = fixed.find(name); it != fixed.end()) return it->second;
    static const std::pair<const char*, const char*> parts[] = {
        {"norm_attn.", "attn_ln."},
        {"attn.q.", "attn.query."},
        {"attn.k.", "attn.key."},
        {"attn.v.", "attn.value."},
        {"norm_ffn.", "mlp_ln."},
        {"ffn.fc1.", "mlp.0."},
        {"ffn.fc2.", "mlp.2."},
        {"norm_self.", "attn_ln."},
        {"self_attn.q.", "attn.query."},
        {"self_attn.k.", "attn.key."},
        {"self_attn.v.", "attn.value."},
        {"self_attn.out.", "attn.out."},
        {"norm_cross.", "cross_attn_ln."},
        {"cross_attn.q.", "cross_attn.query."},
        {"cross_attn.k.", "cross_attn.key."},
        {"cross_attn.v.", "cross_attn.value."},
    };
    std::string out = name;
    if (out.rfind("enc.blocks.", 0) == 0) out = "encoder.blocks." + out.substr(11);
    if (out.rfind("dec.blocks.", 0) == 0) out = "decoder.blocks." + out.substr(11);
    // "encoder.blocks." and "decoder.blocks." have the same length, so one start offset finds the
    // dot after the layer number in both. "dec.blocks.3.norm_cross.weight" is cut after
    // "decoder.blocks.3." and ends as "decoder.blocks.3.cross_attn_ln.weight".
    const size_t layer_end = out.find('.', std::strlen("encoder.blocks.")) + 1;
    std::string rest = out.substr(layer_end);
    for (const auto& [from, to] : parts) {
        // Matches at the start only, so "attn.q." does not catch "self_attn.q.". The break keeps a
        // replaced name from being rewritten by a later entry. A name with no entry, such as
        // "attn.out.weight", passes through unchanged.
        if (rest.rfind(from, 0) == 0) {
            rest = std::string(to) + rest.substr(std::strlen(from));
            break;
        }
    }
    return out.substr(0, layer_end) + rest;
}

void put_i32(std::vector<uint8_t>& out, int32_t v) {
    // Shifting the unsigned form gives the little-endian bytes for negative values too: -1 becomes
    // FF FF FF FF.
    const auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(u >> (8 * i)));
}

}  // namespace

WhisperBinParts whisper_bin_parts(const WhisperShape& s, uint32_t seed) {
    WhisperBinParts p;
    const std::string path = write_whisper_model(temp_path("bin-source.gguf"), s, seed);
    ggml_context* data = nullptr;
    // With no_alloc false and a context pointer given, gguf loads the tensor data into `data`, so
    // the t->data pointers read below are valid.
    gguf_init_params gp{false, &data};
    gguf_context* gguf = gguf_init_from_file(path.c_str(), gp);
    if (gguf == nullptr) return p;
    // The order is the file's header order. d_model appears twice because the header has separate
    // audio and text widths, while the shape has one.
    const int32_t h[11] = {s.vocab(),       s.max_source_positions, s.d_model,         s.enc_heads,
                           s.enc_layers,    s.max_target_positions, s.d_model,         s.dec_heads,
                           s.dec_layers,    s.num_mels,             1};
    std::memcpy(p.hparams, h, sizeof(h));
    for (int64_t i = 0; i < gguf_get_n_tensors(gguf); ++i) {
        const std::string name = gguf_get_tensor_name(gguf, i);
        const ggml_tensor* t = ggml_get_tensor(data, name.c_str());
        // The mel filters have their own section ahead of the vocabulary, so they are kept out of
        // the tensor list. ne[0] is the fastest dimension and therefore the column count.
        if (name == "frontend.mel_filterbank") {
            p.mel_cols = int32_t(t->ne[0]);
            p.mel_rows = int32_t(t->ne[1]);
            p.mel.assign(static_cast<const float*>(t->data), static_cast<const float*>(t->data) + ggml_nelements(t));
            continue;
        }
        // The layout written below has no place for the window.
        if (name == "frontend.window") continue;
        WhisperBinTensor bt;
        bt.name = legacy_name(name);
        bt.type = t->type;
        for (int d = 0; d < ggml_n_dims(t); ++d) bt.ne.push_back(int32_t(t->ne[d]));
        // Convolution biases are stored [1, d] in released files.
        if (name == "enc.conv.0.bias" || name == "enc.conv.1.bias") bt.ne = {1, int32_t(t->ne[0])};
        const auto* bytes = static_cast<const uint8_t*>(t->data);
        bt.data.assign(bytes, bytes + ggml_nbytes(t));
        p.tensors.push_back(std::move(bt));
    }
    // Freed after the loop because names, filters and tensor bytes have by then been copied into
    // `p`; the tensors' data belongs to the `data` context.
    gguf_free(gguf);
    ggml_free(data);
    std::remove(path.c_str());
    // The text pieces as the bytes they stand for.
    for (int id = 0; id < s.text_pieces(); ++id) {
        if (id < 256) {
            // Built from a count and a character so that id 0 becomes a one-byte piece holding
            // NUL, not an empty string.
            p.vocab.emplace_back(1, char(id));
        } else if (id == 256) {
            p.vocab.emplace_back("12");
        } else if (id == 257) {
            p.vocab.emplace_back("123");
        } else {
            p.vocab.push_back("w" + std::to_string(id));
        }
    }
    return p;
}

// Each offset is noted just before its section is written, so the layout stays right when the
// parts change size.
std::vector<uint8_t> whisper_bin_bytes(const WhisperBinParts& p, WhisperBinLayout* layout) {
    std::vector<uint8_t> out;
    WhisperBinLayout l;
    put_i32(out, 0x67676D6C);
    l.hparams = out.size();
    for (int32_t v : p.hparams) put_i32(out, v);
    l.mel_dims = out.size();
    // Rows go before columns, the reverse of the order in which ggml holds the dimensions.
    put_i32(out, p.mel_rows);
    put_i32(out, p.mel_cols);
    l.mel = out.size();
    const auto* mel = reinterpret_cast<const uint8_t*>(p.mel.data());
    out.insert(out.end(), mel, mel + p.mel.size() * sizeof(float));
    l.vocab = out.size();
    // The count comes from the piece list, not from the header's n_vocab, so editing the header
    // leaves this section readable.
    put_i32(out, int32_t(p.vocab.size()));
    for (const std::string& piece : p.vocab) {
        put_i32(out, int32_t(piece.size()));
        out.insert(out.end(), piece.begin(), piece.end());
    }
    l.tensors = out.size();
    for (const WhisperBinTensor& t : p.tensors) {
        l.tensor_starts.push_back(out.size());
        // A record is dimension count, name length, type, dimensions, name and data, with no
        // padding. The data has no length field, so its size must follow from type and dimensions.
        put_i32(out, int32_t(t.ne.size()));
        put_i32(out, int32_t(t.name.size()));
        put_i32(out, t.type);
        for (int32_t e : t.ne) put_i32(out, e);
        out.insert(out.end(), t.name.begin(), t.name.end());
        out.insert(out.end(), t.data.begin(), t.data.end());
    }
    // One extra entry marks the end of the last record, so tensor i spans tensor_starts[i] to
    // tensor_starts[i + 1].
    l.tensor_starts.push_back(out.size());
    if (layout != nullptr) *layout = l;
    return out;
}

}  // namespace test_support
