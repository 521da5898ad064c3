// Legacy whisper weight files: the header parser row by row, the streamer,
// the load (names, ids, tokenizer, renames), damaged files, and the same
// planted weights giving the same text from a GGUF and a legacy file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/bin_loader/bin_loader.h"
#include "ggml-backend.h"
#include "models/whisper/whisper.h"
#include "support/engine_threads.h"
#include "support/log_capture.h"
#include "support/whisper_bin_writer.h"
#include "support/whisper_fixture.h"
#include "transcribe.h"

namespace {

namespace bl = transcribe::bin_loader;
namespace wh = transcribe::whisper;
using test_support::LogCapture;
using test_support::WhisperBinLayout;
using test_support::WhisperBinParts;
using test_support::WhisperLayout;
using test_support::WhisperShape;

// A tiny shape the legacy geometry accepts.
WhisperShape bin_shape(WhisperLayout layout = WhisperLayout::v1) {
    // The encoder count in the parser messages (n_audio_layer=1) and the width of 16 that
    // TensorRows reads back come from the shape's defaults. What is set here must keep passing the
    // geometry check: 80 mels, both feed-forward widths at four times d_model (4 * 16 = 64) and
    // 1500 source positions.
    WhisperShape s;
    s.layout = layout;
    s.num_mels = 80;
    s.enc_ffn = s.dec_ffn = 4 * s.d_model;
    s.max_source_positions = 1500;
    return s;
}

// Built on first use and then shared by the tests, so a test that wants a different model copies
// it and edits the copy. The reference stays valid for the whole run, which lets ParserRows keep a
// reference to a tensor name inside it.
const WhisperBinParts& base_parts() {
    static const WhisperBinParts parts = test_support::whisper_bin_parts(bin_shape());
    return parts;
}

std::string write_file(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = test_support::temp_path(name);
    test_support::write_bytes(path, bytes);
    return path;
}

// Overwrites four bytes in place, lowest byte first, so 100 becomes 64 00 00 00 in hex. The buffer
// never grows, so at + 4 must lie within it. Going through uint32_t keeps the shifts on an
// unsigned value when v is negative.
void set_i32_at(std::vector<uint8_t>& b, size_t at, int32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(static_cast<uint32_t>(v) >> (8 * i));
}

// One damaged file and what the parser must answer. The edit gets a private copy of the good bytes
// together with the section offsets of the undamaged file; an empty message means the log text
// isn't compared.
struct ParseRow {
    const char* what;
    std::function<void(std::vector<uint8_t>&, const WhisperBinLayout&)> edit;
    transcribe_status status;
    std::string message;
};

TEST(WhisperBin, ParserRows) {
    // Filled by the writer with the offset at which each section of these exact bytes begins. The
    // rows add small field offsets to it, so it holds only for a file whose sections have not
    // moved.
    WhisperBinLayout L;
    const std::vector<uint8_t> good = test_support::whisper_bin_bytes(base_parts(), &L);
    const size_t t0 = L.tensor_starts[0];
    const std::string& first_name = base_parts().tensors[0].name;
    // The offsets follow the record layout. Header fields are 4 bytes wide: +0 is n_vocab, +12 the
    // head count, +36 the mel count. The vocabulary is a count, then a length and body per piece;
    // piece 0 takes 4 + 1 bytes, so vocab + 4 + 5 + 2 stops halfway through the length of piece 1.
    // A tensor record has n_dims at +0, name length at +4, type at +8 and ne[0] at +12. The
    // filterbank is 80 * 201 = 16080 floats. Zero mel columns give the "invalid" message, so that
    // check precedes the comparison with 201.
    const ParseRow rows[] = {
        {"valid", [](auto&, auto&) {}, TRANSCRIBE_OK, ""},
        {"short magic", [](auto& b, auto&) { b.resize(2); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "whisper-bin: short read on magic"},
        {"short hparams", [](auto& b, auto& l) { b.resize(l.hparams + 8); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "whisper-bin: short read on hparams"},
        {"100 mels", [](auto& b, auto& l) { set_i32_at(b, l.hparams + 36, 100); }, TRANSCRIBE_ERR_UNSUPPORTED_ARCH,
         "whisper-bin: hparams do not match a known Whisper geometry (n_audio_layer=1 n_text_layer=2 n_mels=100 "
         "n_vocab=51865) \xE2\x80\x94 refusing to load as Whisper"},
        {"heads do not divide", [](auto& b, auto& l) { set_i32_at(b, l.hparams + 12, 3); },
         TRANSCRIBE_ERR_UNSUPPORTED_ARCH, ""},
        {"short mel dims", [](auto& b, auto& l) { b.resize(l.mel_dims + 4); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "whisper-bin: short read on mel filter dims"},
        {"mel rows", [](auto& b, auto& l) { set_i32_at(b, l.mel_dims, 81); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "whisper-bin: mel filter n_mel=81 disagrees with hparams n_mels=80"},
        {"mel columns", [](auto& b, auto& l) { set_i32_at(b, l.mel_dims + 4, 200); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "whisper-bin: mel filter n_fft=200 is not 201 (whisper canonical n_fft=400 \xE2\x86\x92 n_fft/2+1=201); "
         "refusing to load"},
        {"no mel columns", [](auto& b, auto& l) { set_i32_at(b, l.mel_dims + 4, 0); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "whisper-bin: invalid mel filter dims n_mel=80 n_fft=0"},
        {"short filterbank", [](auto& b, auto& l) { b.resize(l.mel + 100); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "whisper-bin: short read on mel filterbank (16080 floats)"},
        {"short vocab count", [](auto& b, auto& l) { b.resize(l.vocab + 1); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "whisper-bin: short read on vocab count"},
        {"no pieces", [](auto& b, auto& l) { set_i32_at(b, l.vocab, 0); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "whisper-bin: implausible vocab count 0 (hparams n_vocab=51865)"},
        {"too many pieces", [](auto& b, auto& l) { set_i32_at(b, l.vocab, 51865 + 65); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "whisper-bin: implausible vocab count 51930 (hparams n_vocab=51865)"},
        {"absurd piece", [](auto& b, auto& l) { set_i32_at(b, l.vocab + 4, 1025); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "whisper-bin: vocab token 0 claims absurd length 1025"},
        {"short piece length", [](auto& b, auto& l) { b.resize(l.vocab + 4 + 5 + 2); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "whisper-bin: short read on vocab token 1 length"},
        {"short piece body", [](auto& b, auto& l) { b.resize(l.vocab + 4 + 4); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "whisper-bin: short read on vocab token 0 body"},
        {"ends after the vocabulary", [t0](auto& b, auto&) { b.resize(t0); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "whisper-bin: file declares no tensors"},
        {"two bytes into a header", [](auto& b, auto& l) { b.resize(l.tensor_starts[2] + 2); },
         TRANSCRIBE_ERR_GGUF_LOAD, "whisper-bin: truncated tensor header (after 2 tensors)"},
        {"n_dims 5", [t0](auto& b, auto&) { set_i32_at(b, t0, 5); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "whisper-bin: tensor n_dims=5 out of range"},
        {"name length 0", [t0](auto& b, auto&) { set_i32_at(b, t0 + 4, 0); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "whisper-bin: tensor name_len=0 out of range"},
        {"type 4", [t0](auto& b, auto&) { set_i32_at(b, t0 + 8, 4); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "whisper-bin: unknown ttype 4"},
        {"zero extent", [t0](auto& b, auto&) { set_i32_at(b, t0 + 12, 0); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "whisper-bin: tensor dim ne[0]=0 non-positive"},
        {"payload past the end", [](auto& b, auto&) { b.resize(b.size() - 1); }, TRANSCRIBE_ERR_GGUF_LOAD, ""},
    };
    for (const ParseRow& r : rows) {
        // A fresh copy for each row keeps one row's damage out of the next; the file on disk is
        // simply overwritten.
        std::vector<uint8_t> bytes = good;
        r.edit(bytes, L);
        const std::string path = write_file("parse.bin", bytes);
        bl::WhisperBinModel m;
        LogCapture log;
        EXPECT_EQ(bl::parse_whisper_bin(path.c_str(), m), r.status) << r.what;
        if (!r.message.empty()) {
            EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, r.message)) << r.what;
        }
        // A refusal logs exactly one line, so a new check in the parser must return at its first
        // error and not let a caller or a later step report it again. This also covers the rows
        // whose text isn't compared.
        if (r.status != TRANSCRIBE_OK) {
            EXPECT_EQ(log.lines().size(), 1u) << r.what;
        }
    }
    // The two messages that name a tensor.
    {
        WhisperBinParts p = base_parts();
        p.tensors[0].type = GGML_TYPE_Q4_0;
        // Q4_0 stores 32 values per block, so 33 can't be divided into whole blocks and the size
        // comes out as 0. Only one extent is given here, and the message shows the remaining ones
        // as 1.
        p.tensors[0].ne = {33};
        bl::WhisperBinModel m;
        LogCapture log;
        ASSERT_EQ(bl::parse_whisper_bin(write_file("q4.bin", test_support::whisper_bin_bytes(p)).c_str(), m),
                  TRANSCRIBE_ERR_GGUF_LOAD);
        const std::string want = "whisper-bin: tensor \"" + first_name +
                                 "\" has 0 nbytes (type=q4_0, ne=[33,1,1,1] not a multiple of block size)";
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, want)) << log.lines().at(0).second;
    }
    {
        std::vector<uint8_t> bytes = good;
        // Dropping one byte shortens only the payload of the last tensor, which is why the message
        // has to carry the name of tensors.back().
        bytes.resize(bytes.size() - 1);
        bl::WhisperBinModel m;
        LogCapture log;
        ASSERT_EQ(bl::parse_whisper_bin(write_file("past.bin", bytes).c_str(), m), TRANSCRIBE_ERR_GGUF_LOAD);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_NE(log.lines()[0].second.find("payload runs past end of file"), std::string::npos);
        EXPECT_NE(log.lines()[0].second.find(base_parts().tensors.back().name), std::string::npos);
    }
    // Missing file and null path: no line.
    bl::WhisperBinModel m;
    // The capture spans both calls, so the final check proves that neither of them logged.
    // Reporting a missing path is left to the status code.
    LogCapture log;
    EXPECT_EQ(bl::parse_whisper_bin(nullptr, m), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(bl::parse_whisper_bin(test_support::temp_path("absent.bin").c_str(), m), TRANSCRIBE_ERR_FILE_NOT_FOUND);
    EXPECT_TRUE(log.empty());
}

TEST(WhisperBin, GgufGivenToTheParser) {
    const std::string path = test_support::write_whisper_model(test_support::temp_path("not-bin.gguf"), bin_shape());
    bl::WhisperBinModel m;
    LogCapture log;
    EXPECT_EQ(bl::parse_whisper_bin(path.c_str(), m), TRANSCRIBE_ERR_GGUF_LOAD);
    // The number passed in is what the first four bytes of a GGUF file, the letters G, G, U, F,
    // give when read as a little-endian integer. The parser prints the magic it found, so a wrong
    // byte order would show up in this text.
    char want[128];
    std::snprintf(want, sizeof(want), "whisper-bin: bad magic 0x%08x (expected 0x67676d6c for a legacy whisper .bin)",
                  0x46554747u);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, want)) << (log.empty() ? "" : log.lines()[0].second);
}

TEST(WhisperBin, VocabularySizes) {
    // The header's n_vocab alone decides these results. Below 51865 the model is English-only, yet
    // the parser still reports 99 languages for it; the load later reduces that to one, as
    // SpecialIds checks. 51866 has room for one more language.
    struct Case {
        int32_t n_vocab;
        bool multilingual;
        int32_t languages;
    };
    for (const Case& c : {Case{51864, false, 99}, Case{51865, true, 99}, Case{51866, true, 100}}) {
        WhisperBinParts p = base_parts();
        // Only the header number changes. The pieces stay the same for all three sizes, so the
        // parser must accept a piece count that differs from n_vocab.
        p.hparams[0] = c.n_vocab;
        bl::WhisperBinModel m;
        ASSERT_EQ(bl::parse_whisper_bin(write_file("sizes.bin", test_support::whisper_bin_bytes(p)).c_str(), m),
                  TRANSCRIBE_OK);
        EXPECT_EQ(m.multilingual, c.multilingual) << c.n_vocab;
        EXPECT_EQ(m.num_languages, c.languages) << c.n_vocab;
        EXPECT_EQ(m.tensors.size(), p.tensors.size());
        EXPECT_EQ(m.vocab.size(), p.vocab.size());
        EXPECT_EQ(m.mel_filters, p.mel);
    }
}

TEST(WhisperBin, TensorBytes) {
    // Plain types multiply out: 16 * 3 values of 4 bytes are 192.
    EXPECT_EQ(bl::tensor_nbytes(GGML_TYPE_F32, {16, 3, 1, 1}), 192);
    // A row of 64 values is two blocks of 18 bytes, and there are two rows, so 72 bytes.
    EXPECT_EQ(bl::tensor_nbytes(GGML_TYPE_Q4_0, {64, 2, 1, 1}), 2 * 2 * 18);
    // Zero is the answer for "no valid size", used both for a row that is not a whole number of
    // blocks and for a value that is not a real type. Callers must treat it as an error, not as an
    // empty tensor.
    EXPECT_EQ(bl::tensor_nbytes(GGML_TYPE_Q4_0, {33, 1, 1, 1}), 0);
    EXPECT_EQ(bl::tensor_nbytes(GGML_TYPE_COUNT, {1, 1, 1, 1}), 0);
    // Four large extents overflow 64 bits: refused, not wrapped.
    EXPECT_EQ(bl::tensor_nbytes(GGML_TYPE_F32, {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}), 0);
    // Here the element count is 2^62 and still fits in 64 bits; it is the last factor, 4 bytes per
    // value, that takes the product to 2^64. The overflow check therefore has to cover the type
    // size as well as the extents.
    EXPECT_EQ(bl::tensor_nbytes(GGML_TYPE_F32, {1 << 30, 1 << 30, 1 << 2, 1}), 0);
    // ... and such a record is refused before anything is streamed.
    WhisperBinParts p = base_parts();
    p.tensors[0].ne = {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};
    bl::WhisperBinModel m;
    LogCapture log;
    EXPECT_EQ(bl::parse_whisper_bin(write_file("overflow.bin", test_support::whisper_bin_bytes(p)).c_str(), m),
              TRANSCRIBE_ERR_GGUF_LOAD);
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.lines()[0].second.find("has 0 nbytes"), std::string::npos);
}

TEST(WhisperBin, Streaming) {
    const std::string path = write_file("stream.bin", test_support::whisper_bin_bytes(base_parts()));
    bl::WhisperBinModel m;
    ASSERT_EQ(bl::parse_whisper_bin(path.c_str(), m), TRANSCRIBE_OK);
    ggml_backend_t cpu = test_support::cpu_backend();
    // With no_alloc set to true the context holds only tensor descriptions, with room for four.
    // The data memory comes from ggml_backend_alloc_ctx_tensors, so both tensors have to be
    // created before that call.
    ggml_init_params ip{ggml_tensor_overhead() * 4, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    const bl::BinTensorEntry& e = m.tensors[1];
    ggml_tensor* ok = ggml_new_tensor(ctx, ggml_type(e.type), e.n_dims, e.ne.data());
    // Three F16 values take 6 bytes, which is the "ggml expects 6" in the message below. The
    // tensor needs a name because the message quotes it.
    ggml_tensor* wrong = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 3);
    ggml_set_name(wrong, "wrong");
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    EXPECT_EQ(bl::stream_tensor_data_from_bin(path, {{ok, e.offset, e.nbytes}}, "whisper"), TRANSCRIBE_OK);
    // Read back through the backend and compared with the bytes the writer was given, so a wrong
    // offset from the parser fails here even when the sizes agree.
    std::vector<uint8_t> got(size_t(e.nbytes));
    ggml_backend_tensor_get(ok, got.data(), 0, got.size());
    EXPECT_EQ(got, base_parts().tensors[1].data);
    // Nothing to stream is a success as long as the file can be opened; the last call in this test
    // shows that a missing file fails even with an empty list.
    EXPECT_EQ(bl::stream_tensor_data_from_bin(path, {}, "whisper"), TRANSCRIBE_OK);
    {
        LogCapture log;
        EXPECT_EQ(bl::stream_tensor_data_from_bin(path, {{wrong, e.offset, e.nbytes}}, "whisper"),
                  TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "whisper: tensor \"wrong\" byte-size mismatch (.bin says " +
                                                      std::to_string(e.nbytes) + ", ggml expects 6)"));
    }
    {
        LogCapture log;
        EXPECT_EQ(bl::stream_tensor_data_from_bin(path, {{nullptr, 0, 4}}, "whisper"), TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "whisper: stream slot has null dst tensor"));
        EXPECT_EQ(bl::stream_tensor_data_from_bin(test_support::temp_path("gone.bin"), {}, "whisper"),
                  TRANSCRIBE_ERR_GGUF_LOAD);
    }
    // The tensors' data lives in the buffer and their descriptions in the context, so neither
    // tensor may be touched from here on. The backend goes last, after the buffer allocated from
    // it.
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    ggml_backend_free(cpu);
}

// ---- load ----

struct BinLoaded {
    // Owns the model and frees it at the end of the scope, also when a load failed and the pointer
    // is still null. It is passed by reference because a copy would free the same model twice. m()
    // casts without a check, so it may only be called after the status has been found to be OK.
    transcribe_model* model = nullptr;
    transcribe_status status = TRANSCRIBE_OK;
    ~BinLoaded() { transcribe_model_free(model); }
    const wh::WhisperModel& m() const { return *static_cast<const wh::WhisperModel*>(model); }
};

void load_bin(BinLoaded& l, const WhisperBinParts& p, const char* name) {
    const std::string path = write_file(name, test_support::whisper_bin_bytes(p));
    // Loads through the same public call that the GGUF twin uses, with default parameters. The
    // status is kept and not asserted, so tests of refused files can use this helper too. Pass a
    // fresh BinLoaded each time, since a model already held would be overwritten without being
    // freed.
    l.status = transcribe_model_load_file(path.c_str(), nullptr, &l.model);
}

// Builds a model whose layer counts, mel count and vocabulary size can be chosen freely. The width
// drops to 8 and the position counts to 16 and 8 so that even 32 + 32 layers stay small; the token
// embedding still has one row per vocabulary entry.
WhisperBinParts with_layers(int audio, int text, int mels, int32_t n_vocab) {
    WhisperShape s = bin_shape(n_vocab == 51866 ? WhisperLayout::v3 : WhisperLayout::v1);
    s.enc_layers = audio;
    s.dec_layers = text;
    s.num_mels = mels;
    s.d_model = 8;
    s.enc_ffn = s.dec_ffn = 32;
    s.max_source_positions = 16;
    s.max_target_positions = 8;
    WhisperBinParts p = test_support::whisper_bin_parts(s, 3);
    // Reached for 51864, since the v1 parts are made for 51865. Extents, data and header have to
    // change together: with a width of 8 the embedding shrinks to 51864 * 8 * 4 = 1659648 bytes,
    // and a mismatch between any two of them would break the file.
    if (n_vocab != p.hparams[0]) {
        // One embedding row per piece of the smaller vocabulary.
        for (auto& t : p.tensors) {
            if (t.name != "decoder.token_embedding.weight") continue;
            t.ne[1] = n_vocab;
            t.data.resize(size_t(n_vocab) * size_t(t.ne[0]) * sizeof(float));
        }
        p.hparams[0] = n_vocab;
    }
    return p;
}

TEST(WhisperBin, VariantNames) {
    struct Case {
        int audio, text, mels;
        int32_t n_vocab;
        const char* name;
    };
    // The name is derived from the header numbers. With 32 audio layers, 4 text layers give turbo
    // and 32 give large, while 128 mels separate large-v3 from large. For base and tiny the audio
    // count is enough, as 2 text layers are accepted. A vocabulary of 51864 appends ".en", even to
    // turbo, and an unlisted audio count such as 3 falls back to plain "whisper".
    const Case cases[] = {
        {32, 4, 128, 51866, "whisper-large-v3-turbo"}, {32, 32, 128, 51866, "whisper-large-v3"},
        {32, 32, 80, 51865, "whisper-large"},          {6, 2, 80, 51864, "whisper-base.en"},
        {4, 2, 80, 51865, "whisper-tiny"},             {32, 4, 128, 51864, "whisper-large-v3-turbo.en"},
        {3, 2, 80, 51865, "whisper"},
    };
    for (const Case& c : cases) {
        BinLoaded l;
        load_bin(l, with_layers(c.audio, c.text, c.mels, c.n_vocab), "variant.bin");
        ASSERT_EQ(l.status, TRANSCRIBE_OK) << c.name;
        EXPECT_EQ(l.m().variant, c.name);
    }
}

TEST(WhisperBin, SpecialIds) {
    struct Case {
        int32_t n_vocab;
        int32_t eot, sot, translate, transcribe, prev, no_ts;
        bool multilingual;
        size_t languages;
    };
    // For 51865, eot is 50257, sot follows at 50258, the 99 languages fill 50259 to 50357, and
    // translate comes next at 50358. The hundredth language of 51866 moves translate and
    // everything after it up by one. English-only ids sit one below those of 51865, and -1 marks
    // the two tasks it has no token for.
    const Case cases[] = {
        {51864, 50256, 50257, -1, -1, 50360, 50362, false, 1},
        {51865, 50257, 50258, 50358, 50359, 50361, 50363, true, 99},
        {51866, 50257, 50258, 50359, 50360, 50362, 50364, true, 100},
    };
    for (const Case& c : cases) {
        BinLoaded l;
        load_bin(l, with_layers(1, 1, 80, c.n_vocab), "ids.bin");
        ASSERT_EQ(l.status, TRANSCRIBE_OK) << c.n_vocab;
        const wh::WhisperHParams& h = l.m().hparams;
        EXPECT_EQ(l.m().text_tokenizer.eos_id, c.eot) << c.n_vocab;
        EXPECT_EQ(h.decoder_start_token_id, c.sot) << c.n_vocab;
        EXPECT_EQ(h.translate_token_id, c.translate) << c.n_vocab;
        EXPECT_EQ(h.transcribe_token_id, c.transcribe) << c.n_vocab;
        EXPECT_EQ(h.prev_sot_token_id, c.prev) << c.n_vocab;
        EXPECT_EQ(h.no_timestamps_token_id, c.no_ts) << c.n_vocab;
        EXPECT_EQ(l.m().text_tokenizer.find("<|notimestamps|>"), c.no_ts) << c.n_vocab;
        EXPECT_EQ(l.m().text_tokenizer.find("<|0.00|>"), c.no_ts + 1) << c.n_vocab;
        // Timestamps run from 0.00 to 30.00 in steps of 0.02, which is 1501 entries. The last one
        // is no_ts + 1 + 1500, for example 50363 + 1501 = 51864, the final id of the 51865
        // vocabulary.
        EXPECT_EQ(l.m().text_tokenizer.find("<|30.00|>"), c.no_ts + 1501) << c.n_vocab;
        EXPECT_EQ(l.m().caps.lang_detect, c.multilingual) << c.n_vocab;
        EXPECT_EQ(l.m().caps.translate, c.multilingual) << c.n_vocab;
        // An English-only model still lists "en" as its one language but has no language token
        // ids, so these two lists differ in length in that case.
        EXPECT_EQ(l.m().languages.size(), c.languages) << c.n_vocab;
        EXPECT_EQ(l.m().languages[0], "en");
        EXPECT_EQ(h.begin_suppress_tokens, (std::vector<int32_t>{220, c.eot}));
        // The length is the same for all three vocabularies: 82 ids followed by the 6 specials
        // checked below.
        ASSERT_EQ(h.suppress_tokens.size(), 88u);
        EXPECT_EQ(h.suppress_tokens.front(), 1);
        if (c.multilingual) {
            EXPECT_EQ(l.m().language_token_ids.front(), 50259);
            // The last language sits directly below translate: 50259 + 99 - 1 = 50357, or 50358
            // with 100 languages.
            EXPECT_EQ(l.m().language_token_ids.back(), 50259 + int32_t(c.languages) - 1);
        } else {
            EXPECT_TRUE(l.m().language_token_ids.empty());
        }
        // The suppressed specials: translate .. no-speech, never a language.
        const std::vector<int32_t> tail(h.suppress_tokens.end() - 6, h.suppress_tokens.end());
        // The two smaller vocabularies share one list. Only 51866 needs its own, because its extra
        // language takes 50358, which must stay allowed.
        if (c.n_vocab == 51866) {
            EXPECT_EQ(tail, (std::vector<int32_t>{50258, 50359, 50360, 50361, 50362, 50363}));
        } else {
            EXPECT_EQ(tail, (std::vector<int32_t>{50258, 50358, 50359, 50360, 50361, 50362}));
        }
    }
}

TEST(WhisperBin, EnglishOnlyRefusesTranslate) {
    BinLoaded l;
    load_bin(l, with_layers(1, 1, 80, 51864), "en.bin");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    transcribe_session* session = nullptr;
    // Opening a session works on an English-only model; the task is judged per run, so the refusal
    // is expected from transcribe_run.
    ASSERT_EQ(transcribe_session_init(l.model, nullptr, &session), TRANSCRIBE_OK);
    transcribe_run_params p;
    // The struct starts out uninitialised, so it must be filled with defaults before a single
    // field is set.
    transcribe_run_params_init(&p);
    p.task = TRANSCRIBE_TASK_TRANSLATE;
    const std::vector<float> pcm(1600, 0.0f);
    EXPECT_EQ(transcribe_run(session, pcm.data(), int(pcm.size()), &p), TRANSCRIBE_ERR_UNSUPPORTED_TASK);
    transcribe_session_free(session);
}

TEST(WhisperBin, TensorRows) {
    struct Row {
        const char* what;
        std::function<void(WhisperBinParts&)> edit;
        transcribe_status status;
        transcribe_log_level level;
        std::string message;
    };
    // These files are well formed, so the parser accepts them and the refusal has to come from
    // matching names and shapes during the load. The level matters too: an unconsumed tensor fails
    // the load but is logged as info. In rows with an empty message the level is ignored.
    const Row rows[] = {
        {"[1, d] biases flattened", [](auto&) {}, TRANSCRIBE_OK, TRANSCRIBE_LOG_ERROR, ""},
        {"duplicate", [](auto& p) { p.tensors.push_back(p.tensors[3]); }, TRANSCRIBE_ERR_GGUF_LOAD,
         TRANSCRIBE_LOG_ERROR, "whisper-bin: duplicate tensor \"" + base_parts().tensors[3].name + "\" in .bin"},
        {"unconsumed",
         [](auto& p) {
             p.tensors.push_back(p.tensors[3]);
             p.tensors.back().name = "encoder.extra";
         },
         TRANSCRIBE_ERR_GGUF_LOAD, TRANSCRIBE_LOG_INFO,
         "whisper-bin: unconsumed .bin tensor \"encoder.extra\" \xE2\x80\x94 this loader does not yet support it"},
        {"missing decoder.ln.bias",
         [](auto& p) {
             p.tensors.erase(std::find_if(p.tensors.begin(), p.tensors.end(),
                                          [](const auto& t) { return t.name == "decoder.ln.bias"; }));
         },
         TRANSCRIBE_ERR_GGUF_LOAD, TRANSCRIBE_LOG_ERROR,
         "whisper-bin: missing tensor \"decoder.ln.bias\" (canonical \"dec.final_norm.bias\") \xE2\x80\x94 .bin is "
         "incomplete or not a whisper model"},
        {"wrong shape",
         [](auto& p) {
             for (auto& t : p.tensors) {
                 if (t.name == "decoder.ln.bias") {
                     t.ne = {8};
                     // Eight floats are 32 bytes, so the record agrees with itself and parses.
                     // Only a comparison with the model's width of 16 can reject it.
                     t.data.resize(32);
                 }
             }
         },
         TRANSCRIBE_ERR_GGUF_LOAD, TRANSCRIBE_LOG_ERROR, ""},
    };
    for (const Row& r : rows) {
        WhisperBinParts p = base_parts();
        r.edit(p);
        LogCapture log;
        BinLoaded l;
        load_bin(l, p, "rows.bin");
        EXPECT_EQ(l.status, r.status) << r.what;
        EXPECT_EQ(l.model != nullptr, r.status == TRANSCRIBE_OK) << r.what;
        if (!r.message.empty()) {
            EXPECT_TRUE(log.has(r.level, r.message)) << r.what;
        }
        if (r.status == TRANSCRIBE_OK) {
            // A bias stored as [1, 16] would count as two dimensions in ggml, because only
            // trailing extents of 1 are dropped. One dimension with ne[0] of 16 shows that the
            // load has reshaped it.
            EXPECT_EQ(ggml_n_dims(l.m().weights.conv0_b), 1);
            EXPECT_EQ(l.m().weights.conv0_b->ne[0], 16);
            EXPECT_EQ(l.m().variant, "whisper");
        }
    }
}

// ---- damaged files ----

// Each case edits one file in place (a cut, three flipped bits) rather than
// writing a fresh copy of the 4 MB model.
TEST(WhisperBin, TruncationsAndFlips) {
    WhisperBinLayout L;
    const std::vector<uint8_t> good = test_support::whisper_bin_bytes(base_parts(), &L);
    // The first cuts leave part of the magic or nothing after it. The others fall on or just
    // inside the later sections; vocab + 9 is 4 bytes of count plus the 5 bytes of piece 0, so the
    // file ends exactly between two pieces.
    std::vector<size_t> cuts = {1, 3, 4, L.hparams + 4, L.mel_dims, L.mel_dims + 4, L.mel, L.vocab, L.vocab + 4,
                                L.vocab + 9, L.tensors};
    for (size_t i = 0; i + 1 < L.tensor_starts.size(); ++i) {
        // A cut at offset 0 leaves a file that ends cleanly after a whole tensor. The parser has
        // nothing to object to there, so the load must notice that tensors are missing.
        for (size_t d : {size_t(0), size_t(2), size_t(12)}) {  // record start, inside n_dims, the extents
            cuts.push_back(L.tensor_starts[i] + d);
        }
    }
    // Longest first: each cut shortens the file that the one before left.
    std::sort(cuts.begin(), cuts.end(), std::greater<>());
    const std::string cut_path = write_file("cut.bin", good);
    for (size_t cut : cuts) {
        // The min makes sure that at least the last byte is gone, whatever offsets the list holds.
        std::filesystem::resize_file(cut_path, std::min(cut, good.size() - 1));
        BinLoaded l;
        LogCapture log;
        l.status = transcribe_model_load_file(cut_path.c_str(), nullptr, &l.model);
        EXPECT_NE(l.status, TRANSCRIBE_OK) << cut;
        EXPECT_EQ(l.model, nullptr) << cut;
    }
    const std::string flip_path = write_file("flip.bin", good);
    std::fstream file(flip_path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(file.is_open());
    // Seeks before each write, since the flips are scattered over the file. The bytes may stay in
    // the stream's buffer until a flush.
    auto put = [&](size_t at, uint8_t value) {
        file.seekp(std::streamoff(at));
        file.put(char(value));
    };
    // The fixed seed gives the same 60 damaged files on each run, so the k printed by a failure is
    // enough to reproduce it. Changing the order or number of draws changes all later cases.
    std::mt19937 rng(77);
    for (int k = 0; k < 60; ++k) {
        // Flips land in the headers most of the time.
        const size_t span = k % 2 == 0 ? L.tensors + 64 : good.size();
        std::map<size_t, uint8_t> flipped;  // offset: its byte after the flips
        for (int j = 0; j < 3; ++j) {
            const uint8_t bit = uint8_t(1u << (rng() % 8));  // drawn before the offset, as `b[rng()] ^= rng()` does
            const size_t at = rng() % span;
            // Starts from the good byte only when the offset is new, so a second flip at the same
            // place adds to the first. Writing the flips separately from the good byte would lose
            // one of them.
            flipped.try_emplace(at, good[at]).first->second ^= bit;
        }
        for (const auto& [at, value] : flipped) put(at, value);
        // The loader opens the file by its path, so the new bytes must have left this stream's
        // buffer first. The same flush also carries the restored bytes of the round before.
        file.flush();
        BinLoaded l;
        LogCapture log;
        l.status = transcribe_model_load_file(flip_path.c_str(), nullptr, &l.model);
        // A flipped weight can still give a loadable model, so neither outcome is demanded, only
        // that a model is returned exactly when the status is OK.
        EXPECT_EQ(l.model != nullptr, l.status == TRANSCRIBE_OK) << k;
        // Puts the good bytes back so that damage never adds up between rounds.
        for (const auto& [at, value] : flipped) put(at, good[at]);
    }
    // Stream errors stick, so this one check at the end covers the writes of all rounds; without
    // it, failed writes would leave the loads running on an undamaged file.
    ASSERT_TRUE(file.flush().good());
}

// ---- the same weights in both formats ----

TEST(WhisperBin, SameTextAsTheGgufTwin) {
    WhisperShape s = bin_shape();
    const int32_t t0 = s.timestamp_begin();
    s.planted_gain = 10.0f;
    // The tokens the model is made to emit. Timestamps count in steps of 20 ms, so t0 + 25 is 500
    // ms and t0 + 50 is 1000 ms. The repeated t0 + 25 closes "hi" and opens "yo", which gives two
    // segments.
    s.planted = {s.language_id(0), s.transcribe(), t0, 'h', 'i', t0 + 25, t0 + 25, 'y', 'o', t0 + 50, s.eot()};
    const std::string gguf = test_support::write_whisper_model(test_support::temp_path("twin.gguf"), s, 11);
    // The same shape and the same second argument, 11, go to both writers; the comparison depends
    // on both files holding identical weights.
    const std::string bin = write_file("twin.bin", test_support::whisper_bin_bytes(test_support::whisper_bin_parts(s, 11)));
    std::vector<float> pcm(24000);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.1f * std::sin(0.03f * float(i));
    std::vector<std::string> results;
    for (const std::string& path : {gguf, bin}) {
        transcribe_model* model = nullptr;
        ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_OK) << path;
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = test_support::engine_threads();
        transcribe_session* session = nullptr;
        ASSERT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_OK);
        // The cast gives both list elements the type const char*, as a bare nullptr would not
        // match. With "en" the language is given; with null the model has to detect it.
        for (const char* language : {"en", static_cast<const char*>(nullptr)}) {
            transcribe_run_params p;
            transcribe_run_params_init(&p);
            p.language = language;
            ASSERT_EQ(transcribe_run(session, pcm.data(), int(pcm.size()), &p), TRANSCRIBE_OK) << path;
            // Packs text, detected language and timed segments into one string, so a single
            // comparison covers them all. The same session runs twice, and the second result must
            // replace the first, not extend it.
            std::string r = std::string(transcribe_full_text(session)) + "|" + transcribe_detected_language(session);
            for (int i = 0; i < transcribe_n_segments(session); ++i) {
                transcribe_segment seg;
                transcribe_segment_init(&seg);
                ASSERT_EQ(transcribe_get_segment(session, i, &seg), TRANSCRIBE_OK);
                r += "|" + std::string(seg.text) + "@" + std::to_string(seg.t0_ms) + "-" + std::to_string(seg.t1_ms);
            }
            results.push_back(r);
        }
        // The session was created from the model, so it is released first.
        transcribe_session_free(session);
        transcribe_model_free(model);
    }
    ASSERT_EQ(results.size(), 4u);
    // The order is GGUF then legacy, each with "en" and then null, so entries 0 and 2, and 1 and
    // 3, are pairs. The gap in "||" is the detected language, which stays empty when the caller
    // names one.
    EXPECT_EQ(results[0], "hiyo||hi@0-500|yo@500-1000");
    EXPECT_EQ(results[0], results[2]);
    EXPECT_EQ(results[1], results[3]);
    EXPECT_EQ(results[1], "hiyo|en|hi@0-500|yo@500-1000");
}

}  // namespace

// A payload cut short by the end of the file is refused, and the tensors
// streamed before it hold their data.
TEST(WhisperBin, StreamingShortRead) {
    const std::vector<uint8_t> bytes = test_support::whisper_bin_bytes(base_parts());
    const std::string path = write_file("short.bin", bytes);
    bl::WhisperBinModel m;
    ASSERT_EQ(bl::parse_whisper_bin(path.c_str(), m), TRANSCRIBE_OK);
    ggml_backend_t cpu = test_support::cpu_backend();
    ggml_init_params ip{ggml_tensor_overhead() * 4, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    const bl::BinTensorEntry& e = m.tensors[1];
    ggml_tensor* first = ggml_new_tensor(ctx, ggml_type(e.type), e.n_dims, e.ne.data());
    // Same type and extents as the first tensor, so the byte-size check passes and the failure can
    // only come from reading the file.
    ggml_tensor* cut = ggml_new_tensor(ctx, ggml_type(e.type), e.n_dims, e.ne.data());
    ggml_set_name(cut, "cut");
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    // Starting here, the payload would end one byte past the end of the file: size - nbytes + 1 +
    // nbytes = size + 1. The file itself is intact; only the slot's offset is wrong.
    const int64_t late = int64_t(bytes.size()) - e.nbytes + 1;
    {
        LogCapture log;
        // The slots are handled in list order, so the valid one must stand first for the check on
        // its data below to mean anything.
        EXPECT_EQ(bl::stream_tensor_data_from_bin(path, {{first, e.offset, e.nbytes}, {cut, late, e.nbytes}}, "whisper"),
                  TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "whisper: short read for tensor \"cut\""));
    }
    std::vector<uint8_t> got(size_t(e.nbytes));
    ggml_backend_tensor_get(first, got.data(), 0, got.size());
    EXPECT_EQ(got, base_parts().tensors[1].data);
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    ggml_backend_free(cpu);
}
