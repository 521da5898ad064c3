/*
 * Supplies the value walk with one small model file per family and the check to run on it. For
 * most decoder families, a fixture is planted so that decoding yields a few known pieces and then
 * the end piece, and its bytes become the base of a MutantTarget; other families use their
 * existing target directly. The legacy whisper file works differently: its edits are listed up
 * front and the seed picks one by index. walk_families ties the family names to the functions that
 * build the targets, and walk_family looks one up.
 */
#include "support/walk_targets.h"

#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

#include "support/canary_qwen_fixture.h"
#include "support/engine_mutants.h"
#include "support/family_model_file.h"
#include "support/funasr_nano_fixture.h"
#include "support/gigaam_fixture.h"
#include "support/granite_fixture.h"
#include "support/granite_nar_fixture.h"
#include "support/medasr_fixture.h"
#include "support/moonshine_fixture.h"
#include "support/moonshine_streaming_fixture.h"
#include "support/planted_lm.h"
#include "support/qwen3_asr_fixture.h"
#include "support/value_walker.h"
#include "support/voxtral_fixture.h"
#include "support/voxtral_realtime_fixture.h"
#include "support/whisper_bin_writer.h"
#include "support/whisper_fixture.h"

namespace test_support {

namespace {

const std::string k_space = "\xC4\xA0";  // byte-level blank
// The byte-level newline. Several walks below start their answer chain from it.
const std::string k_newline = "\xC4\x8A";

std::vector<uint8_t> bytes_of(const std::string& path) {
    // An empty path gives empty bytes, with nothing read or removed. Otherwise the file is read
    // before it is deleted, so a walk leaves no temporary model behind.
    std::vector<uint8_t> bytes = path.empty() ? std::vector<uint8_t>{} : read_bytes(path);
    if (!path.empty()) std::remove(path.c_str());
    return bytes;
}

// An audio-LLM family's file whose decoder answers `answer` after `from`.
template <typename Shape>
std::vector<uint8_t> planted_lm_file(const FamilyWriters<Shape>& writers, const Shape& shape, int32_t from,
                                     const std::vector<int32_t>& answer, const std::string& name) {
    FamilyModelFile<Shape> file;
    file.writers = writers;
    file.shape = shape;
    file.planted = true;
    // The chain links each piece to the next. For voxtral_realtime, the pad piece leads to the
    // word "hello", which leads to "</s>".
    file.successor = chain(from, answer);
    return bytes_of(file.write(name));
}

ValueEdit f32_key(const std::string& key, float value) {
    ValueEdit e;
    e.kind = ValueEdit::kv_f32;
    e.target = key;
    uint32_t bits = 0;
    // The edit carries the raw bit pattern, not a number, so the float is copied byte for byte.
    // 10000.0f becomes 0x461C4000; a plain conversion would store the integer 10000 instead.
    std::memcpy(&bits, &value, sizeof bits);
    e.bits = bits;
    return e;
}

// `bytes` with the optional keys of `keys` written at their defaults, so
// that the walk edits them too.
std::vector<uint8_t> with_keys(std::vector<uint8_t> bytes, const std::vector<ValueEdit>& keys) {
    for (const ValueEdit& k : keys) {
        // Each edit produces a new file, so the image is parsed again before the next key. Bytes
        // that don't parse give an empty result instead of a partly edited file.
        const std::shared_ptr<const GgufImage> image = GgufImage::parse(bytes);
        if (image == nullptr) return {};
        bytes = image->apply(k);
    }
    return bytes;
}

MutantTarget moonshine_walk() {
    PlantedMoonshine p;
    p.next = {{1, 3}, {3, 2}};  // start, "hello", end
    return gguf_model_target("moonshine model",
                             with_keys(bytes_of(p.write("walk-moonshine.gguf")),
                                       {f32_key("stt.moonshine.rope_theta", 10000.0f),
                                        f32_key("stt.moonshine.conv_stem.groupnorm_eps", 1e-5f)}));
}

// The family's mutation target on a file whose window (n_samples,
// nb_max_frames) fits its 64 encoder positions, so that runs on the short
// signal reach the decoder instead of stopping at the encoder's check, and
// end after two pieces.
MutantTarget whisper_walk() {
    WhisperShape shape;
    shape.max_source_positions = 64;
    shape.max_target_positions = 32;
    // A planted decoder that reads "hi" and ends, whatever the audio.
    shape.planted_gain = 10.0f;
    // The first three entries are the prompt, then come the answer and the end token. The
    // characters serve as ids because the fixture's first 256 text pieces are the single bytes, so
    // 'h' is id 104.
    shape.planted = {shape.language_id(0), shape.transcribe(), shape.no_timestamps(), 'h', 'i', shape.eot()};
    GgufWriter w;
    add_whisper_keys(w, shape);
    // Whisper's second convolution halves the frame count, so 64 positions need 128 frames, and
    // the sample count is 128 hops. Both keys derive from max_source_positions and have to move
    // with it.
    w.set_u32("stt.frontend.n_samples", uint32_t(2 * shape.max_source_positions * shape.hop_length));
    w.set_u32("stt.frontend.nb_max_frames", uint32_t(2 * shape.max_source_positions));
    w.set_string("stt.variant", "whisper-tiny");
    w.set_f32("stt.frontend.dither", 0.0f);
    w.set_f32("stt.frontend.f_max", 8000.0f);
    w.set_string("stt.frontend.mel_norm", "slaney");
    add_whisper_tensors(w, shape, 9);
    // Everything but the base file is kept from the family's own target, including its check.
    MutantTarget target = whisper_target();
    target.base = w.bytes();
    return target;
}

// The mutation base of the family's own tests holds 32 ms of positions, so
// its runs on the short signal stop at the length check; 128 positions let
// them reach the encoder and the decoder.
MutantTarget moonshine_streaming_walk() {
    return gguf_model_target("moonshine_streaming model",
                             with_keys(moonshine_streaming_mutation_base(128),
                                       {f32_key("stt.moonshine_streaming.cmvn_eps", 1e-6f)}));
}

MutantTarget qwen3_asr_walk() {
    const Qwen3AsrShape s = small_qwen3_asr_shape();
    // The answer spells out the language header before the text, so decoding passes through
    // "language", " English" and "<asr_text>" before it reaches " hi" and the end piece.
    const std::vector<int32_t> answer = {s.vocab.id("language"), s.vocab.id(k_space + "English"),
                                         s.vocab.id("<asr_text>"), s.vocab.id(k_space + "hi"),
                                         s.vocab.id("<|im_end|>")};
    // The order is the same in each of these walks: keys, tensor list, default values, planted
    // fill.
    const FamilyWriters<Qwen3AsrShape> writers = {add_qwen3_asr_keys, qwen3_asr_tensor_specs,
                                                  lm_default_values, qwen3_asr_planted_fill};
    return gguf_model_target("qwen3_asr model",
                             planted_lm_file(writers, s, s.vocab.id(k_newline), answer, "walk-qwen3.gguf"));
}

MutantTarget voxtral_walk() {
    const VoxtralShape s = small_voxtral_shape();
    // The general LM default values are enough here, as this family passes no value function of
    // its own.
    const FamilyWriters<VoxtralShape> writers = {add_voxtral_keys, voxtral_tensor_specs, lm_default_values,
                                                 voxtral_planted_fill};
    return gguf_model_target("voxtral model",
                             planted_lm_file(writers, s, s.vocab.id("[TRANSCRIBE]"),
                                             {s.vocab.id(k_space + "hello"), s.vocab.id("</s>")}, "walk-voxtral.gguf"));
}

MutantTarget voxtral_realtime_walk() {
    const VoxtralRealtimeShape s = small_voxtral_realtime_shape();
    // The family's own default function is needed so that dec.time_embed.inv_freq gets real
    // frequencies instead of the general LM defaults.
    const FamilyWriters<VoxtralRealtimeShape> writers = {add_voxtral_realtime_keys, voxtral_realtime_tensor_specs,
                                                         voxtral_realtime_default_values,
                                                         voxtral_realtime_planted_fill};
    return gguf_model_target(
        "voxtral_realtime model",
        planted_lm_file(writers, s, s.pad_id(), {s.id(k_space + "hello"), s.eos_id()}, "walk-voxtral-rt.gguf"));
}

MutantTarget canary_qwen_walk() {
    const CanaryQwenShape s = small_canary_qwen_shape();
    // No family-specific planted fill is used here; the lambda hands the decoder's shape to the
    // general one, which plants the language model alone.
    const FamilyWriters<CanaryQwenShape> writers = {add_canary_qwen_keys, canary_qwen_tensor_specs,
                                                    canary_qwen_default_values,
                                                    [](const CanaryQwenShape& shape, const std::map<int32_t, int32_t>& next) {
                                                        return planted_lm_fill(shape.lm, next);
                                                    }};
    return gguf_model_target("canary_qwen model",
                             planted_lm_file(writers, s, s.vocab.id(k_newline),
                                             {s.vocab.id(k_space + "hello"), s.vocab.id("<|im_end|>")},
                                             "walk-canary-qwen.gguf"));
}

MutantTarget funasr_nano_walk() {
    const FunAsrNanoShape s = small_funasr_nano_shape();
    // Same slots as the other planted LM walks; the chain again starts at the newline piece and
    // gives one word before the end.
    const FamilyWriters<FunAsrNanoShape> writers = {add_funasr_nano_keys, funasr_nano_tensor_specs,
                                                    lm_default_values, funasr_nano_planted_fill};
    return gguf_model_target("funasr_nano model",
                             planted_lm_file(writers, s, s.vocab.id(k_newline),
                                             {s.vocab.id(k_space + "hello"), s.vocab.id("<|im_end|>")},
                                             "walk-funasr-nano.gguf"));
}

MutantTarget granite_walk() {
    const GraniteShape s = planted_granite_shape(granite_planted_vocab({"hello", k_space + "world"}));
    // The chain starts at ":" and reads "hello", then the end piece. The vocabulary's second word,
    // "world", is not part of the answer.
    const std::map<int32_t, int32_t> successor =
        chain(s.planted.id(":"), {s.planted.id("hello"), s.planted.id("<|end_of_text|>")});
    // This family writes straight into memory, so there is no temporary file to read back and
    // remove.
    GgufWriter w;
    add_granite_keys(w, s);
    add_granite_tensors(w, s, 13, granite_planted_fill(s, successor));
    return gguf_model_target("granite model", w.bytes());
}

MutantTarget granite_nar_walk() {
    const GraniteNarShape s = planted_nar_shape();
    const PlantedVocab vocab = s.vocab();
    const int32_t h = vocab.id("h");
    // No successor chain is used for this family. The fill receives the id of "h" plus one as its
    // own argument, while the map is keyed by the plain id, so the two must not be swapped.
    const std::string path = write_granite_nar_model(temp_path("walk-granite-nar.gguf"), s, 5,
                                                     planted_nar_fill(s, h + 1, {{h, vocab.id("hello")}}));
    return gguf_model_target("granite_nar model", bytes_of(path));
}

// One edit of a legacy file: header value `field` set to `value`, or tensor
// record `tensor` retyped (type >= 0) or widened.
struct BinEdit {
    // A negative field marks a tensor edit. describe and apply test this first, so when it is set,
    // `tensor` and `type` are ignored.
    int field = -1;
    int32_t value = 0;
    // Must be a valid index into the tensor list whenever field is negative, since it is used
    // without a range check.
    int tensor = -1;
    // Left at -1, the edit widens the first dimension by one and keeps the type.
    int32_t type = -1;
};

// Indexed by BinEdit::field, so the order must follow the header array filled in
// whisper_bin_parts.
const char* const k_bin_fields[11] = {"n_vocab",      "n_audio_ctx",  "n_audio_state", "n_audio_head",
                                      "n_audio_layer", "n_text_ctx",  "n_text_state",  "n_text_head",
                                      "n_text_layer",  "n_mels",      "weight_type"};

std::vector<uint8_t> resized(const std::vector<uint8_t>& data, size_t n) {
    std::vector<uint8_t> out(n, 0);
    // Repeats the old bytes to fill a larger size and cuts them for a smaller one: {1, 2, 3}
    // resized to 5 gives 1, 2, 3, 1, 2. Empty data gives zeros, and the test for it also prevents
    // a modulo by zero.
    for (size_t i = 0; i < n && !data.empty(); ++i) out[i] = data[i % data.size()];
    return out;
}

// Expects the parts before the edit, as it adds the one to ne[0] itself.
std::string describe(const WhisperBinParts& parts, const BinEdit& e) {
    if (e.field >= 0) return std::string("bin ") + k_bin_fields[e.field] + " = " + std::to_string(e.value);
    const WhisperBinTensor& t = parts.tensors[size_t(e.tensor)];
    if (e.type >= 0) return "bin tensor " + t.name + " type " + ggml_type_name(static_cast<ggml_type>(e.type));
    return "bin tensor " + t.name + " ne[0] = " + std::to_string(t.ne[0] + 1);
}

// Takes the parts by value, so the edit changes a copy and the caller's parts can serve the next
// edit.
std::vector<uint8_t> apply(WhisperBinParts parts, const BinEdit& e) {
    if (e.field >= 0) {
        parts.hparams[e.field] = e.value;
        return whisper_bin_bytes(parts);
    }
    WhisperBinTensor& t = parts.tensors[size_t(e.tensor)];
    if (e.type >= 0) {
        t.type = e.type;
    } else {
        t.ne[0] += 1;
    }
    // The size is computed from the edited type and dimensions, so the record stays consistent and
    // the tensors after it can still be found. An F32 tensor of {16, 4} widened to {17, 4} has
    // rows of 68 bytes and 272 bytes in all, the last 16 repeating the first 16.
    size_t n = ggml_row_size(static_cast<ggml_type>(t.type), t.ne[0]);
    for (size_t d = 1; d < t.ne.size(); ++d) n *= size_t(t.ne[d]);
    t.data = resized(t.data, n);
    return whisper_bin_bytes(parts);
}

}  // namespace

BinWalk whisper_bin_walk() {
    WhisperShape shape;
    shape.num_mels = 80;
    // The legacy header has no field for the feed-forward width, so the fixture keeps to whisper's
    // fixed ratio of four times the model width.
    shape.enc_ffn = shape.dec_ffn = 4 * shape.d_model;
    shape.max_source_positions = 1500;
    const auto parts = std::make_shared<const WhisperBinParts>(whisper_bin_parts(shape));
    auto edits = std::make_shared<std::vector<BinEdit>>();
    // Eleven fields with five values each fill indices 0 to 54. Tensor t then takes 55 + 2t for
    // the retyping and 56 + 2t for the widening, so a seed always names the same edit for the same
    // shape.
    for (int f = 0; f < 11; ++f) {
        for (int32_t v : {0, 1, -1, INT32_MAX, INT32_MIN}) edits->push_back({f, v});
    }
    for (int t = 0; t < static_cast<int>(parts->tensors.size()); ++t) {
        edits->push_back({-1, 0, t, GGML_TYPE_I32});
        edits->push_back({-1, 0, t, -1});
    }
    BinWalk walk;
    walk.target = gguf_model_target("whisper legacy file", whisper_bin_bytes(*parts));
    // The seed is an index into the edit list, not a source of randomness. Parts and edits are
    // shared pointers captured by value, which keeps them alive after this function returns. An
    // edited file is rebuilt from the parts; `base` is returned for seeds past the end.
    walk.target.mutate = [parts, edits](const std::vector<uint8_t>& base, uint64_t seed, std::string& mutation) {
        if (seed >= edits->size()) {
            mutation = "the unedited file";
            return base;
        }
        mutation = describe(*parts, (*edits)[seed]);
        return apply(*parts, (*edits)[seed]);
    };
    // Seeds 0 to edits - 1 cover each edit once; a seed equal to this count gives the unedited
    // file.
    walk.edits = edits->size();
    return walk;
}

const std::vector<WalkFamily>& walk_families() {
    // Holds functions rather than finished targets, so listing the families builds no model. The
    // static vector also keeps the references handed out by walk_family valid.
    static const std::vector<WalkFamily> families = {
        {"parakeet", parakeet_target},
        {"cohere", cohere_target},
        {"canary", canary_target},
        {"qwen3_asr", qwen3_asr_walk},
        {"voxtral", voxtral_walk},
        {"voxtral_realtime", voxtral_realtime_walk},
        {"canary_qwen", canary_qwen_walk},
        {"whisper", whisper_walk},
        {"moonshine", moonshine_walk},
        {"moonshine_streaming", moonshine_streaming_walk},
        {"sensevoice", sensevoice_target},
        {"funasr_nano", funasr_nano_walk},
        {"gigaam", gigaam_target},
        {"granite", granite_walk},
        {"granite_nar", granite_nar_walk},
        {"medasr", medasr_target},
    };
    return families;
}

const WalkFamily& walk_family(const std::string& name) {
    // Names are compared exactly, and the loop variable is a reference, so the result points into
    // the static list and not at a copy.
    for (const WalkFamily& f : walk_families()) {
        if (f.name == name) return f;
    }
    throw std::out_of_range("no walk family " + name);
}

}  // namespace test_support
