// The values of each family's model file that its code cannot survive are
// refused at load with status 4 and a line naming the key or tensor and the
// value: one edit of the walk (value_walker) per case, applied to the
// family's walk base and loaded through the C interface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/engine_handles.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "support/value_walker.h"
#include "support/walk_targets.h"
#include "transcribe.h"

namespace {

struct Refusal {
    const char* family;
    const char* edit;     // the walk's describe() text of the edit
    const char* message;  // the error line the load logs
};

// The edit of that text in the family's walk, applied; empty when the walk has no such edit.
std::vector<uint8_t> edited(const std::string& family, const std::string& edit) {
    const std::vector<uint8_t> base = test_support::walk_family(family).target().base;
    const auto image = test_support::GgufImage::parse(base);
    if (image == nullptr) return {};
    for (const test_support::ValueEdit& e : image->edits()) {
        if (e.describe() == edit) return image->apply(e);
    }
    return {};
}

TEST(FamilyChecks, ValuesTheCodeCannotSurviveAreRefusedAtLoad) {
    const std::vector<Refusal> cases = {
        {"sensevoice", "kv stt.frontend.hop_length = u32 0x1",
         "sensevoice: KV \"stt.frontend.hop_length\" = 1 is below 16 samples (1 ms of 16 kHz audio)"},
        {"parakeet", "kv stt.frontend.hop_length = u32 0x1",
         "parakeet: KV \"stt.frontend.hop_length\" = 1 is below 16 samples (1 ms of 16 kHz audio)"},
        {"parakeet", "kv stt.frontend.pre_emphasis = f32 nan",
         "parakeet: KV \"stt.frontend.pre_emphasis\" = nan must be finite"},
        {"parakeet", "kv stt.frontend.f_max = f32 inf",
         "parakeet: KV \"stt.frontend.f_max\" = inf must be finite"},
        {"gigaam", "kv stt.frontend.hop_length = u32 0x1",
         "gigaam: KV \"stt.frontend.hop_length\" = 1 is below 16 samples (1 ms of 16 kHz audio)"},
        {"gigaam", "kv stt.frontend.log_clamp_min = f32 -inf",
         "gigaam: KV \"stt.frontend.log_clamp_min\" = -inf must be finite and >= 0"},
        {"medasr", "kv stt.medasr.encoder.layer_norm_eps = f32 -1",
         "medasr: KV \"stt.medasr.encoder.layer_norm_eps\" = -1 must be finite and >= 0"},
        {"medasr", "kv stt.medasr.encoder.layer_norm_eps = f32 nan",
         "medasr: KV \"stt.medasr.encoder.layer_norm_eps\" = nan must be finite and >= 0"},
        {"medasr", "kv stt.medasr.encoder.rope_theta = f32 0",
         "medasr: KV \"stt.medasr.encoder.rope_theta\" = 0 must be finite and > 0"},
        {"whisper", "kv stt.whisper.no_timestamps_token_id = u32 0x7fffffff",
         "whisper: KV \"stt.whisper.no_timestamps_token_id\" = 2147483647 is not a token id of the 333-piece vocabulary"},
        {"whisper", "kv stt.whisper.decoder_start_token_id = u32 0x7fffffff",
         "whisper: KV \"stt.whisper.decoder_start_token_id\" = 2147483647 is not a token id of the 333-piece vocabulary"},
        {"whisper", "kv stt.frontend.n_samples = u32 0x7fffffff",
         "whisper: KV \"stt.frontend.n_samples\" = 2147483647 is outside [1, 9600000]"},
        {"whisper", "kv stt.frontend.hop_length = u32 0x1",
         "whisper: KV \"stt.frontend.hop_length\" = 1 is below 16 samples (1 ms of 16 kHz audio)"},
        {"canary", "tensor dec.embed.token.weight type i32",
         "canary: tensor \"dec.embed.token.weight\" has type i32, which no weight may have"},
        {"canary", "kv stt.frontend.hop_length = u32 0x1",
         "canary: KV \"stt.frontend.hop_length\" = 1 is below 16 samples (1 ms of 16 kHz audio)"},
        {"canary", "kv stt.frontend.dither = f32 nan",
         "canary: KV \"stt.frontend.dither\" = nan must be finite and >= 0"},
        {"cohere", "kv stt.frontend.hop_length = u32 0x1",
         "cohere: KV \"stt.frontend.hop_length\" = 1 is below 16 samples (1 ms of 16 kHz audio)"},
        {"cohere", "kv stt.frontend.win_length = u32 0x1",
         "cohere: KV \"stt.frontend.hop_length\" = 160 exceeds KV \"stt.frontend.win_length\" = 1 (the window)"},
        {"moonshine", "kv stt.moonshine.partial_rotary_factor = f32 1.40129846e-45",
         "moonshine: KV \"stt.moonshine.partial_rotary_factor\" = 1.4013e-45 rotates 0 of 8 head dimensions (need at least 2)"},
        {"moonshine", "kv stt.moonshine.rope_theta = f32 -inf",
         "moonshine: KV \"stt.moonshine.rope_theta\" = -inf must be finite and > 0"},
        {"moonshine", "kv stt.moonshine.conv_stem.groupnorm_eps = f32 -1",
         "moonshine: KV \"stt.moonshine.conv_stem.groupnorm_eps\" = -1 must be finite and >= 0"},
        {"moonshine_streaming", "kv stt.moonshine_streaming.partial_rotary_factor = f32 1.40129846e-45",
         "moonshine_streaming: KV \"stt.moonshine_streaming.partial_rotary_factor\" = 1.4013e-45 rotates 0 of 4 head dimensions (need at least 2)"},
        {"moonshine_streaming", "kv stt.moonshine_streaming.encoder.sliding_windows[3] = i32 2147483647",
         "moonshine_streaming: KV \"stt.moonshine_streaming.encoder.sliding_windows[3]\" = 2147483647 is outside [-65536, 65536]"},
        {"moonshine_streaming", "kv stt.moonshine_streaming.encoder.frame_len = u32 0x1",
         "moonshine_streaming: KV \"stt.moonshine_streaming.encoder.frame_len\" = 1 is outside [4, 16384]"},
        {"moonshine_streaming", "kv stt.moonshine_streaming.rope_theta = f32 0",
         "moonshine_streaming: KV \"stt.moonshine_streaming.rope_theta\" = 0 must be finite and > 0"},
        {"moonshine_streaming", "kv stt.moonshine_streaming.cmvn_eps = f32 nan",
         "moonshine_streaming: KV \"stt.moonshine_streaming.cmvn_eps\" = nan must be finite and >= 0"},
        {"qwen3_asr", "kv stt.qwen3_asr.decoder.rms_norm_eps = f32 nan",
         "qwen3_asr: KV \"stt.qwen3_asr.decoder.rms_norm_eps\" = nan must be finite and >= 0"},
        {"qwen3_asr", "kv stt.qwen3_asr.audio_token_id = u32 0x80000000",
         "qwen3_asr: KV \"stt.qwen3_asr.audio_token_id\" = 2147483648 is not a token id of the 47-piece vocabulary"},
        {"qwen3_asr", "kv stt.qwen3_asr.audio_end_token_id = u32 0xffffffff",
         "qwen3_asr: KV \"stt.qwen3_asr.audio_end_token_id\" = 4294967295 is not a token id of the 47-piece vocabulary"},
        {"qwen3_asr", "tensor dec.token_embd.weight type i32",
         "qwen3_asr: tensor \"dec.token_embd.weight\" has type i32, which no weight may have"},
        {"qwen3_asr", "tensor dec.token_embd.weight one more dimension",
         "qwen3_asr: dec.token_embd.weight ne[2]=2, expected 1"},
        {"voxtral", "kv stt.voxtral.decoder.rms_norm_eps = f32 -inf",
         "voxtral: KV \"stt.voxtral.decoder.rms_norm_eps\" = -inf must be finite and >= 0"},
        {"voxtral", "kv stt.voxtral.audio_token_id = u32 0xffffffff",
         "voxtral: KV \"stt.voxtral.audio_token_id\" = 4294967295 is not a token id of the 77-piece vocabulary"},
        {"voxtral", "kv tokenizer.ggml.bos_token_id = u32 0x7fffffff",
         "voxtral: KV \"tokenizer.ggml.bos_token_id\" = 2147483647 is not a token id of the 77-piece vocabulary"},
        {"voxtral", "kv stt.frontend.n_samples = u32 0x7fffffff",
         "voxtral: KV \"stt.frontend.n_samples\" = 2147483647 is outside [1, 9600000]"},
        {"voxtral_realtime", "kv stt.voxtral_realtime.decoder.rms_norm_eps = f32 -3.40282347e+38",
         "voxtral_realtime: KV \"stt.voxtral_realtime.decoder.rms_norm_eps\" = -3.40282347e+38 must be finite and >= 0"},
        {"voxtral_realtime", "kv stt.voxtral_realtime.encoder.rms_norm_eps = f32 -1",
         "voxtral_realtime: KV \"stt.voxtral_realtime.encoder.rms_norm_eps\" = -1 must be finite and >= 0"},
        {"voxtral_realtime", "kv stt.frontend.hop_length = u32 0x0",
         "voxtral_realtime: KV \"stt.frontend.hop_length\" = 0 is below 16 samples (1 ms of 16 kHz audio)"},
        {"voxtral_realtime", "kv tokenizer.ggml.bos_token_id = u32 0x7fffffff",
         "voxtral_realtime: KV \"tokenizer.ggml.bos_token_id\" = 2147483647 is not a token id of the 61-piece vocabulary"},
        {"canary_qwen", "kv stt.canary_qwen.decoder.rms_norm_eps = f32 -1",
         "canary_qwen: KV \"stt.canary_qwen.decoder.rms_norm_eps\" = -1 must be finite and >= 0"},
        {"funasr_nano", "kv stt.funasr_nano.adaptor.layer_norm_eps = f32 nan",
         "funasr_nano: KV \"stt.funasr_nano.adaptor.layer_norm_eps\" = nan must be finite and >= 0"},
        {"funasr_nano", "kv stt.funasr_nano.decoder.rms_norm_eps = f32 -inf",
         "funasr_nano: KV \"stt.funasr_nano.decoder.rms_norm_eps\" = -inf must be finite and >= 0"},
        {"funasr_nano", "tensor dec.token_embd.weight type i32",
         "funasr_nano: tensor \"dec.token_embd.weight\" has type i32, which no weight may have"},
        {"funasr_nano", "tensor dec.token_embd.weight one more dimension",
         "funasr_nano: dec.token_embd.weight ne[2]=2, expected 1"},
        {"granite", "kv stt.granite.decoder.rms_norm_eps = f32 nan",
         "granite: KV \"stt.granite.decoder.rms_norm_eps\" = nan must be finite and >= 0"},
        {"granite", "kv stt.granite.projector.layer_norm_eps = f32 -1",
         "granite: KV \"stt.granite.projector.layer_norm_eps\" = -1 must be finite and >= 0"},
        {"granite_nar", "kv stt.granite_nar.projector.layernorm_eps = f32 -inf",
         "granite_nar: KV \"stt.granite_nar.projector.layernorm_eps\" = -inf must be finite and >= 0"},
        {"granite_nar", "kv stt.granite_nar.text.rms_norm_eps = f32 nan",
         "granite_nar: KV \"stt.granite_nar.text.rms_norm_eps\" = nan must be finite and >= 0"},
        {"granite_nar", "kv tokenizer.ggml.eos_token_id = u32 0x7fffffff",
         "granite_nar: KV \"tokenizer.ggml.eos_token_id\" = 2147483647 is not a token id of the 18-piece vocabulary"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(std::string(c.family) + ": " + c.edit);
        const std::vector<uint8_t> bytes = edited(c.family, c.edit);
        if (bytes.empty()) {
            ADD_FAILURE() << "the walk has no such edit";
            continue;
        }
        const std::string path = test_support::temp_path(std::string("refused-") + c.family + ".gguf");
        test_support::write_bytes(path, bytes);
        test_support::LogCapture log;
        transcribe_model* raw = nullptr;
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &raw), TRANSCRIBE_ERR_GGUF_LOAD);
        const test_support::ModelPtr model(raw);
        EXPECT_EQ(model, nullptr);
        std::string errors;
        for (const auto& [level, text] : log.lines()) {
            if (level == TRANSCRIBE_LOG_ERROR) errors += text + "\n";
        }
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << "logged:\n" << errors;
    }
}

}  // namespace
