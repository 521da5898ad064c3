// The parakeet family's mutants: a small TDT model with every optional key
// the reader knows, and a decode of its head on a fixed encoder output.
#include <cstdio>

#include "models/parakeet/parakeet.h"
#include "support/engine_mutants.h"
#include "support/gguf_writer.h"
#include "support/parakeet_fixture.h"

namespace test_support {

namespace {

// Decodes six frames of seeded values with the model's head (and, for an
// RNN-T head, as a stream); every token must lie inside the vocabulary and
// the frames.
std::string decode_head(transcribe_model* model, const MutantVerdict& verdict) {
    using namespace transcribe::parakeet;
    const ParakeetModel& p = *static_cast<const ParakeetModel*>(model);
    const HostDecoderWeights& w = p.host_decoder;
    constexpr int T = 6;
    const int d = p.hparams.d_model;
    const std::vector<float> enc = random_values(size_t(T) * size_t(d), 17, 1.0f);
    std::vector<TdtToken> tokens;
    transcribe_status status = TRANSCRIBE_OK;
    switch (w.head_kind) {
        case HEAD_TDT: status = decode_tdt_greedy(w, enc.data(), T, d, 1, tokens); break;
        case HEAD_RNNT: {
            status = decode_rnnt_greedy(w, enc.data(), T, d, 1, tokens);
            LstmState state;
            int32_t last = -1;
            if (status == TRANSCRIBE_OK) {
                status = decode_rnnt_greedy_streaming(w, enc.data(), T, d, state, last, 0, 1, tokens);
            }
            break;
        }
        default: status = decode_ctc_greedy(w, enc.data(), T, d, 1, tokens); break;
    }
    if (std::string v = verdict("decode", status); !v.empty()) return v;
    const int classes = w.head_kind == HEAD_CTC ? w.ctc_n_classes : w.predictor.vocab;
    for (const TdtToken& t : tokens) {
        if (t.id < 0 || t.id >= classes || t.id == w.blank_id || t.frame < 0 || t.frame >= T) {
            char text[128];
            std::snprintf(text, sizeof(text), "decode: token %d at frame %d outside [0, %d) x [0, %d)", t.id, t.frame,
                          classes, T);
            return text;
        }
    }
    return {};
}

}  // namespace

std::vector<uint8_t> parakeet_mutation_base() {
    ParakeetShape shape;
    shape.num_prompts = 2;
    GgufWriter w;
    add_parakeet_keys(w, shape);
    // Optional keys, so that their readers get damaged input too.
    w.set_string("stt.variant", "tdt-test");
    w.set_strings("general.languages", {"en", "de"});
    w.set_i32s("stt.parakeet.encoder.att_context_size_choices", {-1, -1, 70, 13});
    w.set_i32s("stt.parakeet.encoder.att_chunk_left_choices", {70});
    w.set_i32s("stt.parakeet.encoder.att_chunk_chunk_choices", {1, 2});
    w.set_i32s("stt.parakeet.encoder.att_chunk_right_choices", {0});
    w.set_i32("stt.parakeet.encoder.conv_context_left", 1);
    w.set_i32("stt.parakeet.encoder.conv_context_right", 1);
    w.set_i32("stt.parakeet.encoder.streaming.pre_encode_cache_size", 9);
    w.set_u32("stt.parakeet.tdt.max_symbols", 10);
    w.set_u32("stt.parakeet.prompt.auto_id", 0);
    add_parakeet_tensors(w, shape, 3);
    const std::string path = temp_path("parakeet-mutation-base.gguf");
    if (!w.write(path)) return {};
    std::vector<uint8_t> bytes = read_bytes(path);
    std::remove(path.c_str());
    return bytes;
}

MutantTarget parakeet_target() { return gguf_model_target("parakeet model", parakeet_mutation_base(), decode_head); }

}  // namespace test_support
